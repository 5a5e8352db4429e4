// The search depth a query's complexity widens a base depth to, written once
// over any arithmetic: our own over 64-bit depths and doubles, and the host's
// over its unbounded integers and other kinds of numbers.
#pragma once

namespace tv::memory::blendfinder {

// The weight of a query's complexity in the widening factor.
inline constexpr double kComplexityWeight = 1.0;

// max(base_k, min(int(base_k * (1 + kComplexityWeight * c)), 3 * base_k)),
// each step as the host evaluates it. `A` gives:
//   A::Int, A::Real            depths and figures
//   one(), unit()              the integer 1 and the weight as a float
//   add(Int|Real, Real), times(Int|Real, Real), triple(Int)
//   trunc(Real) -> Int         int() of a figure (may throw)
//   less(x, y), greater(x, y)  x < y and x > y, as min and max compare
template <class A>
typename A::Int widened_depth(const A &a, const typename A::Real &complexity, const typename A::Int &base_k) {
    auto widened = a.add(a.one(), a.times(a.unit(), complexity));
    typename A::Int k = a.trunc(a.times(base_k, widened));
    typename A::Int upper = a.triple(base_k);
    typename A::Int capped = a.less(upper, k) ? upper : k;  // min: the later one only when smaller
    return a.greater(capped, base_k) ? capped : base_k;     // max: the later one only when greater
}

}  // namespace tv::memory::blendfinder
