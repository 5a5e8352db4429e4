/*
 * Checks the integer helpers that switch between a 64-bit value and a big one: text round trips,
 * saturation to the machine range, conversion to and from double, and then sums, comparisons, true
 * division and float conversion against a host Python run over the same inputs. The script prints
 * one whitespace-free token per result, and the C++ loops read one token per check in exactly the
 * script's order. A change to either loop order must be mirrored in the other, or every later
 * check compares the wrong pair.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/integers.hpp"
#include "host_python.hpp"

namespace ints = tv::integers;
using tv::Value;

namespace {

// Integers around every edge: zero, the 64-bit limits, the float-exact
// limit, carries and borrows across many digits, and far past the float range.
const std::vector<std::string> kIntegers = {
    "0", "1", "-1", "9", "10", "-10", "9007199254740992", "9007199254740993", "-9007199254740993",
    "9223372036854775807", "-9223372036854775808", "9223372036854775808", "-9223372036854775809",
    "18446744073709551616", "99999999999999999999999999999", "-100000000000000000000000000000",
    "123456789012345678901234567890123456789", "1" + std::string(400, '0'), "-3" + std::string(320, '7'),
};

// Floats for mixed comparisons: both zeros, values beside the 64-bit limits in kIntegers, values
// far past any 64-bit integer, and both infinities.
const std::vector<double> kFloats = {0.0, -0.0, 0.5, -1.5, 9.2233720368547758e18, -9.2233720368547758e18,
                                     1.8446744073709552e19, 1e30, -1e30, 1.5e300, INFINITY, -INFINITY};

// Maps a three-way result to -1, 0 or 1, as the script's cmp prints it, and unordered to 9, cmp's
// answer when b != b; kFloats holds no NaN, so 9 is never expected here.
int sign_of(std::partial_ordering o) {
    if (o == std::partial_ordering::unordered) return 9;
    return o < 0 ? -1 : o > 0 ? 1 : 0;
}

// Builds a Python literal that rebuilds d exactly, since 17 significant digits are enough for any
// double to read back to the same bits.
std::string float_text(double d) {
    if (std::isinf(d)) return d > 0 ? "float('inf')" : "float('-inf')";
    std::ostringstream out;
    out.precision(17);
    out << "float('" << d << "')";
    return out.str();
}

}  // namespace

TEST(Integers, TextRoundTripsAndNormalizes) {
    for (const std::string &text : kIntegers) EXPECT_EQ(ints::to_text(ints::from_text(text)), text);
    // The boundary of the small representation: both 64-bit limits stay plain ints, while one past
    // the maximum becomes a big integer.
    EXPECT_TRUE(ints::from_text("9223372036854775807").is_int());
    EXPECT_TRUE(ints::from_text("-9223372036854775808").is_int());
    EXPECT_TRUE(ints::from_text("9223372036854775808").is_bigint());
    // A sign on zero and leading zeros are dropped, giving the same small value as a plain
    // literal.
    EXPECT_EQ(ints::from_text("-0"), Value(0));
    EXPECT_EQ(ints::from_text("007"), Value(7));
}

TEST(Integers, SaturatesToTheMachineRange) {
    // Values past either 64-bit limit clamp to that limit, and values inside pass through
    // unchanged.
    EXPECT_EQ(ints::saturated(ints::from_text("9223372036854775808")), INT64_MAX);
    EXPECT_EQ(ints::saturated(ints::from_text("-1" + std::string(50, '0'))), INT64_MIN);
    EXPECT_EQ(ints::saturated(Value(-5)), -5);
}

TEST(Integers, FloatsPastTheRangeFail) {
    // Ten to the 400th is past the double range and throws, like the host's float(); ten to the
    // 300th converts. from_double truncates toward zero, so -2.9 gives -2 and -0.0 gives plain 0.
    EXPECT_THROW(ints::to_double(ints::from_text("1" + std::string(400, '0'))), std::overflow_error);
    EXPECT_EQ(ints::to_double(ints::from_text("1" + std::string(300, '0'))), 1e300);
    EXPECT_EQ(ints::from_double(-0.0), Value(0));
    EXPECT_EQ(ints::from_double(-2.9), Value(-2));
}

// Sums, comparisons, int(x) of floats, float(x) and true division against
// the host's own results.
TEST(Integers, MatchTheHost) {
    // Without a host interpreter there is nothing to compare against, so the test is skipped
    // rather than failed.
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "python3.13 not found";
    std::string values = "[", floats = "[";
    for (const std::string &t : kIntegers) values += t + ",";
    for (double d : kFloats) floats += float_text(d) + ",";
    const std::string script = "import math\nA = " + values + "]\nF = " + floats + R"PY(]
def cmp(a, b):
    return 9 if b != b else (a > b) - (a < b)
def fl(a):
    try:
        return repr(float(a))
    except OverflowError:
        return "overflow"
def div(a, b):
    try:
        return repr(a / b)
    except OverflowError:
        return "overflow"
for a in A:
    print(fl(a))
    for b in A:
        print(a + b, cmp(a, b), div(a, b) if b else "-")
    for f in F:
        print(cmp(a, f))
for f in F:
    print(int(f) if math.isfinite(f) else "-")
)PY";
    // next() reads whitespace-separated words, so each printed line of three results takes three
    // calls below.
    std::istringstream host(tv::testing::run_host_python(script));
    auto next = [&] {
        std::string word;
        host >> word;
        return word;
    };
    auto repr = [](double d) {
        std::ostringstream out;
        out.precision(17);
        out << d;
        return out.str();
    };
    for (const std::string &ta : kIntegers) {
        const Value a = ints::from_text(ta);
        const std::string expected_float = next();
        if (expected_float == "overflow")
            EXPECT_THROW(ints::to_double(a), std::overflow_error) << ta;
        else
            EXPECT_EQ(ints::to_double(a), std::strtod(expected_float.c_str(), nullptr)) << ta;
        for (const std::string &tb : kIntegers) {
            const Value b = ints::from_text(tb);
            EXPECT_EQ(ints::to_text(ints::add(a, b)), next()) << ta << " + " << tb;
            EXPECT_EQ(sign_of(ints::compare(a, b)), std::stoi(next())) << ta << " <=> " << tb;
            const std::string quotient = next();
            // "-" marks a zero divisor; its sum and comparison tokens were already read, so
            // skipping keeps the stream aligned.
            if (quotient == "-") continue;
            if (quotient == "overflow") {
                EXPECT_THROW(ints::true_divide(a, b), std::overflow_error) << ta << " / " << tb;
                continue;
            }
            // repr gives the shortest digits that read back to the same double, so strtod recovers
            // the host's exact quotient and equality is exact.
            EXPECT_EQ(ints::true_divide(a, b), std::strtod(quotient.c_str(), nullptr))
                << ta << " / " << tb << " = " << repr(ints::true_divide(a, b)) << " host " << quotient;
        }
        for (double f : kFloats) EXPECT_EQ(sign_of(ints::compare(a, f)), std::stoi(next())) << ta << " <=> " << f;
    }
    for (double f : kFloats) {
        const std::string whole = next();
        // Infinities print "-" because int() of them raises in the host.
        if (whole != "-") {
            EXPECT_EQ(ints::to_text(ints::from_double(f)), whole) << f;
        }
    }
}
