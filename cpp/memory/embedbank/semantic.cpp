// Ranking memory records by the cosine similarity of their stored vectors to
// a query, embedding the missing ones on the way.
#include <cmath>

#include "memory/embedbank.hpp"

namespace tv::memory {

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

std::vector<ScoredRecord> LocalEmbedbank::rank_semantic(const std::string &agent_id, const MemorySet &memories,
                                                        QueryScorer &scorer, int64_t top_k, double threshold) {
    if (memories.semantic_error) std::rethrow_exception(memories.semantic_error);
    return rank_semantic(agent_id, memories.texts, scorer, top_k, threshold);
}

}  // namespace tv::memory
