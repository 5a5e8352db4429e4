// Recallbank: the JSON store of the agent-memory family.
//
// One object works under one memory data root:
//   config.json            the store configuration (written once, when missing)
//   index/                 made at construction, used by nothing
//   agents/<folder>/       memories.json, documents.json, checkpoints.json,
//                          logs.json (the newest 1000) and settings.json
// Every change holds the root's lock across its whole load-change-save, so
// threads and store objects on one root never lose each other's updates;
// files are written whole through a temporary file and a rename.
//
// The writes that go on to the object store history, the memory vectors and
// the activity log are in memory/recallbank_writes.hpp; the vector and hybrid
// searches with their keyword fallback in memory/recallbank_search.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/store/root.hpp"
#include "core/store/path_lock.hpp"
#include "core/value.hpp"

namespace tv::memory {

// The memory kinds that checkpoints and statistics count, in their order.
inline constexpr const char *kMemoryKinds[] = {"episodic", "semantic", "procedural", "working"};
// The activity log keeps this many of the newest records.
inline constexpr size_t kMaxLogs = 1000;
// What the store answers with while vectors are off.
inline constexpr const char *kVectorsOff = "Vectors not enabled";

using StopWords = std::unordered_set<std::string>;
// The keyword search's default stop words.
const StopWords &default_stopwords();

// Paging of a listing: records [offset, offset + limit) with the host's slice
// rules, for integers of any size.
struct Page {
    Value offset = 0;
    Value limit = 50;
};

struct ImportResult {
    int64_t imported = 0;
    int64_t skipped = 0;  // records whose known keys have the wrong type

    // As the store reports it: {"status": "success", "imported", "skipped"}.
    Value answer() const;
};

// Whether an import under `merge_mode` replaces the agent's memories
// ("replace"); any other mode appends to them.
bool import_replaces(std::string_view merge_mode);

// The ids of the memories that a memory store on `root` keeps for the agent
// in its file (a number id as its JSON text, as the vector store keys it);
// nullopt when the root holds no readable memory list for the
// agent (no memory store works there, or it is not ours). Call with the
// root's lock held.
std::optional<std::unordered_set<std::string>> memory_ids_on(const store::Root &root, const std::string &agent_id);
// Whether a vector of `text` stands for memory `memory_id` of the agent: the
// memory store on `root` keeps that memory with that text (memory_text), or
// the root holds no readable memory list for the agent. Call with the root's
// lock held.
bool memory_reads_as(const store::Root &root, const std::string &agent_id, const std::string &memory_id,
                     std::string_view text);
// memory_reads_as for several (memory id, text embedded) pairs at once, in order.
std::vector<bool> memories_read_as(const store::Root &root, const std::string &agent_id,
                                   const std::vector<std::pair<std::string, std::string>> &embedded);

// The agent list primitives of a caller's own store (a subclass that keeps its
// lists its own way): when set, every operation reads and writes the lists
// through them instead of the files.
class ListAccess {
public:
    virtual ~ListAccess() = default;
    // The list (or null) the caller's store holds for the agent and data type.
    virtual Value load(const std::string &agent_id, const std::string &data_type) = 0;
    virtual void save(const std::string &agent_id, const std::string &data_type, const Value &data) = 0;
    // Whether these primitives stand for the list an operation is about to
    // take (its save goes where its load came from): a caller may put its
    // own steps in place or take them out between two calls.
    virtual bool in_use() { return true; }
};

class Recallbank {
public:
    // Makes root_path absolute (not resolved), creates the root with "agents"
    // and "index", and reads "config.json" (or writes a new one).
    explicit Recallbank(const std::string &root_path = "./.brisol_data");
    ~Recallbank();
    Recallbank(const Recallbank &) = delete;
    Recallbank &operator=(const Recallbank &) = delete;

    // --- frame ---
    const std::string &root_path() const;
    const std::string &agents_path() const;
    const std::string &index_path() const;
    const std::string &config_path() const;
    Value config() const;
    void set_config(Value config);
    // The root's lock, held across each load-change-save; a caller may hold
    // it to group several operations.
    std::shared_ptr<store::PathLock> lock() const;
    void ensure_dirs();
    void load_config();
    void save_config();

    // The agent's folder; an empty identifier (which would name the "agents"
    // folder itself) is a ValueError. Creates nothing.
    std::string agent_path(const std::string &agent_id) const;
    // Creates the agent's folder and each missing default file.
    void ensure_agent(const std::string &agent_id);
    // The parsed list file "<data_type>.json" of the agent: a list, or null
    // when the file holds null; anything else is a TypeError.
    Value load_agent_data(const std::string &agent_id, const std::string &data_type);
    void save_agent_data(const std::string &agent_id, const std::string &data_type, Value data);
    // Routes every other operation's list reads and writes through `access`;
    // load_agent_data and save_agent_data stay the files' own.
    void set_list_access(std::shared_ptr<ListAccess> access);

