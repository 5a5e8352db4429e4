#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/host_slice.hpp"
#include "host_python.hpp"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

struct Case {
    size_t n;
    int64_t start, count;
};

// offset and limit of a page, as list[offset:offset + limit] takes them.
const std::vector<Case> kCases = {
    {10, 0, 2},  {10, 8, 2},   {10, 9, 5},     {10, 10, 2},  {10, 25, 2}, {10, -2, 2},
    {10, -3, 2}, {10, -20, 5}, {10, 0, -8},    {10, 4, -1},  {10, 0, 0},  {0, 0, 5},
    {3, 1, kMax}, {3, kMax, 1}, {3, -1, kMin}, {3, kMin, -1}, {3, kMax, kMax},
};

}  // namespace

TEST(HostSlice, PagesAsTheHostSlicesThem) {
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "no host python";
    std::ostringstream code;
    code << "for n, a, c in [";
    for (const Case &c : kCases) code << "(" << c.n << "," << c.start << "," << c.count << "),";
    code << "]:\n    r = range(n)[a:a + c]\n    print(r.start, r.stop) if len(r) else print(0, 0)\n";
    std::istringstream expected(tv::testing::run_host_python(code.str()));
    for (const Case &c : kCases) {
        size_t first, last;
        expected >> first >> last;
        auto [a, b] = tv::host_slice(c.n, c.start, tv::host_slice_stop(c.start, c.count));
        if (a == b) a = b = 0;
        EXPECT_EQ(a, first) << c.n << " " << c.start << " " << c.count;
        EXPECT_EQ(b, last) << c.n << " " << c.start << " " << c.count;
    }
}
