// The memory store's write sequences with a history or vector store that
// fails: what is kept, what is logged, and what reaches the caller.
#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "layers/embedding.hpp"
#include "layers/object_store.hpp"
#include "layers/object_store_history.hpp"
#include "memory/embedbank.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallbank_writes.hpp"
#include "numbered.hpp"
#include "recording_history.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"
#include "with_faulty_fs.hpp"

using tv::Object;
using tv::Value;
using tv::memory::NewMemory;
using tv::memory::Recallbank;
using tv::memory::RecallbankWrites;
using tv::fakes::numbered;
using tv::fakes::TempRoot;

namespace {

using FakeHistory = tv::fakes::RecordingHistory;

// A vector store that records its calls; each one fails as told.
class FakeVectors : public tv::memory::MemoryVectors {
public:
    // Called only after the call is recorded, so a failing add or remove still appears in `calls`.
    std::function<void()> failure;
    std::vector<std::string> calls;

    // The agent argument is ignored. Each add is recorded as "add <id> <text>"; for one-word texts
    // its last space-separated token is the text, which
    // AFailureAmongSeveralMemoriesLeavesWhatSingleAddsLeave relies on.
    void add(const std::string &, const std::string &id, const std::string &text) override {
        calls.push_back("add " + id + " " + text);
        if (failure) failure();
    }
    void remove(const std::string &, const std::string &id) override {
        calls.push_back("remove " + id);
        if (failure) failure();
    }
};

class Writes : public ::testing::Test {
protected:
    // Each call builds a new RecallbankWrites over the fixture's own bank, history, vectors,
    // activity and sink, so state carries across calls. With vectors_on false the getter returns
    // null and no vector is asked for.
    RecallbankWrites writes(bool vectors_on = true) {
        return RecallbankWrites{bank, [this]() -> tv::layers::AgentHistory & { return history; },
                                [this, vectors_on]() -> tv::memory::MemoryVectors * {
                                    return vectors_on ? &vectors : nullptr;
                                },
                                activity, sink};
    }
    // (action, resource type, resource id) of each activity record, oldest first.
    std::vector<std::string> activities(const std::string &agent = "a") {
        std::vector<std::string> out;
        // Takes up to 100 records from offset 0. Each is put at the front of `out`, which reverses
        // the listing's order.
        Value logs = bank.list_newest(agent, "logs", "log_type", std::nullopt, {0, 100});
        for (const Value &log : logs.as_array())
            out.insert(out.begin(), log.get("action")->as_string() + " " + log.get("resource_type")->as_string() +
                                        " " + log.get("resource_id")->as_string());
        return out;
    }
    std::vector<std::string> memory_ids() {
        std::vector<std::string> out;
        // No type filter, so memories of every type, for agent "a" only.
        Value memories = bank.memories_of_type("a", std::nullopt);
        for (const Value &m : memories.as_array())
            out.push_back(m.get("id")->as_string());
        return out;
    }

    TempRoot tmp;
    Recallbank bank{tmp / "root"};
    FakeHistory history;
    FakeVectors vectors;
    tv::memory::BankActivity activity{bank};
    tv::fakes::RecordingSink sink;
};

// Sets only the content; every other field keeps its default.
NewMemory memory_of(const std::string &content) {
    NewMemory m;
    m.content = content;
    return m;
}

// A std::runtime_error rather than a ValueError, so the write sequences pass it on as a failure
// and do not treat it as a refusal.
[[noreturn]] void store_down() { throw std::runtime_error("store down"); }

}  // namespace

// The record is already saved when the history fails, and nothing after it runs: no vector call,
// no activity record and no stderr line.
TEST_F(Writes, AFailingHistoryKeepsTheRecordAndStopsBeforeVectorAndLog) {
    history.add_failure = store_down;
    EXPECT_THROW(writes().add_memory("a", memory_of("kept")), std::runtime_error);
    ASSERT_EQ(memory_ids().size(), 1u);
    EXPECT_TRUE(vectors.calls.empty());
    EXPECT_TRUE(activities().empty());
    EXPECT_TRUE(sink.stderr_lines.empty());
}

