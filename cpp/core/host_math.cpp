#include "core/host_math.hpp"

#include <cstdio>
#include <cstdlib>

namespace tv::hostmath {

double round_to(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    // printf rounds the exact binary value correctly (ties to even), as the host's round() does.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

}  // namespace tv::hostmath
