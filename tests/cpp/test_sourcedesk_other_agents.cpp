// The rule for reading other agents' lists that the global symbol index relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "coding/sourcedesk.hpp"
#include "core/errors.hpp"

namespace {

using namespace tv;
namespace desk = coding::desk;

// A store whose agents' lists are given by folder; a folder named in
// `unreadable` fails to read, in `interrupting` is interrupted.
class FolderStore final : public desk::DeskStore {
public:
    // Each agent's list is keyed by agent id. A folder with no entry here hands the reader an
    // empty Array, because `operator[]` inserts a default one.
    std::map<std::string, Array> lists;
    // `folders` is what `list_agents` returns, in this order. `read` logs every agent whose list
    // was opened, including the ones that then throw, so a test can see which folders
    // `read_other_agents` tried.
    std::vector<std::string> folders, without_list, unreadable, interrupting, read;

    // The id is logged before the failure checks, so an unreadable or interrupting folder still
    // shows up in `read`. Otherwise the stored list goes to the reader.
    void read_file_contexts(const std::string &agent_id, const desk::ListReader &reader) override {
        read.push_back(agent_id);
        if (has(unreadable, agent_id)) throw ValueError("Expecting value: line 1 column 1 (char 0)");
        if (has(interrupting, agent_id)) throw layers::ForeignError("", nullptr, true);
        reader(lists[agent_id]);
    }
    std::vector<std::string> list_agents() override { return folders; }
    // A folder in `without_list` says it cannot hold a list, and the test expects such a folder
    // never to reach `read_file_contexts`.
    bool may_hold_file_contexts(const std::string &folder) override { return !has(without_list, folder); }

    // Each operation outside the rule throws `logic_error`, so any call to one fails the test.
    void save_file_contexts(const std::string &, Value) override { unused(); }
    Value get_file_imports(const std::string &, const std::string &) override { unused(); }
    Value record_imports(const std::string &, const Value &) override { unused(); }
    Value find_importers(const std::string &, const std::string &) override { unused(); }
    Value retrieve_file_context(const std::string &, const std::string &) override { unused(); }
    Value invalidate_with_vectors(const std::string &, const std::string &) override { unused(); }
    Value invalidate_stale(const std::string &) override { unused(); }
    bool delete_code_mem(const std::string &, const std::string &) override { unused(); }
    void update_global_index(const std::string &, const std::vector<std::string> &) override { unused(); }
    void remove_from_global_index(const std::string &, bool) override { unused(); }
    void save_global_index() override { unused(); }

private:
    static bool has(const std::vector<std::string> &names, const std::string &name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    }
    [[noreturn]] static void unused() { throw std::logic_error("not part of the rule"); }
};

// Trace: folders a, dev, b, c, d, read as "dev". "dev" is passed over as the reader's own folder,
// and "b" because it may hold no list. "c" is read, but its `ValueError` is swallowed. So `read`
// is a, c, d, and `seen` gets 1 from a and then 4, 5 from d, in folder order.
TEST(OtherAgents, OwnFolderListlessAndUnreadableOnesArePassedOver) {
    FolderStore store;
    store.folders = {"a", "dev", "b", "c", "d"};
    store.lists["a"] = Array{Value(1)};
    store.lists["d"] = Array{Value(4), Value(5)};
    store.without_list = {"b"};
    store.unreadable = {"c"};
    std::vector<Value> seen;
    desk::read_other_agents(store, "dev", [&](const Array &list) {
        for (const Value &v : list) seen.push_back(v);
    });
    EXPECT_EQ(store.read, (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(seen, (std::vector<Value>{Value(1), Value(4), Value(5)}));

    store.interrupting = {"a"};
    // Unlike the `ValueError` of an unreadable list, a `ForeignError` raised while reading leaves
    // `read_other_agents` and ends the whole pass.
    EXPECT_THROW(desk::read_other_agents(store, "dev", [](const Array &) {}), layers::ForeignError);
}

}  // namespace
