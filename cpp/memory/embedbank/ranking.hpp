// Ordering of ranked hits, shared by the three searches.
#pragma once

#include <cstdint>
#include <vector>

#include "memory/embedbank.hpp"

namespace tv::memory {

// Sorts hits given in record order by score, highest first, ties keeping
// their order (as the host's stable sort), and keeps the first `top_k`.
void rank_and_cut(std::vector<ScoredRecord> &hits, int64_t top_k);

}  // namespace tv::memory
