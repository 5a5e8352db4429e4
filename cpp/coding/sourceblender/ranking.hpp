// The multi-signal ranking of an agent's chunks for one query: vector
// similarity mixed with an IDF-weighted keyword score by the query's intent,
// plus a line-number proximity bonus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/sourceblender/chunk_index.hpp"
#include "coding/sourceblender/query.hpp"
#include "coding/sourceblender/similarity.hpp"
#include "core/value.hpp"
#include "layers/embedding.hpp"

namespace tv::coding::blender {

// The agent's vectors by chunk hash.
class VectorLookup {
public:
    virtual ~VectorLookup() = default;
    // The vector stored under the key of the index's chunk `chunk`, or
    // nullptr when there is none.
    virtual const Embedding *find(uint32_t chunk, std::string_view key) = 0;
};

struct SearchFilters {
    std::string file_filter;                              // "" for none
    std::optional<std::vector<std::string>> file_paths;   // none, or the only paths allowed
};

struct RankedHit {
    uint32_t record = 0, position = 0;  // the chunk: its record and place in the record's chunks
    double score = 0;                   // rounded to 3 decimals
};

// The hits, best first, cut to `top_k` (a negative `top_k` leaves off that
// many from the end). `records` is the list the index was built from.
std::vector<RankedHit> rank_chunks(const ChunkIndex &index, const Array &records, const QueryPlan &plan,
                                   const QueryVector &query_vector, const SearchFilters &filters,
                                   VectorLookup &vectors, int64_t top_k);

// The search hit of a ranked chunk: {file_path, chunk (without its hash,
// vector, token count and language), score}.
Value make_hit(const Array &records, const RankedHit &hit);

}  // namespace tv::coding::blender
