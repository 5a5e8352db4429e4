// The object store as the engines use it: a step ends as a `finally` would;
// a step of our own store keeps other threads' steps out and gives the thread
// its selection back; a list given as null is not given; an object's step
// lock; the steps of the memory writes and the coding view.
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "coding/sourceatlas.hpp"
#include "core/errors.hpp"
#include "layers/object_store.hpp"
#include "layers/object_store_history.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallbank_writes.hpp"
#include "recording_history.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using namespace std::chrono_literals;
using layers::CommitAnswer;
using layers::NativeHistory;
using layers::ObjectStore;
using layers::StagedEntry;

// A history whose steps count how often they finish, and fail to finish as told.
class FinishingHistory : public fakes::RecordingHistory {
public:
    int finished = 0;
    bool finish_fails = false;

    std::unique_ptr<Step> select(const std::string &agent_id) override {
        RecordingHistory::select(agent_id);
        return std::make_unique<Counted>(*this);
    }

private:
    struct Counted final : Step {
        explicit Counted(FinishingHistory &history) : history(history) {}
        void finish() override {
            if (std::exchange(done, true)) return;
            ++history.finished;
            if (history.finish_fails) throw std::runtime_error("finish");
        }
        FinishingHistory &history;
        bool done = false;
    };
};

TEST(InStep, EndsTheStepAsAFinallyWould) {
    struct Case {
        const char *name;
        bool work_fails, finish_fails;
        const char *error;  // what reaches the caller, nullptr: the result
    };
    const Case cases[] = {
        {"the work done", false, false, nullptr},
        {"the work failed", true, false, "work"},
        {"finishing failed after the work", false, true, "finish"},
        {"finishing's error stands in place of the work's", true, true, "finish"},
    };
    for (const Case &c : cases)
        for (bool with_result : {true, false}) {
            FinishingHistory history;
            history.finish_fails = c.finish_fails;
            auto work = [&] {
                if (c.work_fails) throw std::runtime_error("work");
            };
            try {
                if (with_result)
                    EXPECT_EQ(layers::in_step(history, "a", [&] { return work(), 7; }), 7) << c.name;
                else
                    layers::in_step(history, "a", work);
                EXPECT_EQ(c.error, nullptr) << c.name;
            } catch (const std::runtime_error &e) {
                ASSERT_NE(c.error, nullptr) << c.name;
                EXPECT_STREQ(e.what(), c.error) << c.name;
            }
            EXPECT_EQ(history.finished, 1) << c.name;
            EXPECT_EQ(history.steps, std::vector<std::string>{"a"}) << c.name;
        }
}

StagedEntry entry(const std::string &content) {
    StagedEntry e;
    e.content = content;
    e.memory_type = "episodic";
    e.importance = Value(0.5);
    e.metadata = Value(Object{{"entry_id", content}});
    return e;
}

// A step of our own store selects for the calling thread only, keeps another
// thread's step out until it ends, and gives the thread its selection back.
TEST(NativeHistory, AStepKeepsOtherStepsOutAndGivesTheSelectionBack) {
    fakes::TempRoot tmp;
    ObjectStore store(tmp / ".brisol");
    NativeHistory history(store);
    store.set_agent("mine");
    std::atomic<bool> other_ran{false};
    std::thread other;
    layers::in_step(history, "a", [&] {
        EXPECT_EQ(store.agent(), "a");
        other = std::thread([&] { layers::in_step(history, "b", [&] { other_ran = store.agent() == "b"; }); });
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(other_ran);  // still waiting for this step to end
        history.add(entry("x"));
    });
    other.join();
    EXPECT_TRUE(other_ran);
    EXPECT_EQ(store.agent(), "mine");
    EXPECT_FALSE(store.has_staged());
    store.set_agent("a");
    EXPECT_TRUE(store.has_staged());
}

// Lists given as null are left out of the stored entry, as our add's Python
// face leaves out a list given as None; given lists are kept as they are.
TEST(NativeHistory, StagesAndCommitsAsOurStoresPythonFaceDoes) {
    fakes::TempRoot tmp;
    ObjectStore store(tmp / ".brisol");
    NativeHistory history(store);
    StagedEntry e = entry("x");
    e.tags = Value();
    e.keywords = Value(Array{});
    e.persons = Value(Array{Value("Ann")});

    Value id, log;
    layers::in_step(history, "a", [&] {
        EXPECT_FALSE(history.has_staged());
        EXPECT_TRUE(history.commit("nothing", std::nullopt, CommitAnswer::text_or_null).is_null());
        history.add(e);
        EXPECT_TRUE(history.has_staged());
        id = history.commit("m", std::nullopt, CommitAnswer::as_given);
        log = history.log(Value(10));
        EXPECT_EQ(history.log_length(Value(10)), 1);
        EXPECT_EQ(history.log_length(Value(0)), 0);
    });
    ASSERT_TRUE(id.is_string());
    ASSERT_EQ(log.as_array().size(), 1u);
    EXPECT_EQ(*log.as_array()[0].get("author"), Value("agent:a"));
    store.set_agent("a");
    const Value state = history.export_state(id.as_string());
    const Value &stored = state.get("entries")->as_array().at(0);
    EXPECT_EQ(stored.get("tags"), nullptr);
    EXPECT_EQ(*stored.get("keywords"), Value(Array{}));
    EXPECT_EQ(*stored.get("persons"), Value(Array{Value("Ann")}));
    const Value diff = history.diff(id.as_string(), id.as_string());
    EXPECT_EQ(*diff.get("unchanged"), Value(1));
}

