/*
 * Drives one retrieval: it chooses the depth, runs the analysis and the first search, then the
 * symbolic filter and reflection when they are called for (each a caller's hook or ours), and cuts
 * the result to the depth.
 */
#include <algorithm>
#include <numeric>

#include "memory/blendfinder/retrieval.hpp"

namespace tv::memory::blendfinder {

int64_t chosen_depth(const RetrievalRequest &request) {
    // The configured depth is read only when top_k is missing or 0, and it is read even when there
    // are no memories.
    return request.top_k && *request.top_k != 0 ? *request.top_k : request.configured_depth();
}

size_t cut_size(size_t size, int64_t k) {
    if (k >= 0) return std::min(size, static_cast<size_t>(k));
    // This form follows the host's [:k] for negative k without overflowing at INT64_MIN. For size
    // 5 and k = -2, dropped = 1 + 1 = 2, which keeps 3.
    const size_t dropped = static_cast<size_t>(-(k + 1)) + 1;
    return dropped >= size ? 0 : size - dropped;
}

HitsPtr retrieve(const RetrievalRequest &request, const RetrievalSteps &steps) {
    const int64_t depth = chosen_depth(request);
    if (request.memory_count == 0) return nullptr;
    steps.analyze();
    HitsPtr results = steps.search();

    if (steps.narrows()) {
        if (steps.symbolic_filter) {
            results = steps.symbolic_filter(*results);
        } else {
            results->check("results");
            apply_symbolic_filter(*results, steps.symbolic());
        }
    }

    const bool reflect = request.reflect ? *request.reflect : request.configured_reflection();
    // A negative depth counts as 0 here, so reflection never runs for it.
    if (reflect && results->size() < static_cast<size_t>(std::max<int64_t>(depth, 0))) {
        if (steps.reflect) {
            results = steps.reflect(*results);
        } else {
            results->check("initial_results");
            retrieve_with_reflection(*results, steps.reflection());
        }
    }

    // A null argument makes a failed check name the final result.
    results->check(nullptr);
    std::vector<size_t> first(cut_size(results->size(), depth));
    std::iota(first.begin(), first.end(), size_t{0});
    results->keep(first);
    return results;
}

}  // namespace tv::memory::blendfinder
