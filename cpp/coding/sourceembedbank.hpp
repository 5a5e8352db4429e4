// The code chunk vector store: per agent, one "vectors.json" that maps a
// chunk's hash_id to its embedding vector (kept with the shared vector file
// engine, core/store/vector_file.hpp), and the embedding client of the
// code-context family.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sink.hpp"
#include "core/store/vector_file.hpp"
#include "core/value.hpp"
#include "layers/embedding.hpp"

namespace tv::coding {

using store::VectorMap;
using store::parse_vectors_file;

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

    const std::string &root_path() const { return files_.root().path(); }
    const std::shared_ptr<layers::EmbeddingClient> &embedding_client() const { return client_; }

    std::string agent_path(std::string_view agent_id) const { return files_.agent_path(agent_id); }
    std::string vectors_path(std::string_view agent_id) const { return files_.file_path(agent_id); }

    // Embeds `text` and stores it. nullopt (after an error line) when the
    // client, the folder or the write failed.
    std::optional<Embedding> add_vector(const std::string &agent_id, const std::string &hash_id,
                                        std::string_view text);
    // Stores the vectors in order (a hash given twice keeps the last vector)
    // with one write. False (after an error line) when the write failed;
    // nothing changes then. A folder that cannot be created throws
    // files::OSError.
    bool add_vectors(const std::string &agent_id,
                     const std::vector<std::pair<std::string, Embedding>> &vectors) {
        return files_.put(agent_id, vectors);
    }

    // The stored value; nullopt when there is none. A stored value that is
    // neither a list nor null throws TypeError("Expected list, got str").
    std::optional<Embedding> get_vector(const std::string &agent_id, const std::string &hash_id);
    // True when get_vector gives a value that tests true.
    bool has_vector(const std::string &agent_id, const std::string &hash_id);
    std::vector<std::pair<std::string, Embedding>> get_vectors_batch(
        const std::string &agent_id, const std::vector<std::string> &hash_ids);

    // False when nothing was stored under the hash, or the write failed.
    bool delete_vector(const std::string &agent_id, const std::string &hash_id);
    // Number removed, 0 when the write failed.
    int64_t delete_vectors(const std::string &agent_id, const std::vector<std::string> &hash_ids);
    void clear_vectors(const std::string &agent_id) { files_.clear(agent_id); }
    VectorStats get_stats(const std::string &agent_id);

    // A copy of the agent's map (cheap: vectors are shared).
    VectorMap load_vectors(const std::string &agent_id) { return files_.copy(agent_id); }
    // Replaces the agent's file and cache entry. False when the write failed.
    bool save_vectors(const std::string &agent_id, VectorMap vectors) {
        return files_.replace(agent_id, std::move(vectors));
    }

    // Agent identifiers whose map is held in memory, in no particular order.
    std::vector<std::string> cached_agents() { return files_.cached_agents(); }

    // Runs `visit(map)` under the store's lock, for readers that must not copy.
    template <class Visit>
    decltype(auto) with_vectors(const std::string &agent_id, Visit &&visit) {
        return files_.read(agent_id, std::forward<Visit>(visit));
    }

private:
    store::VectorFiles files_;
    std::shared_ptr<layers::EmbeddingClient> client_;
};

}  // namespace tv::coding
