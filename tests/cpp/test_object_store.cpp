// The object store when the disk fails part-way through a commit.
#include <cerrno>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "layers/object_store.hpp"
#include "fault_fs.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using layers::ObjectStore;
using layers::StagedEntry;

// The real file system; writes of agent heads fail on demand, as a crash
// right after the objects were written would leave things.
class HeadWriteFails : public fakes::PassThroughFs {
public:
    bool fail = false;
    void write_atomic(const std::string &p, std::string_view data) override {
        if (fail && p.ends_with("/HEAD")) throw files::OSError(ENOSPC, p);
        real().write_atomic(p, data);
    }
};

StagedEntry entry(const std::string &content, const std::string &path) {
    StagedEntry e;
    e.content = content;
    e.memory_type = "coding_context";
    e.importance = Value(0.7);
    e.metadata = Value(Object{{"file_path", path}});
    return e;
}

TEST(ObjectStore, AFailedHeadUpdateLeavesThePreviousHeadAndItsStateReadable) {
    fakes::TempRoot tmp;
    auto faulty = std::make_shared<HeadWriteFails>();
    auto previous = files::set_fs(faulty);
    {
        ObjectStore store(tmp / ".brisol");
        store.set_agent("a");
        store.add(entry("one", "a.py"));
        const std::string first = store.commit("first", std::nullopt).value();

        store.add(entry("two", "a.py"));
        faulty->fail = true;
        EXPECT_THROW(store.commit("second", std::nullopt), files::OSError);
        faulty->fail = false;

        // The new objects are on disk, but the history still ends at the first commit.
        Value log = store.log(10);
        ASSERT_EQ(log.as_array().size(), 1u);
        EXPECT_EQ(log.as_array()[0].get("sha")->as_string(), first);
        Value state = store.export_state(first);
        EXPECT_EQ(state.get("entries")->as_array()[0].get("content")->as_string(), "one");

        // What was staged is still staged, and the next commit follows the first.
        EXPECT_TRUE(store.has_staged());
        const std::string second = store.commit("second", std::nullopt).value();
        Value after = store.log(10);
        ASSERT_EQ(after.as_array().size(), 2u);
        EXPECT_EQ(after.as_array()[0].get("parent")->as_string(), first);
        EXPECT_EQ(after.as_array()[0].get("sha")->as_string(), second);
    }
    files::set_fs(previous);
}

TEST(ObjectStore, AgentFoldersAreSafeAndDistinct) {
    const std::string plain = ObjectStore::agent_folder("a_b");
    EXPECT_NE(plain, ObjectStore::agent_folder("a/b"));
    EXPECT_NE(plain, ObjectStore::agent_folder("a.b"));
    for (const char *id : {"..", "../x", "", "a/../../b", "\xc3\xa9t\xc3\xa9"}) {
        const std::string name = ObjectStore::agent_folder(id);
        EXPECT_EQ(name.find('/'), std::string::npos) << id;
        EXPECT_NE(name, "..");
        EXPECT_NE(name, ".");
        EXPECT_FALSE(name.empty());
    }
    EXPECT_EQ(ObjectStore::agent_folder(std::string(300, 'x')).size(), 64u + 1 + 16);
}

// Each thread's selection holds for its own calls; the store's answers for
// another thread that selected none follow the selection made last.
TEST(ObjectStore, ThreadsKeepTheirOwnSelection) {
    fakes::TempRoot tmp;
    ObjectStore store(tmp / ".brisol");
    std::vector<std::thread> threads;
    for (int n = 0; n < 4; ++n)
        threads.emplace_back([&store, n] {
            const std::string agent = "agent-" + std::to_string(n);
            for (int i = 0; i < 10; ++i) {
                store.set_agent(agent);
                for (int j = 0; j < 3; ++j)
                    store.add(entry(agent, agent + "-" + std::to_string(i) + "-" + std::to_string(j)));
                ASSERT_TRUE(store.commit(agent, std::nullopt));
            }
        });
    for (std::thread &t : threads) t.join();
    for (int n = 0; n < 4; ++n) {
        const std::string agent = "agent-" + std::to_string(n);
        store.set_agent(agent);
        const Value log = store.log(100);
        ASSERT_EQ(log.as_array().size(), 10u) << agent;
        for (const Value &commit : log.as_array()) {
            const Value state = store.export_state(commit.get("sha")->as_string());
            for (const Value &e : state.get("entries")->as_array()) EXPECT_EQ(e.get("content")->as_string(), agent);
        }
    }
    store.set_agent("main");
    std::thread([&store] { EXPECT_EQ(store.agent(), "main"); }).join();
}

