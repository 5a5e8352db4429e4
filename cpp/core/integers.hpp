// Host integers of any size: arithmetic on the integer Values (Int, or
// BigInt past 64 bits), with the host's results.
//
// The host's integers never overflow, so a sum or a line number that leaves
// the 64-bit range carries on exactly as a BigInt; every result that fits in
// 64 bits again comes back as an Int. Mixed int/float operations follow the
// host too: float(x) is correctly rounded and fails past the float range.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace tv::integers {

// True for Int and BigInt values (not for bool).
bool is_integer(const Value &v);

// The integer written as decimal text ("-123", no leading zeros or "+"):
// an Int when it fits in 64 bits, else a BigInt.
Value from_text(std::string_view decimal);
// The decimal text of an integer Value.
std::string to_text(const Value &v);
// int(x) of a finite float: its integer part, exactly.
Value from_double(double d);

// a + b.
Value add(const Value &a, const Value &b);
// a <=> b between two integers.
std::strong_ordering compare(const Value &a, const Value &b);
// a <=> b between an integer and a float, exactly as the host compares them
// (unordered against NaN).
std::partial_ordering compare(const Value &a, double b);

// float(x), correctly rounded; std::overflow_error ("int too large to convert
// to float") past the float range.
double to_double(const Value &v);
// a / b as the host divides two integers (b not zero): the quotient as a
// float, also where a and b lie beyond the float range. Below 2^53 it is the
// host's float exactly; beyond, it is computed in extended precision and may
// rarely differ from the host's correctly rounded one in the last bit.
double true_divide(const Value &a, const Value &b);

// The integer clamped to the 64-bit range: where it only bounds a slice or a
// count of something held in memory, every value past that range acts alike.
int64_t saturated(const Value &v);

}  // namespace tv::integers
