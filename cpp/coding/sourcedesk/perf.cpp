// The facade's performance counters and its token estimate of a file on disk.
#include "coding/sourcedesk.hpp"
#include "core/files.hpp"
#include "core/host_math.hpp"

namespace tv::coding::desk {

void PerfCounters::record(std::string_view op, double elapsed_ms) {
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (op != kNames[i]) continue;
        std::lock_guard g(mu_);
        Counter &c = counters_[i];
        c.total_ms += elapsed_ms;
        ++c.count;
        c.last_ms = hostmath::round_to(elapsed_ms, 1);
        return;
    }
}

Value PerfCounters::counters() const {
    std::lock_guard g(mu_);
    Object out;
    for (size_t i = 0; i < std::size(kNames); ++i) {
        const Counter &c = counters_[i];
        const bool recorded = c.count > 0;
        Object counter;
        counter.set("total_ms", recorded ? Value(c.total_ms) : Value(0));
        counter.set("count", c.count);
        counter.set("last_ms", recorded ? Value(c.last_ms) : Value(0));
        out.set(kNames[i], Value(std::move(counter)));
    }
    return Value(std::move(out));
}

Value PerfCounters::profile() const {
    std::lock_guard g(mu_);
    Object out;
    for (size_t i = 0; i < std::size(kNames); ++i) {
        const Counter &c = counters_[i];
        Object entry;
        entry.set("avg_ms", c.count > 0 ? Value(hostmath::round_to(c.total_ms / static_cast<double>(c.count), 1))
                                        : Value(0));
        entry.set("count", c.count);
        out.set(kNames[i], Value(std::move(entry)));
    }
    return Value(std::move(out));
}

int64_t estimate_file_tokens(const std::string &path, double tokens_per_char) {
    files::Stat st = files::fs().stat(path);
    if (st.kind == files::Kind::Missing) return 0;
    return static_cast<int64_t>(static_cast<double>(st.size) * tokens_per_char);
}

}  // namespace tv::coding::desk
