// The store layer's one rule for object files whose content cannot be read.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/store/root.hpp"
#include "core/store/unreadable.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
namespace fsys = std::filesystem;

constexpr const char *kFile = "index/map.json";

struct Case {
    const char *name;
    std::string content;
    bool unreadable;
};

std::vector<Case> cases() {
    return {
        {"object", R"({"k": [1]})", false},
        {"empty object", "{}", false},
        {"null", "null", true},
        {"list", "[1]", true},
        {"number", "3.5", true},
        {"string", R"("text")", true},
        {"not UTF-8", "{\"caf\xe9\": []}", true},
        {"truncated", R"({"k": [)", true},
        {"empty", "", true},
        {"nested too deep", std::string(json::kMaxDepth + 1, '['), true},
        {"integer too long", "{\"k\": " + std::string(json::kMaxIntDigits + 1, '7') + "}", true},
    };
}

// Both ways of reading a file, each with its own marks.
enum class Way { Cached, Uncached };

bool reads_as_missing(store::UnreadableFiles &unreadable, const store::Root &root, Way way) {
    if (way == Way::Cached) return !unreadable.take_object(root, kFile).exists;
    return !unreadable.read_object(root, kFile).has_value();
}

class UnreadableObjectFile : public ::testing::TestWithParam<Way> {};

TEST_P(UnreadableObjectFile, ReadsAsMissingAndIsMovedAsideOnlyWhenUnreadable) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        fakes::TempRoot tmp;
        store::Root root(tmp / "root");
        std::lock_guard held(root.lock());
        root.make_dirs("index");
        root.write(kFile, c.content);
        store::UnreadableFiles unreadable;
        EXPECT_EQ(reads_as_missing(unreadable, root, GetParam()), c.unreadable);
        EXPECT_EQ(root.read(kFile), c.content);  // reading alone keeps it

        std::string aside = unreadable.move_aside_if_marked(root, kFile);
        EXPECT_EQ(aside.empty(), !c.unreadable);
        if (c.unreadable) {
            EXPECT_EQ(fsys::path(aside).filename().string().rfind("map.json.corrupt-", 0), 0u) << aside;
            std::ifstream in(aside, std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
            EXPECT_EQ(root.stat(kFile).kind, files::Kind::Missing);
        }
    }
}

TEST_P(UnreadableObjectFile, FileSystemErrorsFailAndMarkNothing) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    root.make_dirs(kFile);  // a folder where the file belongs
    store::UnreadableFiles unreadable;
    EXPECT_THROW(reads_as_missing(unreadable, root, GetParam()), files::OSError);
    EXPECT_EQ(unreadable.move_aside_if_marked(root, kFile), "");
    EXPECT_EQ(root.stat(kFile).kind, files::Kind::Directory);
}

TEST_P(UnreadableObjectFile, AMendedFileIsForgotten) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    root.make_dirs("index");
    root.write(kFile, "[]");
    store::UnreadableFiles unreadable;
    EXPECT_TRUE(reads_as_missing(unreadable, root, GetParam()));
    root.write(kFile, "{}");
    EXPECT_FALSE(reads_as_missing(unreadable, root, GetParam()));
    EXPECT_EQ(unreadable.move_aside_if_marked(root, kFile), "");
    EXPECT_EQ(root.read(kFile), "{}");
}

INSTANTIATE_TEST_SUITE_P(Ways, UnreadableObjectFile, ::testing::Values(Way::Cached, Way::Uncached),
                         [](const auto &info) { return info.param == Way::Cached ? "Cached" : "Uncached"; });

}  // namespace
