// The rules of the virtual file systems that their bindings apply to a
// caller's objects: the permission table's flag names, the stand-ins a
// listing reads for fields it cannot hold, and every entry's fields.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/folder_entry.hpp"
#include "core/value.hpp"
#include "memory/folderatlas.hpp"

using tv::Array;
using tv::Value;
namespace memory = tv::memory;

namespace {

// Matching is exact and case-sensitive. Only user and agent with read, write or delete name a
// flag, except that agent with write is not among the cases given one.
TEST(PermissionFlag, OnlyTheTwoActorsAndThreeActionsNameAFlag) {
    struct Case {
        const char *actor, *action;
        std::optional<std::string> flag;
    };
    const Case cases[] = {
        {"user", "read", "user_read"},      {"user", "write", "user_write"},   {"user", "delete", "user_delete"},
        {"agent", "read", "agent_read"},    {"agent", "delete", "agent_delete"},
        {"User", "read", std::nullopt},     {"agent", "Write", std::nullopt}, {"system", "read", std::nullopt},
        {"user", "list", std::nullopt},     {"", "", std::nullopt},           {"user_read", "", std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(memory::permission_flag(c.actor, c.action), c.flag) << c.actor << c.action;
}

TEST(ListingStandIn, NeededFieldsLeaveTheRecordOutEmptyContentMeasuresTheRestatement) {
    int asked = 0;
    // Makes a callable that counts each call and returns the given answer, so the test sees
    // whether the rule asked.
    auto truthy = [&](bool answer) {
        return [&asked, answer] {
            ++asked;
            return answer;
        };
    };
    // These four keys always get an empty array, and the count shows they never ask.
    for (const char *key : {"created_at", "filename", "content_type", "size_bytes"}) {
        std::optional<Value> got = memory::listing_stand_in(key, truthy(true));
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(*got, Value(Array{}));  // neither text nor a number
    }
    EXPECT_EQ(memory::listing_stand_in("content", truthy(false)), Value(""));
    EXPECT_EQ(memory::listing_stand_in("content", truthy(true)), std::nullopt);
    EXPECT_EQ(asked, 2);  // the truth only where the rule needs it
    for (const char *key : {"id", "metadata", "lossless_restatement", "Content"})
        EXPECT_EQ(memory::listing_stand_in(key, truthy(false)), std::nullopt) << key;
    EXPECT_EQ(asked, 2);
}

TEST(FolderEntry, FieldsInOrderWithTheirDefaults) {
    namespace entry = tv::folder_entry;
    std::vector<std::string> names;
    for (const entry::Field &f : entry::fields()) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"name", "path", "type", "size", "last_modified", "content_type", "id"}));
    const auto &f = entry::fields();
    // The first three fields (name, path and type) must be given.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(f[i].given_by, entry::Default::Required);
    EXPECT_EQ(f[3].kind, entry::Kind::Integer);
    EXPECT_EQ(f[3].fallback, Value(0));
    // last_modified defaults to the current time.
    EXPECT_EQ(f[4].given_by, entry::Default::Now);
    EXPECT_EQ(f[5].fallback, Value("file"));
    EXPECT_EQ(f[6].kind, entry::Kind::OptionalText);
    EXPECT_EQ(f[6].given_by, entry::Default::Fixed);
    // id is optional text whose fixed default is null.
    EXPECT_TRUE(f[6].fallback.is_null());
}

}  // namespace
