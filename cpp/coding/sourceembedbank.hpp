// The code chunk vector store: per agent, one "vectors.json" that maps a
// chunk's hash_id to its embedding vector, held in memory once read or
// written, and the embedding client of the code-context family.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/sink.hpp"
#include "core/value.hpp"
#include "layers/embedding.hpp"

namespace tv::coding {

// One agent's vectors in file order. Each entry keeps its member text
// (`"hash": [...]`) once written, so rewriting the file only copies text.
class VectorMap {
public:
    struct Entry {
        std::string key;
        layers::Embedding vector;
        mutable std::string member_json;  // empty until first needed
    };

    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const std::vector<Entry> &entries() const { return entries_; }
    const Entry *find(std::string_view key) const;

    // An existing key keeps its place; a new one goes last.
    void set(std::string key, layers::Embedding vector, std::string member_json = {});
    // Removes the keys that are present; returns how many were removed.
    size_t erase(const std::vector<std::string> &keys);

    // The file text: compact JSON of the whole map.
    std::string to_json() const;
    // The file text the map would have after `set` of each update in order,
    // without changing the map. Fills `update_members` with the member text of
    // each update (to hand to `set` afterwards).
    std::string to_json_with(const std::vector<std::pair<std::string, layers::Embedding>> &updates,
                             std::vector<std::string> &update_members) const;
    // The file text without the given keys.
    std::string to_json_without(const std::unordered_set<std::string_view> &removed) const;

    Value to_value() const;
    static VectorMap from_value(const Value &object);

    static std::string member_json(std::string_view key, const layers::Embedding &vector);

private:
    const std::string &member_of(const Entry &entry) const;
    void reindex();

    // Looked up by string_view without making a key string.
    struct KeyHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;
};

// Parses a vectors file. Throws what the host's json.load would raise (as
// the engine's json errors), or tv::TypeError("Expected dict, got list") for
// a value that is neither an object nor null.
VectorMap parse_vectors_file(std::string_view text);

struct VectorStats {
    std::string agent_id;
    size_t vector_count = 0;
    int64_t dimension = 0;
};

class Sourceembedbank {
public:
    static constexpr const char *kLogger = "tarvoline_mcp.brisol_coding.sourceembedbank";

    // `root_path` is made absolute (not resolved).
    Sourceembedbank(std::string_view root_path, std::shared_ptr<layers::EmbeddingClient> client,
                    Sink &sink = null_sink());

    const std::string &root_path() const { return root_path_; }
    const std::shared_ptr<layers::EmbeddingClient> &embedding_client() const { return client_; }

    std::string agent_path(std::string_view agent_id) const;
    std::string vectors_path(std::string_view agent_id) const;

    // Embeds `text` and stores it. nullopt (after an error line) when the
    // client, the folder or the write failed.
    std::optional<layers::Embedding> add_vector(const std::string &agent_id, const std::string &hash_id,
                                                std::string_view text);
    // Stores the vectors in order (a hash given twice keeps the last vector)
    // with one write. False (after an error line) when the write failed;
    // memory then keeps what the file holds. A folder that cannot be created
    // throws files::OSError.
    bool add_vectors(const std::string &agent_id,
                     const std::vector<std::pair<std::string, layers::Embedding>> &vectors);

    // The stored value; nullopt when there is none. A stored value that is
    // neither a list nor null throws TypeError("Expected list, got str").
    std::optional<layers::Embedding> get_vector(const std::string &agent_id, const std::string &hash_id);
    // True when get_vector gives a value that tests true.
    bool has_vector(const std::string &agent_id, const std::string &hash_id);
    std::vector<std::pair<std::string, layers::Embedding>> get_vectors_batch(
        const std::string &agent_id, const std::vector<std::string> &hash_ids);

    // False when nothing was stored under the hash, or the write failed.
    bool delete_vector(const std::string &agent_id, const std::string &hash_id);
    // Number removed, 0 when the write failed.
    int64_t delete_vectors(const std::string &agent_id, const std::vector<std::string> &hash_ids);
    void clear_vectors(const std::string &agent_id);
    VectorStats get_stats(const std::string &agent_id);

    // A copy of the agent's map (cheap: vectors are shared).
    VectorMap load_vectors(const std::string &agent_id);
    // Replaces the agent's file and cache entry. False when the write failed.
    bool save_vectors(const std::string &agent_id, VectorMap vectors);

    // Agent identifiers whose map is held in memory, in no particular order.
    std::vector<std::string> cached_agents();

    // Runs `visit(map)` under the store's lock, for readers that must not copy.
    template <class Visit>
    void with_vectors(const std::string &agent_id, Visit &&visit) {
        std::lock_guard lock(mutex_);
        const VectorMap *held = nullptr;
        std::optional<VectorMap> fresh;
        held = load_locked(agent_id, fresh);
        visit(*held);
    }

private:
    // The held map, or a fresh one kept in `fresh` when nothing is cached.
    VectorMap *load_locked(const std::string &agent_id, std::optional<VectorMap> &fresh);
    // Writes `text` as the agent's file, moving an unreadable file aside
    // first. Logs and returns false on failure.
    bool write_locked(const std::string &path, std::string_view text);
    bool move_aside_locked(const std::string &path);
    void log_error(const std::string &message);

    std::string root_path_;
    std::shared_ptr<layers::EmbeddingClient> client_;
    Sink *sink_;
    std::recursive_mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<VectorMap>> cache_;
    // Files whose last load failed: moved aside before they are replaced.
    std::unordered_set<std::string> unreadable_;
};

}  // namespace tv::coding
