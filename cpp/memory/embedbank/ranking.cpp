#include "memory/embedbank.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tv::memory {

size_t kept_count(size_t n, int64_t top_k) {
    if (top_k >= 0) return std::min(n, static_cast<size_t>(top_k));
    size_t dropped = static_cast<size_t>(-(top_k + 1)) + 1;
    return dropped >= n ? 0 : n - dropped;
}

void rank_and_cut(std::vector<ScoredRecord> &hits, int64_t top_k) {
    size_t keep = kept_count(hits.size(), top_k);
    // Score, then record order: a total order, so a partial sort gives what
    // a stable sort of the whole list would.
    auto better = [](const ScoredRecord &a, const ScoredRecord &b) {
        return a.score > b.score || (a.score == b.score && a.index < b.index);
    };
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(), better);
    hits.resize(keep);
}

double round3(double x) {
    if (!std::isfinite(x)) return x;
    // Away from a decimal tie, the nearest thousandth is the host's answer;
    // near one, printf rounds the exact binary value (ties to even) as round() does.
    double scaled = x * 1000.0;
    if (std::fabs(scaled) < 1e9) {
        double fraction = scaled - std::floor(scaled);
        if (std::fabs(fraction - 0.5) > 1e-6) return std::nearbyint(scaled) / 1000.0;
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.3f", x);
    return std::strtod(buf, nullptr);
}

}  // namespace tv::memory
