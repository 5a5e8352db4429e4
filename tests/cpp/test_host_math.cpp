// The host's float summation and rounding: expected values from python3.13.
#include "core/host_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

namespace hostmath = tv::hostmath;

namespace {

double host_sum(const std::vector<double> &items) {
    hostmath::FloatSum sum;
    for (double x : items) sum.add(x);
    return sum.result();
}

TEST(HostMath, SumIsCompensatedAsTheHosts) {
    EXPECT_EQ(host_sum(std::vector<double>(10, 0.1)), 1.0);  // sum([0.1] * 10)
    // A plain left-to-right sum loses the 1.0 inside 1e100 and gives 0; the compensated sum
    // recovers it.
    EXPECT_EQ(host_sum({1e100, 1.0, -1e100}), 1.0);            // sum([1e100, 1.0, -1e100])
    EXPECT_EQ(host_sum({0.1, 0.2, 0.3}), 0.6);                 // a plain loop gives 0.6000000000000001
    EXPECT_EQ(host_sum({}), 0.0);
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(host_sum({inf, 1.0}), inf);  // the compensation never turns inf into nan
    // The result must be +0.0, not -0.0.
    EXPECT_TRUE(std::signbit(host_sum({-0.0, -0.0})) == false);  // 0 + -0.0 + -0.0 is 0.0 in the host
}

TEST(HostMath, RoundsHalfToEvenOnTheBinaryValue) {
    struct Case {
        double x;
        int digits;
        double want;
    };
    // Rounding works on the stored binary value. 2.675 is stored just below 2.675 and gives 2.67,
    // while 2.25 is an exact tie and goes to the even 2.2.
    for (const Case &c : std::vector<Case>{{2.675, 2, 2.67},
                                           {2.25, 1, 2.2},
                                           {0.0105, 3, 0.011},  // 0.010500000000000000305... in binary
                                           {0.0115, 3, 0.011},  // 0.011499999999999999... in binary
                                           {1.9, 3, 1.9},
                                           {0.7666666666666667, 3, 0.767},
                                           {-0.0005, 3, -0.001},
                                           {-0.0001, 3, -0.0},
                                           {0.0004, 3, 0.0},
                                           {6.6150000000000002, 3, 6.615},
                                           {123456.78949, 4, 123456.7895},
                                           {1e12 + 0.3, 3, 1e12 + 0.3}})
        EXPECT_EQ(hostmath::round_to(c.x, c.digits), c.want) << c.x;
    // A small negative value rounds to -0.0 and keeps its sign.
    EXPECT_TRUE(std::signbit(hostmath::round_to(-0.0001, 3)));
    EXPECT_FALSE(std::signbit(hostmath::round_to(0.0004, 3)));
}

// The quick path for values far from a tie gives what the printed digits give.
TEST(HostMath, RoundingAgreesWithThePrintedDigits) {
    // A fixed seed makes the same 200000 cases each run.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> magnitude(-9, 7);
    for (int i = 0; i < 200000; ++i) {
        // Magnitudes span 1e-9 to 1e7, with a random sign.
        const double x = std::pow(10.0, magnitude(rng)) * (rng() % 2 ? 1 : -1);
        const int digits = static_cast<int>(rng() % 9);
        char buf[512];
        // %.*f rounds the exact binary value, and strtod reads back the nearest double, which
        // round_to must equal.
        std::snprintf(buf, sizeof buf, "%.*f", digits, x);
        ASSERT_EQ(hostmath::round_to(x, digits), std::strtod(buf, nullptr)) << x << " " << digits;
    }
}

}  // namespace
