/*
 * Produces wall-clock stamps in the forms the host's datetime gives. Each stamp reads the
 * real-time clock once and turns it into local broken-down time, then formats it with isoformat or
 * strftime. minus_days turns a date into microseconds since 0001-01-01 and subtracts a timedelta
 * rounded as the host rounds it, using 128-bit arithmetic. It then checks the result against years
 * 1..9999 and converts it back. Monotonic seconds and a process-wide counter sit alongside.
 */
#include "core/clock.hpp"

#include <time.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/errors.hpp"

namespace tv::clock {

namespace {

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;
// The largest magnitude of days a timedelta may hold.
constexpr int64_t kMaxTimedeltaDays = 999999999;
constexpr char kIntTooLarge[] = "Python int too large to convert to C int";

// Days since 0001-01-01 in the proleptic Gregorian calendar (the host's date
// ordinal minus one).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    // Counts years from March, so January and February belong to the previous year and a leap day
    // falls last. Example: 0001-01-01 gives y=0, doy=306, doe=306, result 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 306;
}

void civil_from_days(int64_t days, LocalDateTime &t) {
    // Shifts day 0 (0001-01-01) to the March-based count. Example: days 0 gives z=306, yoe 0, doy
    // 306, mp 10, so day 1, month 1, year 0+1 = 1.
    const int64_t z = days + 306;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = static_cast<int>(yoe + era * 400 + (t.month <= 2));
}

using Micros = __int128;  // a timedelta's full range does not fit in 64 bits

// Rounds toward minus infinity. Example: -1 / 86400000000 gives q=0 with a non-zero remainder and
// differing signs, so the result is -1.
Micros floor_div(Micros a, Micros b) {
    Micros q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Total microseconds of timedelta(days=days), rounded as the host rounds:
// the whole days exactly, the fraction through one float product, the
// sub-microsecond rest half to even.
Micros timedelta_micros(double days) {
    if (std::isnan(days)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(days)) throw std::overflow_error("cannot convert float infinity to integer");
    double whole;
    const double frac = std::modf(days, &whole);
    // Far beyond any C int of days: the host fails while converting them.
    if (std::fabs(whole) > 1e10) throw std::overflow_error(kIntTooLarge);
    // Whole days are multiplied exactly in 128 bits, because 999999999 days of microseconds exceed
    // the int64 range.
    Micros total = static_cast<Micros>(static_cast<int64_t>(whole)) * kMicrosPerDay;
    if (frac != 0) {
        double frac_whole;
        const double leftover = std::modf(frac * static_cast<double>(kMicrosPerDay), &frac_whole);
        total += static_cast<int64_t>(frac_whole);
        double rounded = std::round(leftover);
        // An exact .5 tie rounds so the total becomes even. With total 1 and leftover 0.5: odd=1,
        // rounded = 2*round(0.75)-1 = 1, giving 2. With total 0: rounded = 2*round(0.25) = 0.
        if (std::fabs(rounded - leftover) == 0.5) {
            const int odd = static_cast<int>(total & 1);
            rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
        }
        total += static_cast<int64_t>(rounded);
    }
    // Day count as the host normalizes it, with floor division: a total of -1 microsecond is day
    // -1.
    const Micros normalized_days = floor_div(total, kMicrosPerDay);
    if (normalized_days > INT_MAX || normalized_days < INT_MIN) throw std::overflow_error(kIntTooLarge);
    if (normalized_days > kMaxTimedeltaDays || normalized_days < -kMaxTimedeltaDays) {
        throw std::overflow_error("days=" + std::to_string(static_cast<int64_t>(normalized_days)) +
                                  "; must have magnitude <= 999999999");
    }
    return total;
}

// The host's datetime.strftime handles these itself: "%f" is the
// microsecond, and a naive time has an empty "%z", "%:z" and "%Z".
std::string expand_datetime_codes(const char *fmt, int microsecond) {
    // "%f" becomes six digits, and "%z", "%Z" and "%:z" are dropped. Every other "%x" pair is
    // copied whole, so "%%f" reaches strftime as "%%f" and prints "%f". A trailing lone "%" is
    // copied as it is.
    std::string out;
    for (const char *p = fmt; *p; ++p) {
        if (*p != '%' || !p[1]) {
            out += *p;
            continue;
        }
        const char c = p[1];
        if (c == 'f') {
            // Six digits plus the terminator; microsecond stays below 1000000.
            char buf[8];
            std::snprintf(buf, sizeof buf, "%06d", microsecond);
            out += buf;
            ++p;
        } else if (c == 'z' || c == 'Z') {
            ++p;
        } else if (c == ':' && p[2] == 'z') {
            p += 2;
        } else {
            out += '%';
            out += c;
            ++p;
        }
    }
    return out;
}

// One clock read feeds both the broken-down time and the microsecond, so the two always agree.
void read_now(struct tm &tm, int &microsecond) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t secs = ts.tv_sec;
    localtime_r(&secs, &tm);
    microsecond = static_cast<int>(ts.tv_nsec / 1000);
}

}  // namespace

