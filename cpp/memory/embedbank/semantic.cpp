// Ranking memory records by the cosine similarity of their stored vectors to
// a query, embedding the missing ones on the way.
#include <cmath>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "memory/embedbank.hpp"

namespace tv::memory {

using layers::Embedding;

CosineScorer::CosineScorer(std::vector<double> query)
    : query_(std::move(query)), query_norm_(layers::vector_norm(query_)) {}

double CosineScorer::similarity(const Embedding &stored) {
    const std::vector<double> &v = stored.floats();
    if (v.size() != query_.size()) return layers::cosine_similarity(query_, v);  // the client's error
    // The client's cosine_similarity with the query's norm taken once: each
    // sum is added in the same order, so the result is the same.
    double dot = 0.0, sum = 0.0;
    for (size_t i = 0; i < v.size(); ++i) {
        dot += query_[i] * v[i];
        sum += v[i] * v[i];
    }
    double norm = std::sqrt(sum);
    if (query_norm_ == 0.0 || norm == 0.0) return 0.0;
    return dot / (query_norm_ * norm);
}

std::vector<std::pair<size_t, layers::Embedding>> LocalEmbedbank::search_vectors(
    const std::string &agent_id, const std::vector<MemoryText> &records) {
    std::lock_guard lock(mutex_);
    Place place = place_of(agent_id);
    Held *held = held_locked(place);
    // Each record's entry, by position in the held map (positions stay while
    // entries are only added): one lookup per record.
    constexpr size_t kNone = static_cast<size_t>(-1);
    std::vector<size_t> position(records.size(), kNone);
    auto look_up = [&](size_t i) {
        const VectorMap::Entry *entry = held->map.find(records[i].id);
        if (entry) position[i] = static_cast<size_t>(entry - held->map.entries().data());
    };
    std::vector<const MemoryText *> missing;
    for (size_t i = 0; i < records.size(); ++i) {
        if (records[i].id.empty()) continue;
        if (held) look_up(i);
        if (position[i] != kNone || !auto_embed_) continue;
        if (!records[i].text_error.empty()) throw TypeError(records[i].text_error);
        if (!records[i].text.empty()) missing.push_back(&records[i]);
    }
    if (!missing.empty()) {
        // A vector that this search adds must not be empty to count.
        std::unordered_set<std::string> added;
        for (const auto &[id, vector] : embed_and_store_locked(agent_id, missing, "[Embedbank] Failed to add vector: "))
            if (vector.size() > 0) added.insert(id);
        held = held_locked(place);
        for (size_t i = 0; i < records.size(); ++i)
            if (held && position[i] == kNone && added.count(records[i].id)) look_up(i);
    }
    std::vector<std::pair<size_t, layers::Embedding>> out;
    out.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i)
        if (position[i] != kNone) out.emplace_back(i, held->map.entries()[position[i]].vector);
    return out;
}

std::vector<ScoredRecord> LocalEmbedbank::rank_semantic(const std::string &agent_id,
                                                        const std::vector<MemoryText> &records, QueryScorer &scorer,
                                                        int64_t top_k, double threshold) {
    // Scored without the lock: a foreign scorer may call back into the store.
    std::vector<ScoredRecord> hits;
    for (const auto &[i, vector] : search_vectors(agent_id, records)) {
        double score = scorer.similarity(vector);
        if (score >= threshold) hits.push_back({i, score});
    }
    rank_and_cut(hits, top_k);
    return hits;
}

}  // namespace tv::memory
