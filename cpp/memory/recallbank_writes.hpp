// The memory store's write sequences: each change to an agent's lists with
// what follows it in the object store history, the memory vectors and the
// activity log, and what is kept and reported when one of those fails.
//
// The collaborators are small interfaces: our own object store and vector
// store are called natively, anything else a caller puts in place through
// the binding's adapters.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/sink.hpp"
#include "core/value.hpp"
#include "layers/object_store_history.hpp"
#include "memory/embedbank.hpp"
#include "memory/recallbank.hpp"

namespace tv::memory {

class LocalEmbedbank;

// How the store commits: a checkpoint only while entries are staged, the
// caller's commit_state at once (what the history then answers is its own).
enum class CommitWhen { staged, always };

// The store's commit rule, run inside the agent's step: the new commit's id,
// or null when none was made. A refusal of the history (ValueError) while
// testing what is staged or committing counts as no commit; any other error
// passes on.
Value commit_or_none(layers::AgentHistory &history, const std::string &message, CommitWhen when,
                     layers::CommitAnswer answer);

// The statistics count the agent's commits up to this many.
inline constexpr int64_t kStatsHistoryLimit = 100;

// What the writes need of the memory vector store.
class MemoryVectors {
public:
    virtual ~MemoryVectors() = default;
    virtual void add(const std::string &agent_id, const std::string &memory_id, const std::string &text) = 0;
    virtual void remove(const std::string &agent_id, const std::string &memory_id) = 0;

    // The vectors of several new memories of one agent: each add() as the
    // store's add() would take it, what was taken stored by finish() at the
    // latest.
    class Batch {
    public:
        virtual ~Batch() = default;
        virtual void add(const std::string &memory_id, const std::string &text) = 0;
        virtual void finish() {}
    };
    // By default each vector is added at once; our own store embeds each at
    // once and writes them all in finish().
    virtual std::unique_ptr<Batch> batch(const std::string &agent_id);
};

// The fields of a write's activity record, in log_record's order: a
// "mutation" with the agent itself as actor id.
struct MutationFields {
    std::string agent_id;
    const char *log_type, *action, *resource_type;
    std::string resource_id;
    const char *actor_type;
    std::string actor_id;
};
MutationFields mutation_fields(const std::string &agent_id, const char *action, const char *resource_type,
                               const std::string &resource_id, const char *actor_type);

// Where a write's activity record goes.
class MemoryActivity {
public:
    virtual ~MemoryActivity() = default;
    // One "mutation" record, by the agent itself as actor id.
    virtual void log(const std::string &agent_id, const char *action, const char *resource_type,
                     const std::string &resource_id, const char *actor_type) = 0;
    // One such record for each of `resource_ids`, in order; by default one log() each.
    virtual void log_all(const std::string &agent_id, const char *action, const char *resource_type,
                         const std::vector<std::string> &resource_ids, const char *actor_type);
    // Whether a record for the agent would be written now (false: log() would
    // fail on what it finds). By default true.
    virtual bool ready(const std::string &agent_id);
};

// Our own memory vector store, called natively.
class NativeMemoryVectors final : public MemoryVectors {
public:
    explicit NativeMemoryVectors(LocalEmbedbank &bank) : bank_(bank) {}
    void add(const std::string &agent_id, const std::string &memory_id, const std::string &text) override;
    void remove(const std::string &agent_id, const std::string &memory_id) override;
    std::unique_ptr<Batch> batch(const std::string &agent_id) override;

private:
    LocalEmbedbank &bank_;
};

// The store's own activity log file.
class BankActivity final : public MemoryActivity {
public:
    explicit BankActivity(Recallbank &bank) : bank_(bank) {}
    void log(const std::string &agent_id, const char *action, const char *resource_type,
             const std::string &resource_id, const char *actor_type) override;
    // With one write.
    void log_all(const std::string &agent_id, const char *action, const char *resource_type,
                 const std::vector<std::string> &resource_ids, const char *actor_type) override;
    // Whether the log file reads as a list.
    bool ready(const std::string &agent_id) override;

private:
    Recallbank &bank_;
};

// The fields of a new memory, as a caller gives them (null: not given).
struct NewMemory {
    std::string content;
    std::string memory_type = "episodic";
    std::optional<std::string> restatement;
    Value keywords, persons, entities;
    std::optional<std::string> topic;
    double importance = kDefaultImportance;
    Value metadata;
};

// The fields of a new document.
struct NewDocument {
    std::string filename, content;
    std::string folder = "knowledge", content_type = "markdown", description{};
    Value tags{}, metadata{};  // null: not given
};

// The write sequences over one store. `history` and `vectors` bind their
// store on first need (so a write that fails before never reaches them);
// `vectors` gives null while vectors are off or none can be had. Their
// errors reach the caller. Lines go to the sink's standard error.
struct RecallbankWrites {
    Recallbank &bank;
    std::function<layers::AgentHistory &()> history;
    std::function<MemoryVectors *()> vectors;
    MemoryActivity &activity;
    Sink &sink;

    // The record first, then its history entry (a failure there ends the
    // call with the record kept), its vector (a failure reported and passed
    // over) and its activity record. The new memory's id.
    std::string add_memory(const std::string &agent_id, const NewMemory &memory);
    // add_memory for each memory in turn, with one write of each file: the
    // same records, history entries (staged one at a time, in order),
    // vectors and activity records, and their ids in order. A failure leaves
    // what add_memory one at a time would have left when it stopped there,
    // and reaches the caller.
    std::vector<std::string> add_memories(const std::string &agent_id, const std::vector<NewMemory> &memories);
    // Sets `updates` on the memory; one whose text changed gets a vector of
    // its new text. False when the agent has no such memory.
    bool update_memory(const std::string &agent_id, const std::string &memory_id, const Object &updates);
    // Removes the record; a memory's vector goes with it (a failure reported
    // and passed over). Memories and documents leave an activity record,
    // checkpoints and logs none. False when there is no such record.
    bool remove(const std::string &agent_id, const std::string &data_type, const std::string &id);
    // The new document's id.
    std::string add_document(const std::string &agent_id, const NewDocument &document);
    // Commits what the history holds staged for the agent (a refusal gives no
    // commit id) and records the checkpoint with the memory counts. Its id.
    std::string create_checkpoint(const std::string &agent_id, const std::string &name,
                                  const std::string &checkpoint_type, const std::string &description,
                                  const Value &metadata);
    // Commits at once, staged or not: the commit id (text), or null when the
    // history made none or refused. An answer of another kind is a TypeError.
    Value commit_state(const std::string &agent_id, const std::string &message);
    // The store's agent statistics, with the number of records the agent's
    // log gives up to kStatsHistoryLimit as its history.
    Value agent_stats(const std::string &agent_id);

private:
    void embed(const std::string &agent_id, const std::string &memory_id, const std::string &text);
};

}  // namespace tv::memory
