// CodingContextStore: the JSON store of the code-context family.
//
// One object works under one coding cache root:
//   config.json              the coding configuration
//   chunks.json              the chunk registry (hash_id -> chunk record)
//   index/global_index.json  the global symbol index (symbol -> [paths])
//   agents/<folder>/         file_contexts.json, coding_sessions.json, settings.json
// Every operation holds the root's lock (core/store/root_lock.hpp) across its
// whole load-change-save, so threads, objects and processes sharing one root
// never lose each other's updates. Files are written whole through a
// temporary file and a rename, below the root without following links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "core/sink.hpp"
#include "core/store/path_lock.hpp"
#include "core/value.hpp"

namespace tv::coding {

// Days after which cleanup_stale_contexts drops a record when neither its
// argument nor the configuration says otherwise.
inline constexpr int64_t STALE_DAYS_THRESHOLD = 30;

// (hash_id, record) pairs for the chunk registry, the records lent by the caller.
using ChunkRefs = std::vector<std::pair<std::string, const Value *>>;

// What storing a file's records derives from the records alone: the text of
// their code flow and the symbols its index holds (none when it holds no index).
struct FileFlow {
    std::string skeleton;
    std::optional<std::vector<std::string>> symbols;
};

class CodingContextStore {
public:
    // Makes root_path absolute (not resolved), creates the root with "agents",
    // "index" and an empty "chunks.json" when missing, reads or writes
    // "config.json" and loads the global symbol index. `sink` receives the
    // store's log lines (logger "tarvoline_mcp.brisol_coding.sourcevault").
    explicit CodingContextStore(const std::string &root_path = "./.brisol_coding", Sink *sink = nullptr);
    ~CodingContextStore();
    CodingContextStore(const CodingContextStore &) = delete;
    CodingContextStore &operator=(const CodingContextStore &) = delete;

    // --- layout and configuration ---
    const std::string &root_path() const;
    const std::string &agents_path() const;
    const std::string &index_path() const;
    const std::string &chunks_path() const;
    const std::string &config_path() const;
    const std::string &global_index_path() const;
    Value config() const;  // as read or made at construction
    void set_config(Value config);  // replaces it in memory (the file is left as it is)
    // The constructor's steps: the root's folders and empty registry; reading
    // "config.json", or making and writing a new configuration.
    void ensure_dirs();
    void load_config();
    void save_config();

    // The root's re-entrant lock: every operation holds it across its whole
    // load-change-save; a caller may hold it to group several operations.
    std::shared_ptr<store::PathLock> lock() const;

    // --- agent files ---
    // The agent's folder (agents_path joined with the agent folder name); creates nothing.
    std::string agent_path(const std::string &agent_id) const;
    // Creates the agent's folder and its missing default files.
    void ensure_agent(const std::string &agent_id);
    // The agent list of `data_type` ("file_contexts", "coding_sessions" or
    // "settings"; anything else is a ValueError). Always an Array: a missing
    // file or a file holding null gives an empty one.
    Value load_agent_data(const std::string &agent_id, const std::string &data_type);
    // The agent list of `data_type` as load_agent_data reads it, handed to
    // `read` in place (no copy) under the store's lock, with its file's path
    // and identity as read (kind Missing when the list is not the file's
    // settled content), for readers that keep what they derive from it.
    struct ListView {
        const std::string &path;
        const Value &list;
        const files::Stat &identity;
    };
    void read_agent_data(const std::string &agent_id, const std::string &data_type,
                         const std::function<void(const ListView &)> &read);
    // Replaces the agent list of `data_type` with `data` (an Array).
    void save_agent_data(const std::string &agent_id, const std::string &data_type, Value data);

