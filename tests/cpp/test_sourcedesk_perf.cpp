// The coding facade's performance counters: the first records, what a
// recording changes, and the profile read from whatever the counters hold.
#include <gtest/gtest.h>

#include "coding/sourcedesk.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"

using tv::Value;
namespace desk = tv::coding::desk;

namespace {

// Builds expected values from JSON text.
Value parsed(const char *text) { return tv::json::parse(text); }

}  // namespace

TEST(PerfCounters, StartAtTheIntegerZeroInTheNamesOrder) {
    // A fresh tracker holds four timing entries, each of three counters at zero.
    EXPECT_EQ(desk::new_perf_tracker(),
              parsed(R"({"indexing": {"total_ms": 0, "count": 0, "last_ms": 0},
                         "retrieval": {"total_ms": 0, "count": 0, "last_ms": 0},
                         "search": {"total_ms": 0, "count": 0, "last_ms": 0},
                         "embedding": {"total_ms": 0, "count": 0, "last_ms": 0}})"));
    const Value tracker = desk::new_perf_tracker();
    // The zeros are integers, not floats.
    EXPECT_TRUE(tracker.get("search")->get("total_ms")->is_int());
}

TEST(PerfCounters, ARecordingSumsCountsAndRoundsTheLast) {
    // Trace: from integer zeros, recording 5 ms gives the float total 5.0 and count 1. Adding 2.25
    // gives total 7.25 and count 2, while `last_ms` keeps 2.25 rounded to one decimal, 2.2.
    desk::PerfTiming first = desk::add_timing(Value(0), Value(0), 5);
    EXPECT_TRUE(first.total_ms.is_double());
    EXPECT_EQ(first.total_ms, Value(5.0));
    EXPECT_EQ(first.count, Value(1));
    desk::PerfTiming next = desk::add_timing(first.total_ms, first.count, 2.25);
    EXPECT_EQ(next.total_ms, Value(7.25));
    EXPECT_EQ(next.count, Value(2));
    EXPECT_EQ(next.last_ms, Value(2.2));
    // A caller's float count stays a float.
    EXPECT_EQ(desk::add_timing(Value(1), Value(2.0), 1).count, Value(3.0));
    // A total that is not a number raises `TypeError` instead of being summed.
    EXPECT_THROW(desk::add_timing(Value("x"), Value(0), 1), tv::TypeError);
}

TEST(PerfCounters, TheProfileAveragesEveryEntryInItsOrder) {
    // Each entry's average is `total_ms` / `count`, rounded to one decimal: 7.25 / 2 = 3.625 gives
    // 3.6, and 30 / 4 gives 7.5. Entries outside the tracker's names, such as "mine", are averaged
    // too, and `last_ms` is dropped.
    const Value profile = desk::perf_profile(parsed(
        R"({"search": {"total_ms": 7.25, "count": 2, "last_ms": 2.2}, "mine": {"total_ms": 30, "count": 4},
            "indexing": {"total_ms": 0, "count": 0, "last_ms": 0}})"));
    EXPECT_EQ(profile, parsed(R"({"search": {"avg_ms": 3.6, "count": 2}, "mine": {"avg_ms": 7.5, "count": 4},
                                  "indexing": {"avg_ms": 0, "count": 0}})"));
    // A zero count gives the integer 0 as its average rather than dividing.
    EXPECT_TRUE(profile.get("indexing")->get("avg_ms")->is_int());
    // Both `total_ms` and `count` must be present, or `perf_profile` raises `KeyError`.
    EXPECT_THROW(desk::perf_profile(parsed(R"({"search": {"total_ms": 1}})")), tv::KeyError);
    EXPECT_THROW(desk::perf_profile(parsed(R"({"search": {"count": 1}})")), tv::KeyError);
}
