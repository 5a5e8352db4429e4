// The coding facade's performance counters: what a recording changes, the
// integer zeros before the first one, and threads that record at once.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "coding/sourcedesk.hpp"

using tv::Value;
using tv::coding::desk::PerfCounters;

namespace {

const Value &counter(const Value &all, const char *name) { return *all.get(name); }

}  // namespace

TEST(PerfCounters, RecordingsSumCountAndRoundTheLast) {
    PerfCounters perf;
    perf.record("retrieval", 5);
    perf.record("retrieval", 2.25);
    perf.record(std::string("search\0x", 8), 3);  // a name is the whole text
    perf.record("parsing", 3);
    Value all = perf.counters();
    const Value &retrieval = counter(all, "retrieval");
    EXPECT_EQ(*retrieval.get("total_ms"), Value(7.25));
    EXPECT_EQ(*retrieval.get("count"), Value(2));
    EXPECT_EQ(*retrieval.get("last_ms"), Value(2.2));
    // Before any recording the times are the integer 0, not 0.0.
    const Value &search = counter(all, "search");
    EXPECT_TRUE(search.get("total_ms")->is_int() && search.get("last_ms")->is_int());
    EXPECT_EQ(all.as_object().size(), 4u);
    EXPECT_EQ(all.get("parsing"), nullptr);

    Value profile = perf.profile();
    EXPECT_EQ(*counter(profile, "retrieval").get("avg_ms"), Value(3.6));
    EXPECT_TRUE(counter(profile, "search").get("avg_ms")->is_int());
}

TEST(PerfCounters, ATimedCallThatFailsRecordsNothing) {
    PerfCounters perf;
    EXPECT_EQ(perf.timed("indexing", [] { return 7; }), 7);
    EXPECT_THROW(perf.timed("indexing", []() -> int { throw std::runtime_error("down"); }), std::runtime_error);
    EXPECT_EQ(*counter(perf.counters(), "indexing").get("count"), Value(1));
}

TEST(PerfCounters, ThreadsRecordingAtOnceLoseNothing) {
    PerfCounters perf;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) perf.record("search", 1);
        });
    for (std::thread &t : threads) t.join();
    Value search = counter(perf.counters(), "search");
    EXPECT_EQ(*search.get("count"), Value(8000));
    EXPECT_EQ(*search.get("total_ms"), Value(8000.0));
}
