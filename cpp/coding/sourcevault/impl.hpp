// What every part of the store shares: the layout, the lock, the in-memory
// global symbol index, and the agent-list access that the operations build on.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "coding/sourcevault/global_index.hpp"
#include "coding/sourcevault/store.hpp"
#include "core/files.hpp"
#include "core/sink.hpp"
#include "core/store/doc_cache.hpp"
#include "core/store/json_doc.hpp"
#include "core/store/layout.hpp"
#include "core/store/root.hpp"
#include "core/store/unreadable.hpp"
#include "core/value.hpp"

namespace tv::coding {

namespace vault {
using store::DocCache;
using store::JsonDoc;
using store::Taken;
}  // namespace vault

inline constexpr const char *kLoggerName = "tarvoline_mcp.brisol_coding.sourcevault";
inline constexpr const char *kFileContexts = "file_contexts";
inline constexpr const char *kCodingSessions = "coding_sessions";

// The store's files relative to its root.
inline constexpr const char *kChunksFile = "chunks.json";
inline constexpr const char *kIndexFile = "index/global_index.json";

struct CodingContextStore::Impl {
    explicit Impl(const std::string &root_path);

    store::Root disk;
    store::Layout layout;
    // Absolute paths of the store's own files, as the accessors hand them out.
    std::string chunks, global_index_path;
    Value config;
    Sink *sink = nullptr;

    // The root's lock, shared by every store object and process on the root:
    // held across each operation's whole load-change-save. Shared with the
    // lock objects handed to callers, which may outlive the store.
    std::shared_ptr<store::PathLock> lock_handle;
    store::PathLock &mu;
    // The index file as last read or written here; re-read (call sync_index
    // with `mu` held) when another object or process has changed it.
    vault::GlobalIndex gindex;
    files::Stat gindex_stat;
    void sync_index();
    // A registry or index file found unreadable (store/unreadable.hpp) is
    // moved aside before it is replaced.
    store::UnreadableFiles unreadable;

    // The file of an agent list relative to the root; data types other than
    // the store's own files are refused.
    std::string agent_file(const std::string &agent_id, const std::string &data_type) const;
    void ensure_agent(const std::string &agent_id) const;

    // An agent list as a document (call with `mu` held). A missing file, or
    // one holding null, gives an empty list.
    struct List {
        std::string rel;
        vault::JsonDoc doc;
        files::Stat stat;  // the file as read
    };
    List load_list(const std::string &agent_id, const std::string &data_type);
    // Hands back a list that the operation only read.
    void keep(List list);
    void save(List list);

    // The chunk registry as a document (call with `mu` held).
    List load_registry();
    void save_registry(List registry);
    void save_index();

    // Renames a file found unreadable out of the way, with a log line,
    // before it is replaced.
    void move_aside_if_unreadable(const std::string &rel, const char *what);
    // The index file as on disk (an Object); a missing or unreadable file
    // reads as empty.
    Value read_index_file();
    void log_warning(const std::string &message) const;
};

// hits / (hits + misses) * 100 rounded to 2 decimals; the integer 0 without either.
Value hit_rate(const Value &hits, const Value &misses);

// A record's file_path normalized, or "" when it is empty or null.
std::string normalized_or_empty(const Value &file_path);
// The last component of a record's file_path, or `fallback` when it is empty or null.
Value base_name_or(const Value &file_path, const char *fallback);

// The file freshness hash of what is at `path`: "" when nothing is there, a
// folder, FIFO or device stands there, or it cannot be read.
struct Freshness {
    enum class Kind { Missing, Unreadable, Hashed } kind;
    std::string hash;
};
Freshness file_freshness(const std::string &path);
// "fresh", "stale", "missing" or "unknown" for a record's stored content hash.
const char *freshness_verdict(const Freshness &f, const Value &stored_hash);

}  // namespace tv::coding
