// Time stamps checked against the host's datetime (python3.13).
#include <time.h>

#include <cmath>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/errors.hpp"

namespace {

using namespace tv::clock;

// isoformat appends six microsecond digits only when microseconds are nonzero, and pads the year
// to four digits, so year 24 becomes "0024".
TEST(Clock, IsoformatLeavesOutZeroMicroseconds) {
    EXPECT_EQ(isoformat({2024, 5, 1, 10, 20, 30, 0}), "2024-05-01T10:20:30");
    EXPECT_EQ(isoformat({24, 5, 1, 10, 20, 30, 5}), "0024-05-01T10:20:30.000005");
    EXPECT_EQ(isoformat({9999, 12, 31, 23, 59, 59, 999999}), "9999-12-31T23:59:59.999999");
}

// minus_days takes a fractional day count and rounds the result to whole microseconds; the base
// keeps 5 microseconds so each row shows whether that tail survives.
TEST(Clock, MinusDaysIsNaiveArithmeticWithTheHostsRounding) {
    // Expected: (datetime(2024, 3, 10, 12, 0, 0, 5) - timedelta(days=d)).isoformat()
    struct Row {
        double days;
        const char *expected;
    };
    // Worked rows: 0.1 day is 8640 s, so 12:00 becomes 09:36. 1e-12 day is under a microsecond and
    // leaves the base unchanged. 6.103515625e-05 day is 5273437.5 us, rounded to the even 5273438,
    // which gives 11:59:54.726567. -0.5000000001 day adds 43200 s plus 8.64 us, rounded to 9,
    // which gives 00:00:00.000014 on the next day.
    const Row rows[] = {
        {0, "2024-03-10T12:00:00.000005"},
        {1, "2024-03-09T12:00:00.000005"},
        {7, "2024-03-03T12:00:00.000005"},
        {0.5, "2024-03-10T00:00:00.000005"},
        {1e-12, "2024-03-10T12:00:00.000005"},
        {-0.5000000001, "2024-03-11T00:00:00.000014"},
        {0.1, "2024-03-10T09:36:00.000005"},
        {30, "2024-02-09T12:00:00.000005"},
        {365.25, "2023-03-11T06:00:00.000005"},
        {6.103515625e-05, "2024-03-10T11:59:54.726567"},   // x.5 us, rounded to even
        {0.00018310546875, "2024-03-10T11:59:44.179693"},  // x.5 us, rounded to even
        {-6.103515625e-05, "2024-03-10T12:00:05.273443"},
        {70.3, "2023-12-31T04:48:00.000005"},
        {0.3333333333333333, "2024-03-10T04:00:00.000005"},
    };
    const LocalDateTime base{2024, 3, 10, 12, 0, 0, 5};
    for (const Row &r : rows) EXPECT_EQ(isoformat(minus_days(base, r.days)), r.expected) << r.days;
    // These three rows show the leap-year rule: 2024 and 2000 have a 29 February, while 1900, a
    // century year not divisible by 400, does not.
    EXPECT_EQ(isoformat(minus_days({2024, 3, 1}, 1)), "2024-02-29T00:00:00");
    EXPECT_EQ(isoformat(minus_days({2000, 3, 1}, 1)), "2000-02-29T00:00:00");
    EXPECT_EQ(isoformat(minus_days({1900, 3, 1}, 1)), "1900-02-28T00:00:00");
}

// Two failures give std::overflow_error. A result outside years 1 to 9999 gives the range text. A
// day count that truncates toward zero and fits a 32-bit int but exceeds 999999999 in magnitude
// gives the "days=" text. Counts beyond the 32-bit range, such as -2147483648.5 or 3e9, and
// infinity each give their own text.
TEST(Clock, MinusDaysOutOfRangeFailsWithTheHostsText) {
    struct Row {
        LocalDateTime base;
        double days;
        const char *message;
    };
    const Row rows[] = {
        {{1, 1, 1}, 1, "date value out of range"},
        {{9999, 12, 31, 23, 59, 59, 999999}, -1e-5, "date value out of range"},
        {{2024, 1, 1}, 1e6, "date value out of range"},
        {{2024, 1, 1}, 1e9, "days=1000000000; must have magnitude <= 999999999"},
        {{2024, 1, 1}, -1e9, "days=-1000000000; must have magnitude <= 999999999"},
        {{2024, 1, 1}, 2147483647.5, "days=2147483647; must have magnitude <= 999999999"},
        {{2024, 1, 1}, -2147483648.0, "days=-2147483648; must have magnitude <= 999999999"},
        {{2024, 1, 1}, -2147483648.5, "Python int too large to convert to C int"},
        {{2024, 1, 1}, 3e9, "Python int too large to convert to C int"},
        {{2024, 1, 1}, 1e20, "Python int too large to convert to C int"},
        {{2024, 1, 1}, INFINITY, "cannot convert float infinity to integer"},
    };
    // A call that returns counts as a failure, and only overflow_error is caught, so any other
    // exception type escapes and fails the test.
    for (const Row &r : rows) {
        try {
            minus_days(r.base, r.days);
            ADD_FAILURE() << r.days << " did not fail";
        } catch (const std::overflow_error &e) {
            EXPECT_STREQ(e.what(), r.message) << r.days;
        }
    }
    // NaN is the one input that raises tv::ValueError instead of overflow_error.
    try {
        minus_days({2024, 1, 1}, NAN);
        ADD_FAILURE() << "NaN did not fail";
    } catch (const tv::ValueError &e) {
        EXPECT_STREQ(e.what(), "cannot convert float NaN to integer");
    }
}

TEST(Clock, NowIsLocalWallClockTime) {
    // The fraction is optional because isoformat leaves it out when microseconds are zero.
    static const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
    // time() reads the kernel's coarse clock, which may still show the last
    // second when the precise clock has moved on: bound with the precise one.
    const auto precise_now = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    // The stamp is taken between two precise readings, so its seconds must fall within that pair.
    const time_t before = precise_now();
    const std::string stamp = now_iso();
    const time_t after = precise_now();
    ASSERT_TRUE(std::regex_match(stamp, iso)) << stamp;
    // When present, the tail always has six digits, and it can never be ".000000" because zero
    // microseconds are left out.
    EXPECT_NE(stamp.substr(19), ".000000");
    struct tm tm;
    localtime_r(&before, &tm);
    char lo[32], hi[32];
    strftime(lo, sizeof lo, "%Y-%m-%dT%H:%M:%S", &tm);
    localtime_r(&after, &tm);
    strftime(hi, sizeof hi, "%Y-%m-%dT%H:%M:%S", &tm);
    // Fixed-width, zero-padded fields in most-significant-first order make text comparison agree
    // with time order.
    EXPECT_GE(stamp.substr(0, 19), std::string(lo));
    EXPECT_LE(stamp.substr(0, 19), std::string(hi));
}

TEST(Clock, DaysAgoComparesAsText) {
    const std::string week_ago = iso_days_ago(7);
    const std::string now = now_iso();
    EXPECT_LT(week_ago, now);
    EXPECT_LT(iso_days_ago(8), week_ago);
    // iso_days_ago(0) is taken after now. It is compared only with now's seconds prefix, because a
    // later stamp with zero microseconds would be shorter and sort below a stamp that has a
    // fraction.
    EXPECT_GE(iso_days_ago(0), now.substr(0, 19));
}

TEST(Clock, StrftimeNames) {
    static const std::regex stamp(R"(\d{8}_\d{6})");
    EXPECT_TRUE(std::regex_match(now_strftime("%Y%m%d_%H%M%S"), stamp));
    EXPECT_TRUE(std::regex_match(now_strftime("%H%M%S"), std::regex(R"(\d{6})")));
    // Handled by datetime itself, not by the C library: %f, and the empty
    // zone of a naive time.
    EXPECT_TRUE(std::regex_match(now_strftime("%f|%z|%Z|%%f"), std::regex(R"(\d{6}\|\|\|%f)")));
    // An empty format yields an empty string, and text with no directives passes through
    // unchanged.
    EXPECT_EQ(now_strftime(""), "");
    EXPECT_EQ(now_strftime("plain"), "plain");
}

TEST(Clock, SecondsAndMonotonic) {
    // now_seconds is epoch seconds, allowed a 2 s gap from time(). The two monotonic readings may
    // be equal but must not go backwards.
    EXPECT_NEAR(now_seconds(), static_cast<double>(time(nullptr)), 2.0);
    const double a = monotonic_seconds();
    const double b = monotonic_seconds();
    EXPECT_LE(a, b);
}

TEST(Clock, CounterIsUniqueAcrossThreads) {
    constexpr int kThreads = 8, kEach = 1000;
    // Each thread gets its own vector, so its pushes need no lock.
    std::vector<std::vector<uint64_t>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) seen[t].push_back(next_counter());
        });
    for (auto &th : threads) th.join();
    std::set<uint64_t> all;
    for (const auto &v : seen) {
        // Each thread's own values must rise strictly, and the set size of 8000 shows that no
        // value repeats across threads.
        for (size_t i = 1; i < v.size(); ++i) EXPECT_LT(v[i - 1], v[i]);
        all.insert(v.begin(), v.end());
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