// A failing vector store is reported and passed over: the record, its history
// entry and its activity record stay. An interruption of the host passes.
TEST_F(Writes, AFailingVectorStoreIsReportedAndPassedOver) {
    struct Case {
        const char *name;
        std::function<void()> failure;
    };
    std::vector<Case> cases = {
        {"engine error", [] { throw tv::ValueError("no model"); }},
        {"foreign error", [] { throw tv::layers::ForeignError("no model", nullptr, false); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case writes under its own agent so the activity records of the two cases do not
        // mix. The sink lines are cleared for the same reason.
        const std::string agent = c.name;
        sink.stderr_lines.clear();
        vectors.failure = c.failure;

        // The add and the content-changing update both ask for a vector, and the remove deletes
        // one, so each of the three writes meets the failing store once.
        std::string id = writes().add_memory(agent, memory_of("fact"));
        Object updates;
        updates.set("content", "new fact");
        EXPECT_TRUE(writes().update_memory(agent, id, updates));
        EXPECT_TRUE(writes().remove(agent, "memories", id));

        EXPECT_EQ(sink.stderr_lines, (std::vector<std::string>{
                                         "[Recallbank] Failed to generate vector for " + id + ": no model",
                                         "[Recallbank] Failed to generate vector for " + id + ": no model",
                                         "[Recallbank] Failed to delete vector for " + id + ": no model"}));
        EXPECT_EQ(activities(agent), (std::vector<std::string>{"create memory " + id, "update memory " + id,
                                                                "delete memory " + id}));
        // The last history entry is still the added content, so the update added none.
        EXPECT_EQ(history.added.back(), "fact");
    }
    // An interrupting ForeignError (last argument true) passes through add_memory. The cases never
    // used agent "a", so its empty log shows that no activity record was written.
    vectors.failure = [] { throw tv::layers::ForeignError("interrupted", nullptr, true); };
    EXPECT_THROW(writes().add_memory("a", memory_of("x")), tv::layers::ForeignError);
    EXPECT_TRUE(activities().empty());
}

TEST_F(Writes, AnEmptyAgentIdIsRefusedBeforeAnythingIsWritten) {
    tv::memory::NewDocument document{"notes.md", "text"};
    EXPECT_THROW(writes().add_memory("", memory_of("fact")), tv::ValueError);
    EXPECT_THROW(writes().add_document("", document), tv::ValueError);
    EXPECT_THROW(writes().create_checkpoint("", "cp", "manual", "", Value()), tv::ValueError);
    // Nothing reaches history or vectors and no agent exists, so the agent id is checked before
    // the first write.
    EXPECT_TRUE(history.added.empty());
    EXPECT_TRUE(history.commits.empty());
    EXPECT_TRUE(vectors.calls.empty());
    EXPECT_TRUE(bank.list_agents().empty());
}

TEST_F(Writes, EachWriteGoesOnToHistoryVectorsAndLogInTurn) {
    std::string id = writes().add_memory("a", memory_of("fact"));
    Object untouched_text;
    untouched_text.set("topic", "t");
    // Only the topic changes, so no new vector is requested: vectors.calls holds only the add and
    // the remove.
    EXPECT_TRUE(writes().update_memory("a", id, untouched_text));
    // An unknown id gives false and leaves no activity record, as the three-entry log below shows.
    EXPECT_FALSE(writes().update_memory("a", "missing", untouched_text));
    EXPECT_FALSE(writes().remove("a", "memories", "missing"));
    EXPECT_TRUE(writes().remove("a", "memories", id));

    EXPECT_EQ(history.added, std::vector<std::string>{"fact"});
    EXPECT_EQ(vectors.calls, (std::vector<std::string>{"add " + id + " fact", "remove " + id}));
    EXPECT_EQ(activities(), (std::vector<std::string>{"create memory " + id, "update memory " + id,
                                                      "delete memory " + id}));
}

TEST_F(Writes, WithVectorsOffOrNoTextNoVectorIsAsked) {
    writes(false).add_memory("a", memory_of("fact"));
    // Empty content skips the vector even with vectors on. Both adds still log an activity record.
    writes().add_memory("a", memory_of(""));
    EXPECT_TRUE(vectors.calls.empty());
    EXPECT_EQ(activities().size(), 2u);
}

TEST_F(Writes, OnlyMemoriesAndDocumentsLeaveADeletionRecord) {
    tv::memory::NewDocument doc{"f.md", "text"};
    std::string doc_id = writes().add_document("a", doc);
    // A checkpoint asks for no vector. Its removal succeeds but logs no delete record, unlike the
    // document's.
    std::string cp_id = writes().create_checkpoint("a", "n", "snapshot", "", Value());
    ASSERT_TRUE(writes().remove("a", "documents", doc_id));
    ASSERT_TRUE(writes().remove("a", "checkpoints", cp_id));
    EXPECT_EQ(activities(), (std::vector<std::string>{"create document " + doc_id, "create checkpoint " + cp_id,
                                                      "delete document " + doc_id}));
    EXPECT_TRUE(vectors.calls.empty());
}

// A refusal of the history gives a checkpoint without a commit; any other
// failure writes no checkpoint and no activity record.
TEST_F(Writes, CheckpointCommitOutcomes) {
    struct Case {
        const char *name;
        std::function<Value()> commit;
        bool written;
        Value commit_hash;
    };
    // A returned string becomes commit_hash, and a null return is stored as null. A ValueError is
    // a refusal, so the checkpoint is written with a null hash. store_down's runtime_error reaches
    // the caller and nothing is written.
    std::vector<Case> cases = {
        {"committed", [] { return Value("abc123"); }, true, Value("abc123")},
        {"nothing staged", [] { return Value(); }, true, Value()},
        {"refused", []() -> Value { throw tv::ValueError("Nothing to commit"); }, true, Value()},
        {"failed", []() -> Value { store_down(); }, false, Value()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string agent = c.name;
        history.commit_result = c.commit;
        if (!c.written) {
            EXPECT_THROW(writes().create_checkpoint(agent, "n", "snapshot", "", Value()), std::runtime_error);
            EXPECT_EQ(bank.count(agent, "checkpoints", "checkpoint_type", std::nullopt), 0);
            EXPECT_TRUE(activities(agent).empty());
            continue;
        }
        std::string id = writes().create_checkpoint(agent, "n", "snapshot", "", Value());
        const Value checkpoint = bank.find(agent, "checkpoints", id);
        EXPECT_EQ(*checkpoint.get("commit_hash"), c.commit_hash);
        EXPECT_EQ(activities(agent), std::vector<std::string>{"create checkpoint " + id});
    }
    // The commit message is "Checkpoint: " followed by the checkpoint's name.
    EXPECT_EQ(history.commits.back(), "Checkpoint: n");
}

// The commit rule of checkpoints and commit_state as one table: a refusal
// (ValueError) while testing what is staged or committing is no commit, and
// a checkpoint is written without one; any other failure reaches the caller
// unchanged, before a checkpoint or its activity record is written.
// commit_state commits without testing what is staged.
TEST_F(Writes, ARefusalIsNoCommitAndAnyOtherFailurePassesOn) {
    // Eight combinations: where the failure happens, whether it is a refusal (ValueError) or a
    // KeyError, and whether create_checkpoint or commit_state runs. Each combination gets its own
    // agent, such as "commit-failed-state".
    enum class At { staged, commit };
    for (At at : {At::staged, At::commit})
        for (bool refused : {true, false})
            for (bool checkpoint : {true, false}) {
                const std::string agent = std::string(at == At::staged ? "staged" : "commit") +
                                          (refused ? "-refused" : "-failed") + (checkpoint ? "-cp" : "-state");
                SCOPED_TRACE(agent);
                auto fail = [refused] {
                    if (refused) throw tv::ValueError("refused");
                    throw tv::KeyError("down");
                };
                // Counts calls to the history's staged test; commit_state must never make one.
                int tested = 0;
                history.staged = [&] {
                    ++tested;
                    if (at == At::staged) fail();
                    return true;
                };
                history.commit_result = [&] {
                    if (at == At::commit) fail();
                    return Value("c1");
                };
                if (!checkpoint) {
                    if (at == At::commit && !refused) {
                        EXPECT_THROW(writes().commit_state(agent, "m"), tv::KeyError);
                    } else {
                        // A refusal at commit gives null. When the failure is set at the staged
                        // test, commit_state never makes that test, so the commit succeeds with
                        // "c1" whether or not the failure is a refusal.
                        EXPECT_EQ(writes().commit_state(agent, "m"), at == At::commit ? Value() : Value("c1"));
                    }
                    EXPECT_EQ(tested, 0);
                    ASSERT_FALSE(history.answers.empty());
                    // commit_state asks the history for the text_or_null commit answer.
                    EXPECT_EQ(history.answers.back(), tv::layers::CommitAnswer::text_or_null);
                    continue;
                }
                // A KeyError at either point reaches the caller and leaves no checkpoint and no
                // activity record.
                if (!refused) {
                    EXPECT_THROW(writes().create_checkpoint(agent, "n", "snapshot", "", Value()), tv::KeyError);
                    EXPECT_EQ(bank.count(agent, "checkpoints", "checkpoint_type", std::nullopt), 0);
                    EXPECT_TRUE(activities(agent).empty());
                    continue;
                }
                // A refusal at either point still writes the checkpoint, with a null hash, after
                // exactly one staged test.
                std::string id = writes().create_checkpoint(agent, "n", "snapshot", "", Value());
                const Value written = bank.find(agent, "checkpoints", id);
                EXPECT_TRUE(written.get("commit_hash")->is_null());
                EXPECT_EQ(activities(agent), std::vector<std::string>{"create checkpoint " + id});
                EXPECT_EQ(tested, 1);
                // When the refusal comes from the commit itself, create_checkpoint is checked to
                // have asked for the as_given answer.
                if (at == At::commit) {
                    EXPECT_EQ(history.answers.back(), tv::layers::CommitAnswer::as_given);
                }
            }
}

// Our own object store refuses a commit over a history it cannot read (a
// damaged head): the checkpoint is written without one, commit_state gives null.
TEST_F(Writes, OurObjectStoresRefusalIsNoCommit) {
    // The real object store under the bank's root, with no vector store.
    tv::layers::ObjectStore dag(tmp / "root/.brisol");
    tv::layers::NativeHistory native(dag);
    RecallbankWrites run{bank, [&]() -> tv::layers::AgentHistory & { return native; },
                         [] { return static_cast<tv::memory::MemoryVectors *>(nullptr); }, activity, sink};
    run.add_memory("a", memory_of("fact"));
    // The agent's HEAD file inside the store's folder. Overwriting it with text the store cannot
    // read makes its next commit a refusal.
    const std::filesystem::path head =
        std::filesystem::path(tmp / "root/.brisol/agents") / tv::layers::ObjectStore::agent_folder("a") / "HEAD";
    // The folder may not exist yet, and an ofstream cannot open a file in a missing folder.
    std::filesystem::create_directories(head.parent_path());
    std::ofstream(head) << "damaged";
    std::string id = run.create_checkpoint("a", "n", "snapshot", "", Value());
    const Value written = bank.find("a", "checkpoints", id);
    EXPECT_TRUE(written.get("commit_hash")->is_null());
    EXPECT_EQ(run.commit_state("a", "m"), Value());
}

// The statistics count the agent's history as the length of its log up to 100, in a step of the agent.
TEST_F(Writes, StatisticsCountTheHistoryUpTo100Records) {
    // Two logged commits give dag_history 2. The history must be asked for its log with limit 100,
    // inside one step of agent "a".
    history.commits = {"one", "two"};
    Value stats = writes().agent_stats("a");
    EXPECT_EQ(*stats.get("dag_history"), Value(2));
    EXPECT_EQ(history.logged_limits, std::vector<Value>{Value(100)});
    EXPECT_EQ(history.steps, std::vector<std::string>{"a"});
}

// Our own object store: a memory's entry is staged under its id and the next
// checkpoint commits it; a second one finds nothing staged.
TEST_F(Writes, OurObjectStoreCommitsWhatTheMemoryWritesStaged) {
    // Real object store and history with no vector store. Adding the memory stages its entry for
    // agent "a".
    tv::layers::ObjectStore dag(tmp / "root/.brisol");
    tv::layers::NativeHistory native(dag);
    RecallbankWrites run{bank, [&]() -> tv::layers::AgentHistory & { return native; },
                         [] { return static_cast<tv::memory::MemoryVectors *>(nullptr); }, activity, sink};
    std::string id = run.add_memory("a", memory_of("fact"));
    // The store points at another agent here, yet the commit lands in a's log, so
    // create_checkpoint selects agent "a" itself.
    dag.set_agent("b");
    std::string first = run.create_checkpoint("a", "one", "snapshot", "", Value());
    std::string second = run.create_checkpoint("a", "two", "snapshot", "", Value());

    dag.set_agent("a");
    Value log = dag.log(10);
    // Only the first checkpoint made a commit. The second found nothing staged and stored a null
    // hash.
    ASSERT_EQ(log.as_array().size(), 1u);
    const Value first_checkpoint = bank.find("a", "checkpoints", first);
    const Value second_checkpoint = bank.find("a", "checkpoints", second);
    EXPECT_EQ(*first_checkpoint.get("commit_hash"), *log.as_array()[0].get("sha"));
    EXPECT_TRUE(second_checkpoint.get("commit_hash")->is_null());
    // The committed state holds the memory's entry, tagged with the memory's id in entry_id.
    Value state = dag.export_state(log.as_array()[0].get("sha")->as_string());
    const Value &entry = state.get("entries")->as_array()[0];
    EXPECT_EQ(entry.get("metadata")->get("entry_id")->as_string(), id);
}

// ------------------------------------------------ several memories at once

namespace {

// `lists` adds keywords, an empty persons list and metadata whose source is the content. This way
// records with and without lists are both compared.
NewMemory full_memory(const std::string &content, bool lists) {
    NewMemory m = memory_of(content);
    m.memory_type = "semantic";
    if (lists) {
        m.keywords = Value(tv::Array{Value("k")});
        m.persons = Value(tv::Array{});
        Object meta;
        meta.set("source", content);
        m.metadata = Value(std::move(meta));
    }
    m.topic = "t";
    m.importance = 0.75;
    return m;
}

// The memories one test writes: with and without lists, one with no text (no vector).
std::vector<NewMemory> some_memories() {
    // The third has no text, so three of the four get a vector.
    return {full_memory("first", true), full_memory("second", false), full_memory("", true),
            full_memory("fourth", false)};
}

// Memory ids, the agent and time stamps (which differ from run to run) named
// by what they stand for: "#<position>", "<agent>", "<time>", "<id>".
class Names {
public:
    // Maps the agent to "<agent>" and the i-th id to numbered("#", i), so two runs with different
    // ids name each memory by its position.
    Names(const std::string &agent, const std::vector<std::string> &ids) {
        names_[agent] = "<agent>";
        for (size_t i = 0; i < ids.size(); ++i) names_[ids[i]] = numbered("#", i);
    }
    // Rewrites recursively: strings through the map, arrays item by item, objects key by key. Time
    // fields become "<time>", and an "id" string not in the map, such as a log record's own id,
    // becomes "<id>". Keys are renamed too, since vectors.json is keyed by memory id.
    Value operator()(const Value &v) const {
        if (v.is_string()) return Value(named(v.as_string()));
        if (v.is_array()) {
            tv::Array out;
            for (const Value &item : v.as_array()) out.push_back((*this)(item));
            return Value(std::move(out));
        }
        if (!v.is_object()) return v;
        Object out;
        for (const auto &[key, value] : v.as_object()) {
            if (key == "created_at" || key == "updated_at" || key == "timestamp")
                out.set(key, "<time>");
            else if (key == "id" && value.is_string() && !names_.count(value.as_string()))
                out.set(key, "<id>");
            else
                out.set(named(key), (*this)(value));
        }
        return Value(std::move(out));
    }

private:
    // Text not in the map is returned unchanged.
    std::string named(const std::string &text) const {
        auto it = names_.find(text);
        return it == names_.end() ? text : it->second;
    }
    std::map<std::string, std::string> names_;
};

// Our own collaborators over one root, as the store runs them.
class BatchWrites : public tv::fakes::WithFaultyFs {
protected:
    // Writes over the real history and vector store, sharing one root with the bank.
    RecallbankWrites writes() {
        return RecallbankWrites{bank, [this]() -> tv::layers::AgentHistory & { return history; },
                                [this]() -> tv::memory::MemoryVectors * { return &vectors; }, activity, sink};
    }
    // vectors.json sits where the embedding store puts it; the other files sit in the agent's
    // folder of the bank.
    std::string path(const std::string &agent, const std::string &name) {
        return name == "vectors.json" ? embedbank.vectors_path(agent) : bank.agent_path(agent) + "/" + name;
    }
    Value file(const std::string &agent, const std::string &name) {
        return tv::json::parse(tv::files::real_fs()->read_bytes(path(agent, name)));
    }
    // What the agent's files and history hold, named as Names names them.
    Value state(const std::string &agent, const std::vector<std::string> &ids) {
        // Commits the agent's staged entries in order to read them back, so this changes the
        // history. Each agent's state can be taken only once, and with nothing staged "staged" is
        // null.
        dag.set_agent(agent);
        std::optional<std::string> commit = dag.commit("m", std::nullopt);
        Object out;
        out.set("memories", file(agent, "memories.json"));
        out.set("logs", file(agent, "logs.json"));
        out.set("vectors", file(agent, "vectors.json"));
        const Value staged = commit ? dag.export_state(*commit) : Value(Object{});
        out.set("staged", staged.get("entries") ? *staged.get("entries") : Value());
        return Names(agent, ids)(Value(std::move(out)));
    }
    int writes_of(const std::string &agent) {
        // Sums the writes the faulty filesystem recorded to the three files.
        int n = 0;
        for (const char *name : {"memories.json", "logs.json", "vectors.json"})
            n += faulty->writes_to(path(agent, name));
        return n;
    }

    Recallbank bank{tmp / "root"};
    tv::layers::ObjectStore dag{tmp / "root/.brisol"};
    tv::layers::NativeHistory history{dag};
    tv::memory::LocalEmbedbank embedbank{tmp / "root", std::make_shared<tv::layers::HashedEmbeddingClient>(), true};
    tv::memory::NativeMemoryVectors vectors{embedbank};
    tv::memory::BankActivity activity{bank};
    tv::fakes::RecordingSink sink;
};

}  // namespace

namespace {

// An embedding client that runs `during` (once) inside its next embed, as a
// write of another thread landing while the text is embedded would.
class InterruptedClient final : public tv::layers::EmbeddingClient {
public:
    // Cleared by std::exchange before it runs, so an embed made from inside `during` does not run
    // it again. The update in AVectorIsWrittenOnlyForTheMemoryAsItStillReads makes such an embed.
    std::function<void()> during;

    tv::Embedding embed(std::string_view text) override {
        if (auto run = std::exchange(during, nullptr)) run();
        // A vector of the text's length and its first byte. stored_length reads the length back,
        // so "kept" gives 4.0.
        return tv::Embedding(std::vector<double>{double(text.size()), double(static_cast<unsigned char>(text[0]))});
    }
    std::vector<tv::Embedding> embed_batch(const std::vector<std::string> &texts) override {
        std::vector<tv::Embedding> out;
        // Embeds one text at a time, so `during` also fires inside a batch, on its first text.
        for (const std::string &text : texts) out.push_back(embed(text));
        return out;
    }
};

// The memory store's writes over our own vector store on the same root.
class WritesWithVectors : public Writes {
protected:
    RecallbankWrites native_writes() {
        return RecallbankWrites{bank, [this]() -> tv::layers::AgentHistory & { return history; },
                                [this]() -> tv::memory::MemoryVectors * { return &native; }, activity, sink};
    }
    // The first float of agent a's vector for this id, which is the embedded text's length, or
    // nullopt when the store holds none.
    std::optional<double> stored_length(const std::string &id) {
        std::optional<tv::Embedding> vector = store.get_vector("a", id);
        if (!vector) return std::nullopt;
        return vector->floats().at(0);
    }

    std::shared_ptr<InterruptedClient> client = std::make_shared<InterruptedClient>();
    // On the bank's own root, so the vector store can see the memory list the writes keep.
    tv::memory::LocalEmbedbank store{bank.root_path(), client, true};
    tv::memory::NativeMemoryVectors native{store};
};

}  // namespace

// The same records, history entries, vectors and activity records, in the
// same order, as one add at a time; one write of each file instead of one per memory.
TEST_F(BatchWrites, SeveralMemoriesLeaveWhatSingleAddsLeaveWithOneWriteOfEachFile) {
    // Agents are made first and the write counter is reset afterwards, so only the memory writes
    // are counted.
    bank.ensure_agent("one");
    bank.ensure_agent("two");
    faulty->forget_writes();
    std::vector<std::string> single_ids;
    for (const NewMemory &m : some_memories()) single_ids.push_back(writes().add_memory("one", m));
    std::vector<std::string> batch_ids = writes().add_memories("two", some_memories());

    ASSERT_EQ(batch_ids.size(), 4u);
    EXPECT_EQ(state("two", batch_ids), state("one", single_ids));
    EXPECT_EQ(file("two", "memories.json").as_array()[3].get("id")->as_string(), batch_ids[3]);
    EXPECT_EQ(file("two", "vectors.json").as_object().size(), 3u);  // the memory without text has none
    // Single adds write memories.json and logs.json once per memory, and vectors.json once per
    // memory with text: 4 + 4 + 3.
    EXPECT_EQ(writes_of("one"), 4 + 4 + 3);
    // The batch writes each of the three files once.
    EXPECT_EQ(writes_of("two"), 3);
    // An empty batch returns empty even with an empty agent id; a non-empty one is refused.
    EXPECT_TRUE(writes().add_memories("", {}).empty());
    EXPECT_THROW(writes().add_memories("", some_memories()), tv::ValueError);
}

// A failure mid-batch leaves what single adds leave when they stop at the
// same memory, and reaches the caller.
TEST_F(Writes, AFailureAmongSeveralMemoriesLeavesWhatSingleAddsLeave) {
    struct Outcome {
        std::vector<std::string> memories, staged, vectors, activities;
        bool operator==(const Outcome &) const = default;
    };
    // Wraps a failure so it fires only on the second call. Each wrapper keeps its own count in its
    // mutable lambda.
    auto fail_second = [](std::function<void()> failure) {
        return [failure, calls = 0]() mutable {
            if (++calls == 2) failure();
        };
    };
    // Overwrites a list file with JSON null, so the store no longer finds a list there.
    auto break_list = [this](const std::string &agent, const char *file) {
        bank.ensure_agent(agent);
        tv::files::real_fs()->write_atomic(bank.agent_path(agent) + "/" + file, "null");
    };
    struct Case {
        const char *name;
        std::function<void(const std::string &agent)> arrange;
        size_t kept;  // memories left in the list
    };
    // A history failure or a vector interruption at the second memory leaves two records, because
    // the record is saved before either is called. An unreadable log leaves the first memory only,
    // and an unreadable memory list leaves none.
    std::vector<Case> cases = {
        {"history fails at the second", [&](const std::string &) { history.add_failure = fail_second(store_down); },
         2},
        {"vector store interrupted at the second",
         [&](const std::string &) {
             vectors.failure = fail_second([] { throw tv::layers::ForeignError("interrupted", nullptr, true); });
         },
         2},
        {"activity log unreadable", [&](const std::string &agent) { break_list(agent, "logs.json"); }, 1},
        {"memory list unreadable", [&](const std::string &agent) { break_list(agent, "memories.json"); }, 0},
    };
    std::vector<NewMemory> memories = {memory_of("m1"), memory_of("m2"), memory_of("m3")};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](const std::string &agent, bool batch) {
            // Fresh fakes for each run. The writes' getters capture `this`, so they use the
            // reassigned members.
            history = FakeHistory();
            vectors = FakeVectors();
            c.arrange(agent);
            if (batch) {
                EXPECT_ANY_THROW(writes().add_memories(agent, memories));
            } else {
                EXPECT_ANY_THROW(for (const NewMemory &m : memories) writes().add_memory(agent, m));
            }
            // Vectors and activities are compared by memory content rather than id, since the two
            // runs generate different ids.
            Outcome out{{}, history.added, {}, {}};
            std::map<std::string, std::string> content;
            Value listed = bank.load_agent_data(agent, "memories");
            // A broken list reads as something other than an array and counts as empty.
            for (const Value &m : listed.is_array() ? listed.as_array() : tv::Array{}) {
                content[m.get("id")->as_string()] = m.get("content")->as_string();
                out.memories.push_back(m.get("content")->as_string());
            }
            // Keeps the last token of each call: the text of an add (one word here) or the id of a
            // remove.
            for (const std::string &call : vectors.calls) out.vectors.push_back(call.substr(call.rfind(' ') + 1));
            Value logs = bank.load_agent_data(agent, "logs");
            for (const Value &log : logs.is_array() ? logs.as_array() : tv::Array{})
                out.activities.push_back(content[log.get("resource_id")->as_string()]);
            return out;
        };
        // The same failure is arranged for single adds under one agent and for the batch under
        // another.
        Outcome single = run(std::string(c.name) + " one", false);
        Outcome batch = run(std::string(c.name) + " two", true);
        EXPECT_EQ(batch, single);
        EXPECT_EQ(batch.memories.size(), c.kept);
    }
}

// A memory's vector is written only while the memory store still keeps the
// memory with the text that was embedded: a delete or another update that
// lands during the embed wins.
TEST_F(WritesWithVectors, AVectorIsWrittenOnlyForTheMemoryAsItStillReads) {
    const std::string kept = native_writes().add_memory("a", memory_of("kept"));
    EXPECT_EQ(stored_length(kept), 4.0);

    // During the embed, the last listed memory, which is the one being added, is removed, so no
    // vector is written for it.
    client->during = [&] { native_writes().remove("a", "memories", memory_ids().back()); };
    const std::string deleted = native_writes().add_memory("a", memory_of("deleted meanwhile"));
    EXPECT_EQ(stored_length(deleted), std::nullopt);

    // Both updates change lossless_restatement. The stored length shows which text was embedded:
    // "newer" has length 5.
    const Object older{{"lossless_restatement", Value("older text, longer")}};
    const Object newer{{"lossless_restatement", Value("newer")}};
    // The newer update lands inside the older one's embed, and the older update still reports
    // true.
    client->during = [&] { native_writes().update_memory("a", kept, newer); };
    EXPECT_TRUE(native_writes().update_memory("a", kept, older));
    EXPECT_EQ(stored_length(kept), 5.0);  // the newer text's vector, not the older's

    // A vector store on a root where no memory store keeps the agent's list writes as asked.
    EXPECT_TRUE(store.add_memory_vector("b", "m", "text"));
}

// With CommitWhen::staged, commit_or_none commits only when the staged test says true. Otherwise
// it gives null without committing.
TEST(RecallbankHistoryRule, NothingStagedMakesNoCommit) {
    for (bool staged : {false, true}) {
        tv::fakes::RecordingHistory history;
        history.staged = [staged] { return staged; };
        history.commit_result = [] { return Value("c1"); };
        Value id = tv::memory::commit_or_none(history, "m", tv::memory::CommitWhen::staged,
                                              tv::layers::CommitAnswer::as_given);
        EXPECT_EQ(history.commits.size(), staged ? 1u : 0u);
        EXPECT_EQ(id, staged ? Value("c1") : Value());
    }
}

// A caller's own _log_activity is handed mutation_fields; our log file must hold the same record.
TEST(RecallbankActivityRule, OurLogHoldsTheMutationFields) {
    // The activity log over a fresh bank: two single records, then two from log_all.
    TempRoot tmp;
    Recallbank bank{tmp / "root"};
    tv::memory::BankActivity activity{bank};
    struct Case {
        const char *action, *resource_type, *resource_id, *actor_type;
    };
    const Case cases[] = {{"create", "memory", "m1", "agent"}, {"delete", "document", "d1", "user"}};
    for (const Case &c : cases) activity.log("a", c.action, c.resource_type, c.resource_id, c.actor_type);
    activity.log_all("a", "create", "memory", {"m2", "m3"}, "agent");
    std::vector<tv::memory::MutationFields> expected;
    for (const Case &c : cases)
        expected.push_back(tv::memory::mutation_fields("a", c.action, c.resource_type, c.resource_id, c.actor_type));
    for (const char *id : {"m2", "m3"})
        expected.push_back(tv::memory::mutation_fields("a", "create", "memory", id, "agent"));

    std::vector<Value> logged;
    // Records come back in the order they were logged, so they pair with `expected` by index.
    bank.visit_listed("a", "logs", "log_type", std::nullopt, [&](const Value &r) { logged.push_back(r); });
    ASSERT_EQ(logged.size(), expected.size());
    for (size_t i = 0; i < logged.size(); ++i) {
        const tv::memory::MutationFields &f = expected[i];
        // mutation_fields sets log_type to "mutation" and actor_id to the agent, even for the
        // "user" actor.
        EXPECT_EQ(f.log_type, std::string("mutation"));
        EXPECT_EQ(f.actor_id, "a");
        const std::pair<const char *, std::string> fields[] = {
            {"agent_id", f.agent_id},       {"log_type", f.log_type},       {"action", f.action},
            {"resource_type", f.resource_type}, {"resource_id", f.resource_id}, {"actor_type", f.actor_type},
            {"actor_id", f.actor_id}};
        for (const auto &[key, text] : fields) EXPECT_EQ(*logged[i].get(key), Value(text)) << i << " " << key;
    }
}
