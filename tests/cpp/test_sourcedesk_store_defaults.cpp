// What the facade assumes of a store that cannot tell it more (a caller's
// store reached through Python): a record's imports are the store's imports
// of the record's path, and every agent folder may hold a file context list.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "coding/sourcedesk.hpp"

namespace {

using namespace tv;
namespace desk = coding::desk;

// A store that answers only get_file_imports: the path it was asked for.
class PathStore final : public desk::DeskStore {
public:
    std::vector<std::string> asked;

    Value get_file_imports(const std::string &, const std::string &file_path) override {
        asked.push_back(file_path);
        return Value(Array{Value(file_path)});
    }

    void read_file_contexts(const std::string &, const desk::ListReader &) override { unused(); }
    void save_file_contexts(const std::string &, Value) override { unused(); }
    Value find_importers(const std::string &, const std::string &) override { unused(); }
    Value retrieve_file_context(const std::string &, const std::string &) override { unused(); }
    Value invalidate_with_vectors(const std::string &, const std::string &) override { unused(); }
    Value invalidate_stale(const std::string &) override { unused(); }
    bool delete_code_mem(const std::string &, const std::string &) override { unused(); }
    void update_global_index(const std::string &, const std::vector<std::string> &) override { unused(); }
    void remove_from_global_index(const std::string &, bool) override { unused(); }
    void save_global_index() override { unused(); }
    std::vector<std::string> list_agents() override { unused(); }

private:
    [[noreturn]] static void unused() { throw std::logic_error("not part of the rule"); }
};

TEST(DeskStoreDefaults, RecordImportsAreTheImportsOfTheRecordsPath) {
    const struct {
        const char *name;
        Value record;
        std::string path;
    } cases[] = {
        {"a text path", Value(Object{{"file_path", "app/store.py"}, {"imports", Array{}}}), "app/store.py"},
        {"no path", Value(Object{{"name", "x"}}), ""},
        {"a path that is no text", Value(Object{{"file_path", 3}}), ""},
        {"a null path", Value(Object{{"file_path", Value()}}), ""},
        {"a record that is no dict", Value("app/store.py"), ""},
    };
    for (const auto &c : cases) {
        PathStore store;
        EXPECT_EQ(store.record_imports("dev", c.record), Value(Array{Value(c.path)})) << c.name;
        EXPECT_EQ(store.asked, std::vector<std::string>{c.path}) << c.name;
    }
}

TEST(DeskStoreDefaults, EveryFolderMayHoldAList) {
    PathStore store;
    EXPECT_TRUE(store.may_hold_file_contexts("dev"));
    EXPECT_TRUE(store.may_hold_file_contexts(""));
}

}  // namespace