    // --- records of any list (memories, documents, checkpoints, logs) ---
    // Appends one record.
    void append(const std::string &agent_id, const std::string &data_type, Value record);
    // Appends the records, in order, with one write.
    void append_all(const std::string &agent_id, const std::string &data_type, Array records);
    // Whether the list reads as a list, so that a change to it would not fail on its content.
    bool list_reads(const std::string &agent_id, const std::string &data_type);
    // The first record whose id equals `id` or begins with it; null when none.
    Value find(const std::string &agent_id, const std::string &data_type, const std::string &id);
    // Removes the first record whose id equals `id`; false (nothing written) when none.
    bool remove(const std::string &agent_id, const std::string &data_type, const std::string &id);
    // Removes every record whose id is one of `ids` with one write (none when
    // nothing matches); how many went.
    size_t remove_all(const std::string &agent_id, const std::string &data_type,
                      const std::unordered_set<std::string> &ids);
    // Records whose `key` equals `filter` (all when it is empty), newest
    // `created_at` first (stable; a missing one last), then paged.
    Value list_newest(const std::string &agent_id, const std::string &data_type, const char *key,
                      const std::optional<std::string> &filter, Page page);
    // The same records, all of them, shown to `visit` in place of a copy
    // while the root's lock is held (so `visit` must not call the store).
    using NewestVisitor = std::function<void(const std::vector<const Value *> &)>;
    void visit_newest(const std::string &agent_id, const std::string &data_type, const char *key,
                      const std::optional<std::string> &filter, const NewestVisitor &visit);
    // The same records in stored order (the order they were written), each
    // shown to `visit` in place: one pass, no sort. A time stamp the host
    // could not order fails as in list_newest, after the visits.
    using RecordVisitor = std::function<void(const Value &)>;
    void visit_listed(const std::string &agent_id, const std::string &data_type, const char *key,
                      const std::optional<std::string> &filter, const RecordVisitor &visit);
    int64_t count(const std::string &agent_id, const std::string &data_type, const char *key,
                  const std::optional<std::string> &filter);
    // count() for each of `filters`, in their order, from one read of the list.
    std::vector<int64_t> count_each(const std::string &agent_id, const std::string &data_type, const char *key,
                                    const std::vector<std::string> &filters);

    // --- memories ---
    // Sets the keys of `updates` (but `id`) and a fresh `updated_at` on the
    // memory whose id equals `memory_id`; returns the changed record, or null.
    Value update_memory(const std::string &agent_id, const std::string &memory_id, const Object &updates);
    // The number of the agent's memories of each kind of kMemoryKinds, in one read.
    std::vector<int64_t> memory_counts(const std::string &agent_id);
    // Copies of the best matching memories with score, matched_words and total_query_words.
    Value search_memory(const std::string &agent_id, const std::string &query, int64_t top_k,
                        const std::optional<std::string> &memory_type, const StopWords &stopwords);
    // The agent's memories of `memory_type` (all when it is empty or absent).
    Value memories_of_type(const std::string &agent_id, const std::optional<std::string> &memory_type);

    // --- activity log ---
    // Appends a record and keeps the newest kMaxLogs.
    void append_log(const std::string &agent_id, Value record);
    // Appends the records, in order, with one write, and keeps the newest kMaxLogs.
    void append_logs(const std::string &agent_id, Array records);

    // --- agents, export and import ---
    std::vector<std::string> list_agents();
    bool delete_agent(const std::string &agent_id);
    // {"agent_id", "memories": {"total", then one count per kMemoryKinds},
    // "documents", "checkpoints", "logs", "dag_history"}: the lists are
    // counted first, then `history_entries` gives the number of the agent's
    // object store history entries.
    Value agent_stats(const std::string &agent_id, const std::function<int64_t()> &history_entries);
    // {"version", "agent_id", "exported_at", "memories", "documents", "checkpoints"}.
    Value export_memories(const std::string &agent_id);
    // Checks every record first, then saves once: records with a known key of
    // the wrong type are skipped; "replace" empties the memories first (the
    // documents stay). A non-record element is a TypeError, nothing saved.
    ImportResult import_memories(const std::string &agent_id, const Array &memories, bool replace);
    // import_memories under the caller's merge mode (import_replaces), as the store reports it.
    Value import_answer(const std::string &agent_id, const Array &memories, std::string_view merge_mode);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The vector statistics while vectors are off: {"error": kVectorsOff}.
Value vectors_off_stats();

// An agent id names a folder of its own: the empty one is a ValueError.
void check_agent_id(const std::string &agent_id);

// The text a memory stands for: its restatement when that is a non-empty
// text, else its content (the empty text when neither is a text).
std::string memory_text(const Value &memory);

// Record builders, with fresh identifiers and time stamps.
Value memory_record(const std::string &id, const std::string &agent_id, const std::string &content,
                    const std::string &memory_type, const std::optional<std::string> &restatement,
                    Value keywords, Value persons, Value entities, const std::optional<std::string> &topic,
                    double importance, Value metadata);
Value document_record(const std::string &agent_id, const std::string &filename, const std::string &content,
                      const std::string &folder, const std::string &content_type, const std::string &description,
                      Value tags, Value metadata);
Value checkpoint_record(const std::string &agent_id, const std::string &name, const std::string &checkpoint_type,
                        const std::string &description, Value commit_hash, const std::vector<int64_t> &counts,
                        Value metadata);
Value log_record(const std::string &agent_id, const std::string &log_type, const std::string &action,
                 const std::string &resource_type, const std::string &resource_id, const std::string &actor_type,
                 const std::string &actor_id, Value details);

}  // namespace tv::memory
