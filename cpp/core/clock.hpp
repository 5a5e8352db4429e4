// Wall-clock stamps as the host's datetime prints them.
#pragma once

#include <cstdint>
#include <string>

namespace tv::clock {

// datetime.now().isoformat(): naive local time, microseconds left out when zero.
std::string now_iso();
// (datetime.now() - timedelta(days=days)).isoformat(). Throws
// std::overflow_error / tv::ValueError with the host's texts when the result
// leaves the years 1..9999 or `days` is not finite.
std::string iso_days_ago(double days);
// datetime.now().strftime(fmt), e.g. "%Y%m%d_%H%M%S" ("%f" gives microseconds).
std::string now_strftime(const char *fmt);
// Seconds since the epoch as a double (time.time()).
double now_seconds();
// Monotonic seconds (time.perf_counter()).
double monotonic_seconds();
// Process-wide counter that only goes up (for unique names within one run).
uint64_t next_counter();

// A naive local date and time, as the host's datetime holds it.
struct LocalDateTime {
    int year = 1, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};

LocalDateTime now_local();                    // datetime.now()
std::string isoformat(const LocalDateTime &t);  // datetime.isoformat()
// t - timedelta(days=days), naive wall-clock arithmetic (no time zone rules).
LocalDateTime minus_days(const LocalDateTime &t, double days);

}  // namespace tv::clock
