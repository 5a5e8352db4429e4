// Wall-clock stamps as the host's datetime prints them.
#pragma once

#include <cstdint>
#include <string>

namespace tv::clock {

// datetime.now().isoformat(): naive local time, microseconds left out when zero.
std::string now_iso();
// (datetime.now() - timedelta(days=days)).isoformat()
std::string iso_days_ago(double days);
// datetime.now().strftime(fmt), e.g. "%Y%m%d_%H%M%S".
std::string now_strftime(const char *fmt);
// Seconds since the epoch as a double (time.time()).
double now_seconds();
// Monotonic seconds (time.perf_counter()).
double monotonic_seconds();
// Process-wide counter that only goes up (for unique names within one run).
uint64_t next_counter();

}  // namespace tv::clock
