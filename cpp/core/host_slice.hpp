// list[start:stop] as the host computes it: negative indices count from the
// end, everything is clamped to the list, and a stop before the start gives
// an empty range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

namespace tv {

// The [first, last) element positions of seq[start:stop] for a list of n.
inline std::pair<size_t, size_t> host_slice(size_t n, int64_t start, int64_t stop) {
    auto clamp = [n](int64_t i) -> size_t {
        if (i < 0) i += static_cast<int64_t>(n);
        if (i < 0) return 0;
        return std::min(static_cast<size_t>(i), n);
    };
    size_t a = clamp(start), b = clamp(stop);
    return {a, std::max(a, b)};
}

// start + count without overflow: the host's integers do not wrap, and a
// sum past the int64 range lies past every list's end (or before its start).
inline int64_t host_slice_stop(int64_t start, int64_t count) {
    int64_t stop;
    if (!__builtin_add_overflow(start, count, &stop)) return stop;
    return count > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace tv
