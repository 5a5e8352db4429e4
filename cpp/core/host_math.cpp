#include "core/host_math.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <cstdlib>

namespace tv::hostmath {

namespace {

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

}  // namespace

double round_to(double x, int ndigits) {
    if (!std::isfinite(x)) return x;
    // Scaled by 10^n (exact for these n) and well away from a tie, the binary
    // product rounds the way the exact value does (its error is below 1e-7
    // while |t| < 1e9); the integer over 10^n is then the double nearest the
    // decimal result, which is what reading printed digits gives.
    if (ndigits >= 0 && ndigits < static_cast<int>(std::size(kPow10))) {
        const double scale = kPow10[ndigits];
        const double t = x * scale;
        if (std::fabs(t) < 1e9) {
            const double whole = std::floor(t), frac = t - whole;
            if (std::fabs(frac - 0.5) > 1e-6) {
                const double n = frac < 0.5 ? whole : whole + 1;
                return n == 0 ? std::copysign(0.0, x) : n / scale;
            }
        }
    }
    // printf rounds the exact binary value correctly (ties to even), as the host's round() does.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
}

}  // namespace tv::hostmath
