// list[start:stop] as the host computes it: negative indices count from the
// end, everything is clamped to the list, and a stop before the start gives
// an empty range.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "core/integers.hpp"
#include "core/value.hpp"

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

// The positions of seq[offset:offset + limit] for host integers of any size
// (Int or BigInt values): the sum is exact, as the host's, and a bound past
// the 64-bit range lies past every list's end (or before its start).
inline std::pair<size_t, size_t> host_page(size_t n, const Value &offset, const Value &limit) {
    return host_slice(n, integers::saturated(offset), integers::saturated(integers::add(offset, limit)));
}

}  // namespace tv
