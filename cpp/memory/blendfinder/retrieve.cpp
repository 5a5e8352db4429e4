#include <algorithm>

#include "memory/blendfinder/retrieval.hpp"

namespace tv::memory::blendfinder {

const Hits &HitList::read(const char *argument) const {
    if (other) other->refuse(argument);
    return hits;
}

int64_t chosen_depth(const RetrievalRequest &request) {
    return request.top_k && *request.top_k != 0 ? *request.top_k : request.configured_depth();
}

size_t cut_size(size_t size, int64_t k) {
    if (k >= 0) return std::min(size, static_cast<size_t>(k));
    const size_t dropped = static_cast<size_t>(-(k + 1)) + 1;
    return dropped >= size ? 0 : size - dropped;
}

namespace {

HitList as_list(Hits hits) { return HitList{std::move(hits), nullptr}; }

}  // namespace

HitList retrieve(const RetrievalRequest &request, const RetrievalSteps &steps, const HitOwner &owner) {
    const int64_t depth = chosen_depth(request);
    if (request.memory_count == 0) return {};
    steps.analyze();
    HitList results = steps.search();

    if (steps.narrows()) {
        results = steps.symbolic_filter
                      ? steps.symbolic_filter(results)
                      : as_list(apply_symbolic_filter(results.read("results"), steps.symbolic(), owner));
    }

    const bool reflect = request.reflect ? *request.reflect : request.configured_reflection();
    if (reflect && results.size() < static_cast<size_t>(std::max<int64_t>(depth, 0))) {
        results = steps.reflect
                      ? steps.reflect(results)
                      : as_list(retrieve_with_reflection(results.read("initial_results"), steps.reflection(), owner));
    }

    const Hits &hits = results.read(nullptr);
    return as_list(Hits(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(cut_size(hits.size(), depth))));
}

}  // namespace tv::memory::blendfinder