    // --- chunk registry and global symbol index ---
    // Either file, when missing or unreadable (store/unreadable.hpp), reads
    // as empty; an unreadable one is moved aside before it is replaced.
    Value load_chunks();                     // the whole registry (an Object)
    void save_chunks(Value chunks);          // an Object
    Value get_cached_chunk(const std::string &hash_id);  // the entry, or null
    void cache_chunk(const Value &chunk_data);
    // Enters every (hash_id -> record) not yet in the registry, `vector`
    // dropped and the first of equal hashes kept, with ONE load and ONE save
    // (no save when nothing is new); returns how many were new.
    size_t cache_chunks(const ChunkRefs &entries);

    Value global_index() const;              // a copy of the in-memory index (Object)
    void set_global_index(const Value &index);  // replaces it (Object of symbol -> [path])
    Value load_global_index();               // the index file as on disk (Object)
    void save_global_index();
    void update_global_index(const std::string &file_path, const std::vector<std::string> &symbols);
    void remove_from_global_index(const std::string &file_path, bool save = true);

    // --- file contexts ---
    // Takes the records (an Array): the stored record holds them.
    Value store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks,
                            const std::string &language = "auto", const std::string &session_id = "");
    // The flow that storing the records makes (`file_path` as given to the
    // store call), for a caller that makes it early; then the store call
    // with it, for the same records.
    static FileFlow file_flow(const Value &chunks, const std::string &file_path);
    Value store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks, FileFlow flow,
                            const std::string &language, const std::string &session_id);
    Value retrieve_file_context(const std::string &agent_id, const std::string &file_path);
    // store_file_chunks with the record's content hash given, for content
    // that is not what the file at `file_path` holds now: a text stored
    // under a path, or the file as read when its records were made.
    Value store_chunks_with_hash(const std::string &agent_id, const std::string &file_path, Value chunks,
                                 const std::string &language, const std::string &session_id,
                                 const std::string &content_hash, std::optional<FileFlow> flow = std::nullopt);

    // --- file contexts from text (virtual files) ---
    // Stores `content` as an ordinary file context record of one text chunk
    // (carrying the keywords and summary); the path is a record key only, the
    // disk is never read there. {"context_id", "file_path", "message"}.
    Value store_file_context(const std::string &agent_id, const std::string &file_path, const std::string &content,
                             const std::string &language, const std::string &session_id, const Value &keywords,
                             const std::string &content_summary, double tokens_per_char);
    // Removes the records whose id is exactly `context_id`.
    // {"context_id", "deleted_count", "hash_ids"}.
    Value delete_context(const std::string &agent_id, const std::string &context_id);
    // The agent's summary: record and session counts, chunks, tokens, languages.
    Value get_stats(const std::string &agent_id);

    // --- listing, deletion, coding sessions, agents ---
    // limit and offset are integers of any size.
    Value list_code_mems(const std::string &agent_id, const Value &limit = Value(50), const Value &offset = Value(0));
    bool delete_code_mem(const std::string &agent_id, const std::string &file_path);
    void record_session_activity(const std::string &agent_id, const std::string &session_id,
                                 const std::string &action, const std::string &file_path,
                                 const Value &tokens = Value(0));
    std::vector<std::string> list_agents();
    bool delete_agent_data(const std::string &agent_id);

    // --- code lookups ---
    Value find_symbol_references(const std::string &agent_id, const std::string &symbol);
    Value get_file_imports(const std::string &agent_id, const std::string &file_path);
    // The import records of one stored file context record, as get_file_imports gives them.
    static Value record_imports(const Value &record);
    Value find_importers(const std::string &agent_id, const std::string &module_name);

    // --- reports ---
    Value get_token_savings_report(const std::string &agent_id);
    Value get_usage_report(const std::string &agent_id);
    Value get_detailed_cache_stats(const std::string &agent_id);

    // --- invalidation ---
    Value invalidate_with_vectors(const std::string &agent_id, const std::string &file_path);
    Value invalidate_stale(const std::string &agent_id);
    Value cleanup_stale_contexts(const std::string &agent_id, std::optional<int64_t> days_threshold = std::nullopt);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv::coding
