// The memory store's write sequences over its history, vectors and activity log.
#include <exception>
#include <span>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "layers/object_store_history.hpp"
#include "memory/recallbank/impl.hpp"
#include "memory/recallbank/reported.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::memory {

namespace {

// A history entry names the memory it stands for, before the caller's own metadata.
Value staged_metadata(const std::string &memory_id, const Value &metadata) {
    // The entry_id key goes in first, so it leads the metadata; metadata that is not an object,
    // such as null when none was given, adds nothing beyond it.
    Object out;
    out.set("entry_id", memory_id);
    if (metadata.is_object())
        for (const auto &[key, value] : metadata.as_object()) out.set(key, value);
    return Value(std::move(out));
}

// The entry staged for the agent's next commit, as one step of the agent.
void stage(layers::AgentHistory &history, const std::string &agent_id, const layers::StagedEntry &entry) {
    // The add runs inside layers::in_step for this agent, the same wrapper the commits and the
    // statistics use for the history.
    layers::in_step(history, agent_id, [&] { history.add(entry); });
}

// A new memory as the writes hand it on: its record, its text and its history entry.
struct Prepared {
    std::string id;
    Value record;
    std::string text;
    layers::StagedEntry entry;
};

Prepared prepared(const std::string &agent_id, const NewMemory &memory) {
    Prepared p;
    // A fresh id for each memory; the same id names the record, the history entry's entry_id, the
    // vector and the activity record.
    p.id = ids::uuid4();
    p.record = memory_record(p.id, agent_id, memory.content, memory.memory_type, memory.restatement, memory.keywords,
                             memory.persons, memory.entities, memory.topic, memory.importance, memory.metadata);
    // The text is derived from the finished record, so the history entry and the vector carry the
    // same text the record does.
    p.text = memory_text(p.record);
    p.entry.content = p.text;
    p.entry.memory_type = memory.memory_type;
    p.entry.importance = Value(memory.importance);
    p.entry.keywords = memory.keywords;  // null (not given) is handed on as None
    p.entry.persons = memory.persons;
    p.entry.metadata = staged_metadata(p.id, memory.metadata);
    return p;
}

// Each vector added at once, through the store's add().
class AddedAtOnce final : public MemoryVectors::Batch {
public:
    // Batch::finish keeps its default and does nothing, since each vector was already handed to
    // the store by add().
    AddedAtOnce(MemoryVectors &store, std::string agent_id) : store_(store), agent_id_(std::move(agent_id)) {}
    void add(const std::string &memory_id, const std::string &text) override {
        store_.add(agent_id_, memory_id, text);
    }

private:
    MemoryVectors &store_;
    std::string agent_id_;
};

// Adds a run of memories with one write of each file. The records are saved
// first; each is then staged and given its vector in turn, as single adds
// would. A failure there ends the run at that memory, as it ends a single
// add: the records after it come out again, the vectors and activity records
// of those before it are written, and the failure goes on to the caller.
void add_run(RecallbankWrites &writes, const std::string &agent_id, std::span<Prepared> run) {
    // The records are moved out of the run here, so from now on only each Prepared's id, text and
    // entry are read.
    Array records;
    records.reserve(run.size());
    for (Prepared &p : run) records.push_back(std::move(p.record));
    writes.bank.append_all(agent_id, kMemories, std::move(records));

    std::unique_ptr<MemoryVectors::Batch> vectors;
    size_t done = 0;  // memories staged and given their vector
    std::exception_ptr failure;
    try {
        for (; done < run.size(); ++done) {
            const Prepared &p = run[done];
            stage(writes.history(), agent_id, p.entry);
            // The vector store is bound only after the first entry is staged, so, as in
            // add_memory, a staging failure on the first memory never reaches the binding. An
            // error from the binding itself ends the run at memory 0.
            if (done == 0)
                if (MemoryVectors *store = writes.vectors()) vectors = store->batch(agent_id);
            // No vector store, or an empty text, skips the vector but still counts the memory as
            // done, as embed does.
            if (!vectors || p.text.empty()) continue;
            reported(writes.sink, "Failed to generate vector for " + p.id + ": ",
                     [&] { vectors->add(p.id, p.text); });
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Example: a run of 5 that fails while staging memory 2 stops with done = 2; records 3 and 4
    // are removed, and record 2 stays, as a single add keeps its record when its history entry
    // fails. A failure on the last memory leaves nothing to remove.
    if (failure && done + 1 < run.size()) {
        std::unordered_set<std::string> unreached;
        for (size_t i = done + 1; i < run.size(); ++i) unreached.insert(run[i].id);
        writes.bank.remove_all(agent_id, kMemories, unreached);
    }
    // finish runs after a failure too, so the vectors taken for the memories before the failing
    // one are still stored.
    if (vectors) vectors->finish();
    std::vector<std::string> finished;
    // Only indices below done get activity records; the failing memory stops short of its record,
    // as add_memory would. Without a failure done equals the run's size, so every memory is
    // logged.
    for (size_t i = 0; i < done; ++i) finished.push_back(run[i].id);
    if (!finished.empty()) writes.activity.log_all(agent_id, "create", "memory", finished, "agent");
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::unique_ptr<MemoryVectors::Batch> MemoryVectors::batch(const std::string &agent_id) {
    return std::make_unique<AddedAtOnce>(*this, agent_id);
}

void MemoryActivity::log_all(const std::string &agent_id, const char *action, const char *resource_type,
                             const std::vector<std::string> &resource_ids, const char *actor_type) {
    // One log() per id, in order; if one throws, the records for the ids before it are already
    // written.
    for (const std::string &id : resource_ids) log(agent_id, action, resource_type, id, actor_type);
}

// With this default, add_memories hands the whole batch to add_run as a single run.
bool MemoryActivity::ready(const std::string &) { return true; }

void RecallbankWrites::embed(const std::string &agent_id, const std::string &memory_id, const std::string &text) {
    MemoryVectors *store = vectors();
    // Empty text gets no vector. Errors from binding the store in vectors() reach the caller,
    // while errors from the add itself go through reported.
    if (!store || text.empty()) return;
    reported(sink, "Failed to generate vector for " + memory_id + ": ",
             [&] { store->add(agent_id, memory_id, text); });
}

std::string RecallbankWrites::add_memory(const std::string &agent_id, const NewMemory &memory) {
    // The agent id is checked before the memory is prepared, so a bad id writes nothing.
    check_agent_id(agent_id);
    Prepared added = prepared(agent_id, memory);
    bank.append(agent_id, kMemories, std::move(added.record));
    stage(history(), agent_id, added.entry);
    embed(agent_id, added.id, added.text);
    activity.log(agent_id, "create", "memory", added.id, "agent");
    return added.id;
}

std::vector<std::string> RecallbankWrites::add_memories(const std::string &agent_id,
                                                       const std::vector<NewMemory> &memories) {
    std::vector<std::string> ids;
    // Empty input returns at once, without checking the agent id.
    if (memories.empty()) return ids;
    check_agent_id(agent_id);
    std::vector<Prepared> batch;
    batch.reserve(memories.size());
    // Every memory is prepared before any write, so all ids exist up front, and a throw while
    // preparing leaves the store untouched.
    for (const NewMemory &memory : memories) batch.push_back(prepared(agent_id, memory));
    // One run, unless the activity log would refuse a record: a single add
    // stops at its log entry with the record, the entry and the vector done,
    // so such a run holds that one memory.
    for (auto first = batch.begin(); first != batch.end();) {
        // ready() is asked again before each run. Example: when it answers false for 3 memories,
        // three runs of one memory are made; if the first run's log write throws, that memory's
        // record, entry and vector are done, and the two after it are never written.
        auto last = activity.ready(agent_id) ? batch.end() : first + 1;
        add_run(*this, agent_id, std::span<Prepared>(first, last));
        first = last;
    }
    ids.reserve(batch.size());
    // These ids are returned only when every run finished; a failure leaves through the exception
    // instead.
    for (Prepared &p : batch) ids.push_back(std::move(p.id));
    return ids;
}

bool RecallbankWrites::update_memory(const std::string &agent_id, const std::string &memory_id,
                                     const Object &updates) {
    Value changed = bank.update_memory(agent_id, memory_id, updates);
    // The bank's update gives null when the agent has no memory with this id; then nothing is
    // embedded or logged.
    if (changed.is_null()) return false;
    // Only the keys that feed memory_text trigger a new vector, and its text is built from the
    // updated record, not from `updates`.
    if (updates.contains("content") || updates.contains("lossless_restatement"))
        embed(agent_id, memory_id, memory_text(changed));
    activity.log(agent_id, "update", "memory", memory_id, "agent");
    return true;
}

bool RecallbankWrites::remove(const std::string &agent_id, const std::string &data_type, const std::string &id) {
    if (!bank.remove(agent_id, data_type, id)) return false;
    if (data_type == kMemories) {
        // The vector is removed only while a vector store can be had; an error from binding it
        // reaches the caller after the record is already gone.
        if (MemoryVectors *store = vectors())
            reported(sink, "Failed to delete vector for " + id + ": ", [&] { store->remove(agent_id, id); });
        activity.log(agent_id, "delete", "memory", id, "agent");
    } else if (data_type == kDocuments) {
        // Documents are logged with actor type "user", memories with "agent"; other data types
        // leave no activity record.
        activity.log(agent_id, "delete", "document", id, "user");
    }
    return true;
}

std::string RecallbankWrites::add_document(const std::string &agent_id, const NewDocument &document) {
    check_agent_id(agent_id);
    Value record = document_record(agent_id, document.filename, document.content, document.folder,
                                   document.content_type, document.description, document.tags, document.metadata);
    // The id is read from the record document_record built. Documents get neither a history entry
    // nor a vector.
    std::string id = record.get("id")->as_string();
    bank.append(agent_id, kDocuments, std::move(record));
    activity.log(agent_id, "create", "document", id, "user");
    return id;
}

std::string RecallbankWrites::create_checkpoint(const std::string &agent_id, const std::string &name,
                                                const std::string &checkpoint_type, const std::string &description,
                                                const Value &metadata) {
    check_agent_id(agent_id);
    // The counts are read before the commit and stored with the checkpoint as they stood then.
    std::vector<int64_t> counts = bank.memory_counts(agent_id);
    layers::AgentHistory &dag = history();
    Value commit = layers::in_step(dag, agent_id, [&] {
        // With nothing staged, or when the history refuses, commit is null and the checkpoint
        // record is still written.
        return commit_or_none(dag, "Checkpoint: " + name, CommitWhen::staged, layers::CommitAnswer::as_given);
    });
    Value record = checkpoint_record(agent_id, name, checkpoint_type, description, std::move(commit), counts,
                                     metadata);
    std::string id = record.get("id")->as_string();
    bank.append(agent_id, kCheckpoints, std::move(record));
    activity.log(agent_id, "create", "checkpoint", id, "agent");
    return id;
}

Value RecallbankWrites::commit_state(const std::string &agent_id, const std::string &message) {
    layers::AgentHistory &dag = history();
    return layers::in_step(dag, agent_id, [&] {
        return commit_or_none(dag, message, CommitWhen::always, layers::CommitAnswer::text_or_null);
    });
}

Value RecallbankWrites::agent_stats(const std::string &agent_id) {
    // The history is bound inside the callback handed to agent_stats, not before the call.
    return bank.agent_stats(agent_id, [&] {
        layers::AgentHistory &dag = history();
        return layers::in_step(dag, agent_id, [&] { return dag.log_length(Value(kStatsHistoryLimit)); });
    });
}

Value commit_or_none(layers::AgentHistory &history, const std::string &message, CommitWhen when,
                     layers::CommitAnswer answer) {
    try {
        // The staged test sits inside the try, so a ValueError from has_staged also counts as no
        // commit.
        if (when == CommitWhen::staged && !history.has_staged()) return Value();
        return history.commit(message, std::nullopt, answer);
    } catch (const ValueError &) {
        return Value();  // refused: nothing to commit, or a history the store cannot read
    }
}

MutationFields mutation_fields(const std::string &agent_id, const char *action, const char *resource_type,
                               const std::string &resource_id, const char *actor_type) {
    // The agent id doubles as the actor id, and log_type is always "mutation".
    return {agent_id, "mutation", action, resource_type, resource_id, actor_type, agent_id};
}

namespace {

Value mutation_record(const MutationFields &f) {
    return log_record(f.agent_id, f.log_type, f.action, f.resource_type, f.resource_id, f.actor_type, f.actor_id,
                      Value());
}

}  // namespace

void BankActivity::log(const std::string &agent_id, const char *action, const char *resource_type,
                       const std::string &resource_id, const char *actor_type) {
    MutationFields fields = mutation_fields(agent_id, action, resource_type, resource_id, actor_type);
    bank_.append_log(agent_id, mutation_record(fields));
}

void BankActivity::log_all(const std::string &agent_id, const char *action, const char *resource_type,
                           const std::vector<std::string> &resource_ids, const char *actor_type) {
    Array records;
    records.reserve(resource_ids.size());
    for (const std::string &id : resource_ids)
        records.push_back(mutation_record(mutation_fields(agent_id, action, resource_type, id, actor_type)));
    // All records go out in one append_logs call, not one append per id.
    bank_.append_logs(agent_id, std::move(records));
}

// Ready exactly when the bank reads the agent's logs file as a list, which add_memories uses to
// decide its runs.
bool BankActivity::ready(const std::string &agent_id) { return bank_.list_reads(agent_id, kLogs); }

}  // namespace tv::memory
