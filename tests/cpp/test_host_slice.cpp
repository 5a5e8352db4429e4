/*
 * Checks tv::host_page against the host Python's own slicing. It writes one script that prints
 * range(n)[a:a + c] as start and stop for every case, runs it, and reads the pairs back in case
 * order. The bounds from the script are compared with host_page's bounds, computed from offset and
 * count parsed as integers of any size. Both sides write an empty page as 0 0.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/host_slice.hpp"
#include "core/integers.hpp"
#include "host_python.hpp"

namespace {

// A list length with a page offset and count.
struct Case {
    size_t n;
    const char *start, *count;  // decimal, of any size
};

// offset and limit of a page, as list[offset:offset + limit] takes them: the
// sum is exact, also where each of them lies past 64 bits and the sum does not.
const std::vector<Case> kCases = {
    {10, "0", "2"},   {10, "8", "2"},    {10, "9", "5"},   {10, "10", "2"}, {10, "25", "2"},
    {10, "-2", "2"},  {10, "-3", "2"},   {10, "-20", "5"}, {10, "0", "-8"}, {10, "4", "-1"},
    {10, "0", "0"},   {0, "0", "5"},     {3, "1", "9223372036854775807"},
    {3, "9223372036854775807", "1"},     {3, "-1", "-9223372036854775808"},
    {3, "-9223372036854775808", "-1"},   {3, "9223372036854775807", "9223372036854775807"},
    {3, "9223372036854775808", "0"},     {3, "-18446744073709551616", "5"},
    {5, "-1180591620717411303424", "1180591620717411303427"},
    {5, "1180591620717411303424", "-1180591620717411303422"},
    {5, "2", "-9223372036854775810"},    {5, "-9223372036854775809", "9223372036854775811"},
};

}  // namespace

TEST(HostSlice, PagesAsTheHostSlicesThem) {
    // Skips the test when no host Python is found, since the expected values come from it.
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "no host python";
    std::ostringstream code;
    code << "for n, a, c in [";
    for (const Case &c : kCases) code << "(" << c.n << "," << c.start << "," << c.count << "),";
    // An empty range prints 0 0, because its start and stop can be any equal pair.
    code << "]:\n    r = range(n)[a:a + c]\n    print(r.start, r.stop) if len(r) else print(0, 0)\n";
    std::istringstream expected(tv::testing::run_host_python(code.str()));
    for (const Case &c : kCases) {
        size_t first, last;
        expected >> first >> last;
        auto [a, b] = tv::host_page(c.n, tv::integers::from_text(c.start), tv::integers::from_text(c.count));
        // An empty page is written as 0 0 here too, so it matches whatever bounds the host gave.
        if (a == b) a = b = 0;
        EXPECT_EQ(a, first) << c.n << " " << c.start << " " << c.count;
        EXPECT_EQ(b, last) << c.n << " " << c.start << " " << c.count;
    }
}