// One object's steps wait for each other, on any thread but the holder's;
// another object's do not.
TEST(ObjectStepLock, HoldsOneObjectForOneStepAtATime) {
    int first = 0, second = 0;
    std::atomic<bool> same_object{false}, other_object{false};
    std::thread same;
    {
        layers::ObjectStepLock held(&first);
        layers::ObjectStepLock again(&first);  // re-entrant on its own thread
        same = std::thread([&] {
            layers::ObjectStepLock waits(&first);
            same_object = true;
        });
        std::thread([&] {
            layers::ObjectStepLock free(&second);
            other_object = true;
        }).join();
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(other_object);
        EXPECT_FALSE(same_object);  // still waiting for this step to end
    }
    same.join();
    EXPECT_TRUE(same_object);
}

// Each memory staged, and each checkpoint's commit, is one step of the agent.
TEST(HistorySteps, MemoryWritesSelectTheAgentForEachUse) {
    fakes::TempRoot tmp;
    memory::Recallbank bank{tmp / "root"};
    memory::BankActivity activity{bank};
    fakes::RecordingSink sink;
    fakes::RecordingHistory history;
    history.commit_result = [] { return Value("c1"); };
    memory::RecallbankWrites writes{bank, [&]() -> layers::AgentHistory & { return history; },
                                    [] { return static_cast<memory::MemoryVectors *>(nullptr); }, activity, sink};
    memory::NewMemory fact;
    fact.content = "fact";
    writes.add_memory("a", fact);
    writes.add_memories("b", {fact, fact});
    writes.create_checkpoint("a", "n", "snapshot", "", Value());
    EXPECT_EQ(history.steps, (std::vector<std::string>{"a", "b", "b", "a"}));
    EXPECT_EQ(history.commits, std::vector<std::string>{"Checkpoint: n"});
}

// The coding view's snapshot: one step of the agent that stages each file's
// entry afresh; a commit answer that is no text names no snapshot.
class OneFile final : public coding::AtlasStore {
public:
    Value load_agent_data(const std::string &, const std::string &data_type) override {
        if (data_type != "file_contexts") return Value(Array{});
        return Value(Array{Value(Object{{"file_path", "a.py"}, {"language", "python"}, {"keywords", Value()}})});
    }
    Value get_stats(const std::string &) override { return Value(); }
    Value get_token_savings_report(const std::string &) override { return Value(); }
    Value store_file_context(const std::string &, const std::string &, const std::string &, const std::string &,
                             const std::string &, const Value &, const std::string &) override {
        return Value();
    }
    Value delete_context(const std::string &, const std::string &) override { return Value(); }
};

TEST(HistorySteps, ASnapshotIsOneStepOfTheAgent) {
    const Value answers[] = {Value("c1"), Value(5), Value()};
    for (const Value &answer : answers) {
        OneFile store;
        fakes::RecordingHistory history;
        history.added.push_back("left over");
        history.commit_result = [&] { return answer; };
        coding::Sourceatlas atlas{store, [&] { return &history; }};
        EXPECT_EQ(atlas.commit_snapshot("a", "m"), answer.is_string() ? answer : Value());
        EXPECT_EQ(history.steps, std::vector<std::string>{"a"});
        ASSERT_EQ(history.added.size(), 1u);  // reset first
        EXPECT_EQ(history.commits, std::vector<std::string>{"m"});
    }
    const StagedEntry staged = coding::snapshot_entry(OneFile().load_agent_data("a", "file_contexts").as_array()[0]);
    EXPECT_EQ(staged.memory_type, "coding_context");
    EXPECT_EQ(staged.importance, Value(0.7));
    ASSERT_TRUE(staged.tags);
    EXPECT_TRUE(staged.tags->is_null());  // null keywords, handed on as null
    EXPECT_EQ(staged.metadata, Value(Object{{"file_path", "a.py"}, {"language", "python"}}));
}

}  // namespace
