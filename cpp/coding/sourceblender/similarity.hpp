// The cosine similarity of the query vector with a chunk's vector: the
// host's compensated sums, and a quick estimate for ranking many chunks.
#pragma once

#include <optional>
#include <vector>

#include "layers/embedding.hpp"

namespace tv::coding::blender {

// The query's vector as the similarity reads it.
struct QueryVector {
    bool present = false;   // a non-empty list
    bool numeric = false;   // every item a number
    std::vector<double> values;
    double magnitude = 1.0;  // 1.0 for an all-zero vector
    static QueryVector from(const std::optional<Embedding> &vector);
};

// The cosine similarity of the query with one stored vector, floored at 0.0;
// 0.0 when either is empty or holds something other than numbers.
double vector_score(const QueryVector &query, const Embedding *vector);

// The same similarity from plain sums in independent lanes: several times
// faster, and within kSimilaritySlack of vector_score. nullopt where that
// bound may not hold (sums that overflow or lose their precision in the
// subnormal range).
inline constexpr double kSimilaritySlack = 1e-9;
std::optional<double> quick_similarity(const QueryVector &query, const std::vector<double> &vector);

}  // namespace tv::coding::blender