LocalDateTime now_local() {
    struct tm tm;
    LocalDateTime t;
    read_now(tm, t.microsecond);
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

std::string isoformat(const LocalDateTime &t) {
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                          t.hour, t.minute, t.second);
    // Microseconds are appended only when non-zero, as the host's isoformat does.
    if (t.microsecond) std::snprintf(buf + n, sizeof buf - n, ".%06d", t.microsecond);
    return buf;
}

LocalDateTime minus_days(const LocalDateTime &t, double days) {
    const Micros delta = timedelta_micros(days);
    const int64_t day_micros =
        ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000000 + t.microsecond;
    const int64_t micros = days_from_civil(t.year, t.month, t.day) * kMicrosPerDay + day_micros;
    // The first microsecond of year 10000: valid results lie from 0 up to just before it.
    const int64_t limit = days_from_civil(10000, 1, 1) * kMicrosPerDay;
    // Kept in 128 bits until the range check, since delta alone can exceed int64.
    const Micros difference = micros - delta;
    if (difference < 0 || difference >= limit) throw std::overflow_error("date value out of range");
    const int64_t result = static_cast<int64_t>(difference);
    LocalDateTime out;
    // result is non-negative here, so plain / and % act as floors. Example: 2024-03-01 00:00 minus
    // 1 day gives the day before, 2024-02-29.
    civil_from_days(result / kMicrosPerDay, out);
    int64_t rest = result % kMicrosPerDay;
    out.microsecond = static_cast<int>(rest % 1000000);
    rest /= 1000000;
    out.second = static_cast<int>(rest % 60);
    out.minute = static_cast<int>(rest / 60 % 60);
    out.hour = static_cast<int>(rest / 3600);
    return out;
}

std::string now_iso() { return isoformat(now_local()); }

std::string iso_days_ago(double days) { return isoformat(minus_days(now_local(), days)); }

std::string now_strftime(const char *fmt) {
    struct tm tm;
    int microsecond;
    read_now(tm, microsecond);
    const std::string format = expand_datetime_codes(fmt, microsecond);
    // A format of only dropped codes, such as "%Z", expands to nothing.
    if (format.empty()) return "";
    // strftime reports 0 both for "too small" and for an empty result; the
    // host gives up growing at 256 bytes per format byte, and so do we.
    for (size_t size = 1024;; size *= 2) {
        std::vector<char> buf(size);
        const size_t n = std::strftime(buf.data(), size, format.c_str(), &tm);
        if (n > 0) return std::string(buf.data(), n);
        if (size >= 256 * format.size()) return "";
    }
}

double now_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Unaffected by changes to the wall clock, so it suits measuring intervals.
double monotonic_seconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t next_counter() {
    static std::atomic<uint64_t> counter{0};
    // Relaxed order is enough, since only uniqueness of the values matters. The first call returns
    // 0.
    return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace tv::clock