// A step's selection holds for the step only: the thread's own selection
// (or its lack of one) is back afterwards, and the latest selection that
// other threads read is the step's only while it runs. Steps that end out of
// order, and a plain selection made meanwhile, leave the right latest.
TEST(ObjectStore, AStepGivesTheSelectionBack) {
    fakes::TempRoot tmp;
    ObjectStore store(tmp / ".brisol");
    auto latest = [&store] {
        std::string seen;
        std::thread([&] { seen = store.agent(); }).join();
        return seen;
    };

    std::thread([&] {
        // A thread with no selection of its own.
        store.set_agent("latest");
        std::thread([&] {
            {
                ObjectStore::StepSelection step(store, "other");
                EXPECT_EQ(store.agent(), "other");
                EXPECT_EQ(latest(), "other");
            }
            EXPECT_EQ(store.agent(), "latest");
        }).join();
        EXPECT_EQ(latest(), "latest");
    }).join();

    store.set_agent("mine");
    {
        ObjectStore::StepSelection outer(store, "a");
        {
            ObjectStore::StepSelection nested(store, "b");
            store.add(entry("x", "x.py"));
            EXPECT_EQ(store.agent(), "b");
        }
        EXPECT_EQ(store.agent(), "a");
    }
    {
        // Two threads' steps, the first begun ending first.
        std::latch second_begun(1), first_ended(1);
        std::thread second([&] {
            ObjectStore::StepSelection step(store, "c");
            second_begun.count_down();
            first_ended.wait();
            EXPECT_EQ(latest(), "c");
        });
        {
            ObjectStore::StepSelection step(store, "a");
            second_begun.wait();
        }
        first_ended.count_down();
        second.join();
    }
    EXPECT_EQ(store.agent(), "mine");
    EXPECT_EQ(latest(), "mine");
    EXPECT_FALSE(store.has_staged());  // "x" went to b's staging
    store.set_agent("b");
    EXPECT_TRUE(store.has_staged());

    {
        ObjectStore::StepSelection step(store, "d");
        std::thread([&] { store.set_agent("plain"); }).join();
    }
    EXPECT_EQ(latest(), "plain");  // a plain selection made during a step stays

    // set_agent made by the stepping thread inside its step (a subclass's own
    // set_agent, called to select and to give back) ends with the step; one
    // made by another thread after it stays the latest.
    store.set_agent("mine");
    std::thread([&] { store.set_agent("last"); }).join();
    {
        ObjectStore::StepSelection step(store, "e");
        store.set_agent("e");
        EXPECT_EQ(store.agent(), "e");
        EXPECT_EQ(latest(), "e");
        store.set_agent("mine");  // given back
        EXPECT_EQ(store.agent(), "mine");
        EXPECT_EQ(latest(), "e");  // as in a step that selects once
    }
    EXPECT_EQ(store.agent(), "mine");
    EXPECT_EQ(latest(), "last");

    // A plain selection that another thread makes during the step stays the
    // latest through the step's own later set_agent calls.
    {
        ObjectStore::StepSelection step(store, "f");
        std::thread([&] { store.set_agent("plain"); }).join();
        store.set_agent("f");
        EXPECT_EQ(latest(), "plain");
        store.set_agent("mine");  // given back
        EXPECT_EQ(latest(), "plain");
    }
    EXPECT_EQ(store.agent(), "mine");
    EXPECT_EQ(latest(), "plain");
}

}  // namespace
