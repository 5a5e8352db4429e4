/*
 * Integer arithmetic on Values that hold either an int64 Int or a BigInt stored as signed decimal
 * text. Two Ints take native fast paths. Any other pair is turned into a Decimal (sign plus
 * magnitude digits) and worked on with schoolbook digit-string addition, subtraction and
 * comparison. from_text then normalises the result, so anything that fits in 64 bits comes back as
 * an Int. Float conversions and true_divide go through strtod, printf and long double scaling.
 */
#include "core/integers.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace tv::integers {

namespace {

// An integer as its sign and the decimal digits of its magnitude (no leading
// zeros; "0" for zero).
struct Decimal {
    bool negative = false;
    std::string digits;
};

Decimal decimal_of(const Value &v) {
    Decimal out;
    if (v.is_int()) {
        const int64_t i = v.as_int();
        out.negative = i < 0;
        // Negating in unsigned arithmetic avoids overflow at INT64_MIN, whose magnitude
        // 9223372036854775808 has no int64 form.
        const uint64_t magnitude = out.negative ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
        out.digits = std::to_string(magnitude);
        return out;
    }
    const std::string &text = v.as_bigint().digits;
    out.negative = !text.empty() && text[0] == '-';
    out.digits = text.substr(out.negative ? 1 : 0);
    return out;
}

int compare_magnitudes(const std::string &a, const std::string &b) {
    // With no leading zeros, a longer magnitude is larger; at equal length, lexicographic order of
    // digit text matches numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string add_magnitudes(const std::string &a, const std::string &b) {
    std::string out;
    out.reserve(std::max(a.size(), b.size()) + 1);
    int carry = 0;
    // The loop runs on while a carry remains: "999" + "1" pushes 0, 0, 0, then 1, which reverses
    // to "1000".
    for (size_t i = 0; i < a.size() || i < b.size() || carry; ++i) {
        int d = carry;
        if (i < a.size()) d += a[a.size() - 1 - i] - '0';
        if (i < b.size()) d += b[b.size() - 1 - i] - '0';
        out.push_back(static_cast<char>('0' + d % 10));
        carry = d / 10;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// a - b for magnitudes with a >= b.
std::string subtract_magnitudes(const std::string &a, const std::string &b) {
    std::string out;
    out.reserve(a.size());
    int borrow = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        int d = a[a.size() - 1 - i] - '0' - borrow;
        if (i < b.size()) d -= b[b.size() - 1 - i] - '0';
        // A negative digit borrows ten: "100" - "1" pushes 9, 9, 0, least significant first.
        borrow = d < 0;
        out.push_back(static_cast<char>('0' + (d + 10) % 10));
    }
    while (out.size() > 1 && out.back() == '0') out.pop_back();
    // Leading zeros were trimmed from the back before this reversal, so "100" - "1" ends as "99".
    std::reverse(out.begin(), out.end());
    return out;
}

// Routing through from_text lets a result that fits in 64 bits again come back as an Int.
Value from_decimal(const Decimal &d) { return from_text((d.negative ? "-" : "") + d.digits); }

// A magnitude as a long double and the power of ten that scales it back:
// digits ~ mantissa * 10^exponent. The leading 38 digits (all of them, for
// most numbers) are read exactly and rounded once, so a quotient of two
// integers below 2^64 is exact before its final rounding to a float.
struct Scaled {
    long double mantissa;
    long exponent;
};

Scaled scaled(const std::string &digits) {
    // 38 nines fit in an unsigned __int128; the exponent counts the digits dropped, so a 40-digit
    // magnitude gives exponent 2.
    const size_t kept = std::min<size_t>(digits.size(), 38);
    unsigned __int128 leading = 0;
    for (size_t i = 0; i < kept; ++i) leading = leading * 10 + static_cast<unsigned>(digits[i] - '0');
    return {static_cast<long double>(leading), static_cast<long>(digits.size() - kept)};
}

}  // namespace

bool is_integer(const Value &v) { return v.is_int() || v.is_bigint(); }

Value from_text(std::string_view decimal) {
    const bool negative = !decimal.empty() && decimal[0] == '-';
    std::string_view magnitude = decimal.substr(negative ? 1 : 0);
    while (magnitude.size() > 1 && magnitude[0] == '0') magnitude.remove_prefix(1);
    std::string text;
    text.reserve(magnitude.size() + 1);
    // A negative zero such as "-000" loses its sign and becomes plain "0".
    if (negative && magnitude != "0") text += '-';
    text.append(magnitude);
    int64_t v = 0;
    // from_chars fails past the int64 range, so "9223372036854775808" becomes a BigInt.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) return Value(static_cast<long long>(v));
    return Value(BigInt{text});
}

std::string to_text(const Value &v) { return v.is_int() ? std::to_string(v.as_int()) : v.as_bigint().digits; }

Value from_double(double d) {
    const double whole = std::trunc(d);
    // -2^63 is exactly representable and fits; 2^63 does not, so that bound is exclusive. A
    // double's integer part has at most 309 digits, which the buffer holds.
    if (whole >= -9223372036854775808.0 && whole < 9223372036854775808.0)
        return Value(static_cast<long long>(whole));
    // Every float this large is an integer, and printf writes it out exactly.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.0f", whole);
    return from_text(buf);
}

Value add(const Value &a, const Value &b) {
    if (a.is_int() && b.is_int()) {
        long long sum;
        // On overflow the builtin returns true and the sum is redone in decimal: INT64_MAX + 1
        // becomes the BigInt "9223372036854775808".
        if (!__builtin_add_overflow(a.as_int(), b.as_int(), &sum)) return Value(sum);
    }
    Decimal x = decimal_of(a), y = decimal_of(b);
    // With opposite signs the smaller magnitude is subtracted from the larger and the result takes
    // the larger one's sign; equal magnitudes give an unsigned zero.
    if (x.negative == y.negative) return from_decimal({x.negative, add_magnitudes(x.digits, y.digits)});
    const int order = compare_magnitudes(x.digits, y.digits);
    if (order == 0) return Value(0);
    if (order > 0) return from_decimal({x.negative, subtract_magnitudes(x.digits, y.digits)});
    return from_decimal({y.negative, subtract_magnitudes(y.digits, x.digits)});
}

std::strong_ordering compare(const Value &a, const Value &b) {
    if (a.is_int() && b.is_int()) return a.as_int() <=> b.as_int();
    const Decimal x = decimal_of(a), y = decimal_of(b);
    if (x.negative != y.negative) return x.negative ? std::strong_ordering::less : std::strong_ordering::greater;
    // Between negatives, the larger magnitude is the smaller value, so the operands swap.
    const int order = x.negative ? compare_magnitudes(y.digits, x.digits) : compare_magnitudes(x.digits, y.digits);
    return order <=> 0;
}

std::partial_ordering compare(const Value &a, double b) {
    if (std::isnan(b)) return std::partial_ordering::unordered;
    // A long double holds every int64 and every double exactly.
    if (a.is_int()) return static_cast<long double>(a.as_int()) <=> static_cast<long double>(b);
    // From here a is a BigInt, so it is finite and any infinity lies beyond it.
    if (std::isinf(b)) return b > 0 ? std::partial_ordering::less : std::partial_ordering::greater;
    // b is finite here, and its exact integer part is compared as an integer.
    const Value whole = from_double(b);
    const std::strong_ordering order = compare(a, whole);
    if (order != 0) return order;
    // Equal integer parts: b's fraction decides.
    return 0.0 <=> b - std::trunc(b);
}

double to_double(const Value &v) {
    if (v.is_int()) return static_cast<double>(v.as_int());
    // strtod rounds the decimal text to a double and returns infinity when the value is past the
    // double range.
    const double d = std::strtod(v.as_bigint().digits.c_str(), nullptr);
    if (std::isinf(d)) throw std::overflow_error("int too large to convert to float");
    return d;
}

double true_divide(const Value &a, const Value &b) {
    constexpr int64_t kExact = int64_t{1} << 53;  // both exact as floats: one rounding, as the host
    // Integers up to 2^53 in magnitude are exact as doubles, so the division rounds only once.
    auto exact = [](const Value &v) { return v.is_int() && v.as_int() >= -kExact && v.as_int() <= kExact; };
    if (exact(a) && exact(b))
        return static_cast<double>(a.as_int()) / static_cast<double>(b.as_int());
    const Decimal x = decimal_of(a), y = decimal_of(b);
    const Scaled p = scaled(x.digits), q = scaled(y.digits);
    long double quotient = p.mantissa / q.mantissa;
    // The ratio of mantissas is rescaled by the exponent difference: 40 digits over 20 digits
    // multiplies by 10^2.
    if (p.exponent != q.exponent) quotient *= std::pow(10.0L, static_cast<long double>(p.exponent - q.exponent));
    const double result = static_cast<double>(quotient);
    if (std::isinf(result)) throw std::overflow_error("integer division result too large for a float");
    // The work above used magnitudes only, so the sign is applied last.
    return x.negative != y.negative ? -result : result;
}

int64_t saturated(const Value &v) {
    if (v.is_int()) return v.as_int();
    // A BigInt always lies outside the int64 range, so its sign alone picks the bound that the
    // slice clamping then treats as past either end.
    return decimal_of(v).negative ? INT64_MIN : INT64_MAX;
}

}  // namespace tv::integers
