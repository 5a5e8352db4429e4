// The layouts of the facade's tool results and their error texts.
#include "coding/sourcedesk/internal.hpp"

namespace tv::coding::desk {

namespace {

// Seeds every success layout with status "ok"; callers then add their own fields.
Object ok() {
    Object out;
    out.set("status", "ok");
    return out;
}

}  // namespace

Value error_result(const std::string &message) {
    Object out;
    out.set("status", "error");
    out.set("message", message);
    return Value(std::move(out));
}

// An empty path is reported as "/". The items field is always null here; only the count is
// carried.
Value listing_result(const std::string &path, int64_t count) {
    Object out = ok();
    out.set("path", path.empty() ? "/" : path);
    out.set("items", Value());
    out.set("count", Value(static_cast<long long>(count)));
    return Value(std::move(out));
}

Value snapshot_result(bool committed, const std::string &message) {
    // A snapshot that did not commit always becomes this fixed error text. A committed one carries
    // a null sha and the given message.
    if (!committed) return error_result("Snapshot failed. Is .brisol initialized? (Requires brisol DAG backend)");
    Object out = ok();
    out.set("sha", Value());
    out.set("message", message);
    return Value(std::move(out));
}

Value comparison_result(bool compared, const std::string &sha_a, const std::string &sha_b) {
    // Both SHAs are named in the error text so the caller can tell which pair failed. On success
    // the diff field is null.
    if (!compared)
        return error_result("Could not compare snapshots " + sha_a + " vs " + sha_b +
                            ". Check SHAs or .brisol availability.");
    Object out = ok();
    out.set("sha_a", sha_a);
    out.set("sha_b", sha_b);
    out.set("diff", Value());
    return Value(std::move(out));
}

Value performance_report(const Value &tracker) {
    Object out = ok();
    // The profile holds only each counter's average and count, as perf_profile builds them.
    out.set("profile", perf_profile(tracker));
    return Value(std::move(out));
}

}  // namespace tv::coding::desk
