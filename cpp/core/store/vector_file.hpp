// The per-agent vector file: one JSON object per agent that maps a plain
// text id to a vector ("agents/<folder>/vectors.json" below a store root),
// and the engine that every vector store keeps its vectors with.
//
// How a vector store uses it: hold one `VectorFiles` built with the store's
// root, its file name, its logger, its log prefix ("[Sourceembedbank]") and
// what a null file stands for, and call `put`, `erase`, `replace`, `clear`
// and `read` with the agent id.
// The engine takes care of the rest:
// - every call holds the root's lock (store/root_lock.hpp) across its whole
//   load-change-save, so objects and processes on one root lose no update;
// - the parsed map of an agent is kept while the file's size, times, inode
//   and device stay those seen, so a second object or process sees what the
//   first wrote, and a store that only reads parses the file once; the maps
//   kept are bounded for the whole process (store/vector_cache.hpp);
// - the file is the host's compact JSON text of the map; unchanged entries
//   keep their text, so a save after a small change only copies text;
// - writes are atomic, below the root without following links; a file that
//   failed to load is moved aside (store/root.hpp) before it is replaced;
// - failures to load or save are logged with the store's prefix ("Failed to
//   load vectors: ...", "Failed to save vectors: ...") and reported through
//   the result, as a vector store answers them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/embedding.hpp"
#include "core/files.hpp"
#include "core/sink.hpp"
#include "core/store/root.hpp"
#include "core/store/unreadable.hpp"
#include "core/store/vector_cache.hpp"
#include "core/value.hpp"

namespace tv::store {

// One agent's vectors in file order. Each entry keeps its member text
// (`"hash": [...]`) once written, so rewriting the file only copies text; the
// vectors of one large write keep theirs from the next write on.
class VectorMap {
public:
    struct Entry {
        std::string key;
        Embedding vector;
        mutable std::string member_json;  // empty until first needed
    };

    VectorMap() = default;
    VectorMap(const VectorMap &) = default;
    VectorMap &operator=(const VectorMap &) = default;
    VectorMap(VectorMap &&other) noexcept;
    VectorMap &operator=(VectorMap &&other) noexcept;

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Names the map's entries as they stand: it changes with every change of
    // the map, and maps with other entries never share it. A reader may keep
    // positions it found in `entries()` while the stamp stays the same.
    uint64_t stamp() const { return stamp_; }
    const std::vector<Entry> &entries() const { return entries_; }
    const Entry *find(std::string_view key) const;

    // An existing key keeps its place; a new one goes last.
    void set(std::string key, Embedding vector, std::string member_json = {});
    // Removes the keys that are present; returns how many were removed.
    size_t erase(const std::vector<std::string> &keys);

    // The file text: compact JSON of the whole map.
    std::string to_json() const;
    // The same text handed to `put` a member at a time (files::TextPut), so
    // that it is never held whole beside the members' texts.
    void write_json(const files::TextPut &put) const;
    // The file text the map would have after `set` of each update in order,
    // without changing the map. Fills `update_members` with the member text of
    // each update (to hand to `set` afterwards), up to a bound on their size;
    // the rest are left empty.
    void write_json_with(const std::vector<std::pair<std::string, Embedding>> &updates,
                         std::vector<std::string> &update_members, const files::TextPut &put) const;
    // The file text without the given keys.
    void write_json_without(const std::unordered_set<std::string_view> &removed, const files::TextPut &put) const;

    Value to_value() const;
    static VectorMap from_value(const Value &object);

    static std::string member_json(std::string_view key, const Embedding &vector);

    // About the heap the map holds: entries, keys, vectors and member text.
    size_t held_bytes() const;

private:
    const std::string &member_of(const Entry &entry) const;
    void reindex();

    // Looked up by string_view without making a key string.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    static uint64_t next_stamp();

    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
    uint64_t stamp_ = next_stamp();
};

// What a vectors file holding JSON null stands for: the code store reads it
// as no vectors; the memory store counts it as unreadable, like an array.
enum class NullFile { Empty, Unreadable };

// Parses a vectors file. Throws what the host's json.load would raise (as
// the engine's json errors), or tv::TypeError("Expected dict, got list") for
// a value that is not an object (nor null, when `null_file` is Empty).
VectorMap parse_vectors_file(std::string_view text, NullFile null_file = NullFile::Empty);

class VectorFiles {
public:
    struct Options {
        std::string file_name;   // "vectors.json"
        std::string logger;      // the logger of the store's lines
        std::string log_prefix;  // "[Sourceembedbank]"
        NullFile null_file = NullFile::Empty;
    };

    // `root` is made absolute (not resolved). Nothing is created yet. The
    // maps are kept in `cache`, the process's own by default.
    VectorFiles(std::string_view root, Options options, Sink &sink = null_sink(),
                VectorCache &cache = VectorCache::shared());
    ~VectorFiles();
    VectorFiles(const VectorFiles &) = delete;
    VectorFiles &operator=(const VectorFiles &) = delete;

    const Root &root() const { return root_; }
    // Absolute paths of an agent's folder and file.
    std::string agent_path(std::string_view agent_id) const;
    std::string file_path(std::string_view agent_id) const;
    // The agent's file relative to the root.
    std::string file_rel(std::string_view agent_id) const;

    // Runs visit(const VectorMap &) on the agent's current map, under the
    // lock; returns what it returns. A missing or unreadable file reads as an
    // empty map (an unreadable one after an error line).
    template <class Visit>
    decltype(auto) read(const std::string &agent_id, Visit &&visit) {
        PathLock::ReadGuard g(root_.lock());
        std::shared_ptr<const VectorMap> map = load_locked(agent_id);
        return visit(*map);
    }
    // A copy of the agent's map (cheap: vectors are shared).
    VectorMap copy(const std::string &agent_id);

    // Stores the vectors in order, with one write: an existing id keeps its
    // place, a new one goes last, an id given twice keeps its last vector.
    // False (after an error line) when the write failed; nothing changes then.
    // A folder that cannot be created throws files::OSError.
    bool put(const std::string &agent_id, const std::vector<std::pair<std::string, Embedding>> &vectors);
    // Removes the ids that are stored; returns how many went, nullopt (after
    // an error line) when the write failed. Nothing is read for no ids.
    std::optional<size_t> erase(const std::string &agent_id, const std::vector<std::string> &ids);
    // Replaces the agent's whole map. False (after an error line) when the write failed.
    bool replace(const std::string &agent_id, VectorMap map);
    // Removes the agent's file.
    void clear(const std::string &agent_id);

    // Agents whose map this object holds in the cache, in no particular order.
    std::vector<std::string> cached_agents();

    void log_error(const std::string &message) const;

private:
    // The held map when the file is unchanged, else the file read again (and
    // held); a fresh map that is not held when there is no file or it is
    // unreadable. Shared, so it outlives being dropped from the cache while
    // the call still uses it.
    std::shared_ptr<VectorMap> load_locked(const std::string &agent_id);
    // Writes the agent's file, moving a file that failed to load aside first;
    // returns the written file's stat. Logs and returns nullopt on failure.
    std::optional<files::Stat> write_locked(const std::string &rel, const files::TextPieces &text);
    // Holds `map` as the file `written` was written just now.
    void hold_written(const std::string &agent_id, const files::Stat &written, std::shared_ptr<VectorMap> map);

    Root root_;
    Options options_;
    Sink *sink_;
    VectorCache &cache_;
    const uint64_t owner_ = VectorCache::new_owner();
    // Guarded by the root's lock, as are this object's maps in the cache.
    UnreadableFiles unreadable_;
};

}  // namespace tv::store
