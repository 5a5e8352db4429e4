// A write of an agent's files from inside an open load-change-save of the
// same agent on the same root and thread is refused before it loads; reads,
// other agents, other roots and other threads go on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/store/open_change.hpp"
#include "core/store/root.hpp"
#include "memory/recallbank.hpp"
#include "temp_root.hpp"

using tv::Array;
using tv::Object;
using tv::ReentrantWrite;
using tv::Value;
using tv::fakes::TempRoot;
using tv::memory::ListAccess;
using tv::memory::Recallbank;
using tv::store::OpenChange;
using tv::store::Root;

namespace {

TEST(OpenChange, RefusesOnlyTheSameAgentOnTheSameRootAndThreadWhileOpen) {
    TempRoot tmp;
    Root root(tmp / "r"), same(tmp / "r"), other(tmp / "o");
    {
        OpenChange open(root, "agents/a");
        EXPECT_THROW(OpenChange(same, "agents/a"), ReentrantWrite);  // one lock per root: the same root
        EXPECT_THROW(OpenChange::refuse_open(root, "agents/a"), ReentrantWrite);
        EXPECT_NO_THROW(OpenChange(root, "agents/b"));
        EXPECT_NO_THROW(OpenChange(other, "agents/a"));
        std::thread([&] { EXPECT_NO_THROW(OpenChange(root, "agents/a")); }).join();
        OpenChange moved(std::move(open));
        EXPECT_THROW(OpenChange::refuse_open(root, "agents/a"), ReentrantWrite);
    }
    EXPECT_NO_THROW(OpenChange(root, "agents/a"));
}

// A caller's list primitives whose load runs `inside` once, after its own load.
class Reentering final : public ListAccess {
public:
    explicit Reentering(Recallbank &bank) : bank_(bank) {}
    std::function<void()> inside;
    Value load(const std::string &agent_id, const std::string &data_type) override {
        Value loaded = bank_.load_agent_data(agent_id, data_type);
        if (auto run = std::exchange(inside, nullptr)) run();
        return loaded;
    }
    void save(const std::string &agent_id, const std::string &data_type, const Value &data) override {
        bank_.save_agent_data(agent_id, data_type, data);
    }

private:
    Recallbank &bank_;
};

Value record(const std::string &id) {
    Object r;
    r.set("id", id);
    return Value(std::move(r));
}

TEST(OpenChange, AWriteFromInsideALoadStepIsRefusedAndTheOuterWriteLands) {
    TempRoot tmp;
    Recallbank bank(tmp / "root");
    auto steps = std::make_shared<Reentering>(bank);
    bank.set_list_access(steps);
    std::optional<std::string> refused;
    std::optional<Value> found;
    steps->inside = [&] {
        try {
            bank.append("a", "documents", record("inner"));  // another list of the same agent: its files are open
        } catch (const ReentrantWrite &e) {
            refused = e.what();
        }
        bank.append("b", "memories", record("other agent"));
        found = bank.find("a", "memories", "seed");
    };
    bank.append("a", "memories", record("seed"));  // its load runs `inside`
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(bank.load_agent_data("a", "documents").as_array().size(), 0u);
    EXPECT_EQ(bank.load_agent_data("a", "memories").as_array().size(), 1u);
    EXPECT_EQ(bank.load_agent_data("b", "memories").as_array().size(), 1u);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->is_null());  // the read saw the list as loaded, before the outer change
}

}  // namespace
