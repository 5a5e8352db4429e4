/*
 * Implements the per-agent code chunk vector store. Embeddings come from the shared client and are
 * kept in store::VectorFiles, which owns each agent's file, its in-memory map and the lock around
 * it. add_vector embeds one text, then writes it through add_vectors. Lookups, batch reads and
 * stats run inside files_.read on the held map; deletes go through files_.erase. Client and
 * ordinary store failures are logged and become nullopt, while interruptions, allocation failures
 * and errors that layers::passes_on selects are rethrown.
 */
#include "coding/sourceembedbank.hpp"

#include <unordered_set>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/text.hpp"

namespace tv::coding {

// --- Sourceembedbank -------------------------------------------------------------

Sourceembedbank::Sourceembedbank(std::string_view root_path,
                                 std::shared_ptr<layers::EmbeddingClient> client, Sink &sink)
    : files_(root_path, {"vectors.json", kLogger, "[Sourceembedbank]"}, sink), client_(std::move(client)) {}

std::optional<Embedding> Sourceembedbank::add_vector(const std::string &agent_id,
                                                     const std::string &hash_id, std::string_view text) {
    try {
        // The text is embedded before anything is written, so a client failure leaves the store
        // untouched.
        Embedding vector = client_->embed(text);
        if (!add_vectors(agent_id, {{hash_id, vector}})) return std::nullopt;
        return vector;
    } catch (const layers::ForeignError &e) {
        // An interrupting foreign error leaves at once; any other one is only logged.
        if (e.interrupt) throw;
        files_.log_error("Failed to add vector for " + hash_id + ": " + e.what());
    } catch (const std::bad_alloc &) {
        // Running out of memory is always rethrown rather than logged.
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        files_.log_error("Failed to add vector for " + hash_id + ": " + host_error_text(e));
    }
    return std::nullopt;
}

std::optional<Embedding> Sourceembedbank::get_vector(const std::string &agent_id,
                                                     const std::string &hash_id) {
    // The entry is copied out inside the read, so the checks below run on the copy.
    std::optional<Embedding> vector = files_.read(agent_id, [&](const VectorMap &map) -> std::optional<Embedding> {
        const VectorMap::Entry *entry = map.find(hash_id);
        if (!entry) return std::nullopt;
        return entry->vector;
    });
    const Value *other = vector ? vector->other() : nullptr;
    // A stored null reads as no vector. Any other value that is not a list throws.
    if (other && other->is_null()) return std::nullopt;
    if (other && !other->is_array()) throw expected_type_error("list", *other);
    return vector;
}

bool Sourceembedbank::has_vector(const std::string &agent_id, const std::string &hash_id) {
    std::optional<Embedding> vector = get_vector(agent_id, hash_id);
    // A vector that tests false, such as an empty list, counts as absent.
    return vector && vector->truthy();
}

std::vector<std::pair<std::string, Embedding>> Sourceembedbank::get_vectors_batch(
    const std::string &agent_id, const std::vector<std::string> &hash_ids) {
    return files_.read(agent_id, [&](const VectorMap &map) {
        std::vector<std::pair<std::string, Embedding>> out;
        // The seen set views strings in hash_ids, which outlive the loop. A hash asked for twice
        // appears once, missing ones are skipped, and the order follows the request.
        std::unordered_set<std::string_view> seen;
        for (const std::string &hash : hash_ids) {
            const VectorMap::Entry *entry = map.find(hash);
            if (entry && seen.insert(hash).second) out.emplace_back(hash, entry->vector);
        }
        return out;
    });
}

bool Sourceembedbank::delete_vector(const std::string &agent_id, const std::string &hash_id) {
    return delete_vectors(agent_id, {hash_id}) > 0;
}

int64_t Sourceembedbank::delete_vectors(const std::string &agent_id,
                                        const std::vector<std::string> &hash_ids) {
    std::optional<size_t> removed = files_.erase(agent_id, hash_ids);
    // A failed write gives nullopt from erase, which is reported as 0 removed.
    return removed ? int64_t(*removed) : 0;
}

VectorStats Sourceembedbank::get_stats(const std::string &agent_id) {
    std::optional<Embedding> first_vector;
    size_t count = files_.read(agent_id, [&](const VectorMap &map) {
        // Only the first entry is sampled, so the dimension reported is that vector's alone.
        if (!map.empty()) first_vector = map.entries().front().vector;
        return map.size();
    });
    VectorStats stats{agent_id, count, 0};
    if (!first_vector) return stats;
    const Embedding &first = *first_vector;
    if (!first.truthy()) return stats;
    const Value *other = first.other();
    // The dimension follows len(): a list's length, a text's length in characters, an object's key
    // count. Other kinds throw.
    if (!other || other->is_array()) {
        stats.dimension = int64_t(first.size());
    } else if (other->is_string()) {
        stats.dimension = int64_t(text::length(other->as_string()));
    } else if (other->is_object()) {
        stats.dimension = int64_t(other->as_object().size());
    } else {
        throw TypeError("object of type '" + host_type_name(*other) + "' has no len()");
    }
    return stats;
}

}  // namespace tv::coding
