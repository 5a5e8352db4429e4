// The facade's performance counters and its token estimate of a file on disk.
#include "coding/sourcedesk.hpp"
#include "core/files.hpp"
#include "core/errors.hpp"
#include "core/host_math.hpp"
#include "core/host_records.hpp"
#include "core/integers.hpp"

namespace tv::coding::desk {

namespace {

// Throws KeyError naming the key when it is absent, so a counter record that lacks "count" or
// "total_ms" fails instead of reading as zero.
const Value &entry_value(const Value &entry, const char *key) {
    const Value *found = host::as_record(entry).find(key);
    if (!found) throw KeyError(key);
    return *found;
}

}  // namespace

// Starts every name in kPerfNames at total_ms, count and last_ms of 0, so later updates and
// profiles always find all three fields.
Value new_perf_tracker() {
    Object tracker;
    for (const char *name : kPerfNames) {
        Object counter;
        counter.set("total_ms", 0);
        counter.set("count", 0);
        counter.set("last_ms", 0);
        tracker.set(name, Value(std::move(counter)));
    }
    return Value(std::move(tracker));
}

// The count stays a float when it is stored as one and otherwise goes through integers::add.
// last_ms is only the latest elapsed time rounded to one decimal, e.g. 12.34 gives 12.3, while
// total_ms keeps the unrounded sum.
PerfTiming add_timing(const Value &total_ms, const Value &count, double elapsed_ms) {
    const host::Number total = host::number_of(total_ms), times = host::number_of(count);
    return {Value(total.as_double() + elapsed_ms),
            times.is_float ? Value(times.d + 1) : integers::add(times.integer, Value(1)),
            Value(hostmath::round_to(elapsed_ms, 1))};
}

// avg_ms is total_ms divided by count and rounded to one decimal when count is above zero, else 0;
// e.g. total 10 over count 3 gives 3.3. The count is passed through as stored, and last_ms is not
// reported.
Value perf_profile(const Value &tracker) {
    Object out;
    for (const auto &[name, entry] : host::as_record(tracker)) {
        const Value &count = entry_value(entry, "count");
        const host::Number times = host::number_of(count);
        const host::Number total = host::number_of(entry_value(entry, "total_ms"));
        Object summary;
        summary.set("avg_ms", host::less(host::number_of(Value(0)), times)
                                  ? Value(hostmath::round_to(host::divide(total, times), 1))
                                  : Value(0));
        summary.set("count", count);
        out.set(name, Value(std::move(summary)));
    }
    return Value(std::move(out));
}

// The estimate is the byte size on disk times tokens_per_char, truncated toward zero, e.g. 1000
// bytes at 0.25 gives 250. A missing path gives 0.
int64_t estimate_file_tokens(const std::string &path, double tokens_per_char) {
    files::Stat st = files::fs().stat(path);
    if (st.kind == files::Kind::Missing) return 0;
    return static_cast<int64_t>(static_cast<double>(st.size) * tokens_per_char);
}

}  // namespace tv::coding::desk
