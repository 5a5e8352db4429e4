// Detailed cache statistics: totals, per-file freshness from the disk, advice.
#include <algorithm>
#include <cstring>

#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"

namespace tv::coding {

using vault::get;
using vault::kZero;

namespace {

Value count_value(size_t n) { return Value(static_cast<long long>(n)); }

}  // namespace

Value CodingContextStore::get_detailed_cache_stats(const std::string &agent_id) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List contexts = s.load_list(agent_id, kFileContexts);
    Impl::List sessions = s.load_list(agent_id, kCodingSessions);

    // Each verdict's position is its slot in counts: 0 fresh, 1 stale, 2 missing, 3 unknown. The
    // advice below reads slots 1 and 2.
    static const char *const kVerdicts[] = {"fresh", "stale", "missing", "unknown"};
    size_t counts[4] = {0, 0, 0, 0};
    std::vector<std::pair<vault::Number, Value>> rows;
    size_t total_chunks = 0;
    for (const Value &rec : contexts.doc.items()) {
        const Value &file_path = vault::get_or_empty(rec, "file_path");
        const std::string path = normalized_or_empty(file_path);
        const size_t chunks = vault::list_of(get(rec, "chunks", vault::kEmptyList)).size();
        total_chunks += chunks;
        const char *verdict = "unknown";
        // Records without a usable path stay unknown, with no disk check. Otherwise the file's
        // current state is judged against the stored content hash.
        if (!path.empty()) verdict = freshness_verdict(file_freshness(path), get(rec, "content_hash", vault::kNull));
        // A verdict is counted by matching its text against the four names.
        for (int k = 0; k < 4; ++k)
            if (std::strcmp(verdict, kVerdicts[k]) == 0) ++counts[k];

        const Value &tokens = get(rec, "token_estimate", kZero);
        Object row;
        row.set("file", base_name_or(file_path, "unknown"));
        row.set("file_path", file_path);
        row.set("chunks", count_value(chunks));
        row.set("tokens", tokens);
        row.set("language", get(rec, "language", vault::kUnknown));
        row.set("freshness", verdict);
        row.set("last_accessed", vault::get_or_empty(rec, "last_accessed_at"));
        row.set("access_count", get(rec, "access_count", kZero));
        // Each row carries its token count as a number, which the sort below uses.
        rows.emplace_back(vault::number_of(tokens), Value(std::move(row)));
    }
    // Largest token counts first, ties kept in list order.
    std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return vault::less(b.first, a.first); });

    vault::Sum tokens_cached, hits, misses;
    Array per_file;
    per_file.reserve(rows.size());
    for (auto &[tokens, row] : rows) {
        // The cache total is summed from the same numbers the sort used.
        tokens_cached.add(tokens);
        per_file.push_back(std::move(row));
    }
    for (const Value &sess : sessions.doc.items()) hits.add(get(sess, "cache_hits", kZero));
    for (const Value &sess : sessions.doc.items()) misses.add(get(sess, "cache_misses", kZero));
    const size_t files = contexts.doc.size(), tracked = sessions.doc.size();
    s.keep(std::move(contexts));
    s.keep(std::move(sessions));

    Array advice;
    // Advice lines appear only for non-zero counts, each naming how many files are affected.
    if (counts[1] > 0)
        advice.emplace_back(std::to_string(counts[1]) + " file(s) are stale \u2014 consider running delta_update");
    if (counts[2] > 0)
        advice.emplace_back(std::to_string(counts[2]) + " file(s) missing from disk \u2014 consider remove_index");
    const Value total_hits = hits.result();
    // A zero or absent hit total counts as no hits, but an agent with no files gets no advice.
    if (!total_hits.truthy() && files > 0)
        advice.emplace_back("No cache hits recorded yet \u2014 use summarize_context instead of view_file");

    Object overview;
    overview.set("total_files", count_value(files));
    overview.set("total_chunks", count_value(total_chunks));
    overview.set("total_tokens_cached", tokens_cached.result());
    // Uses the shared hit_rate, so zero hits and misses give 0.
    overview.set("cache_hit_rate", hit_rate(total_hits, misses.result()));
    overview.set("sessions_tracked", count_value(tracked));
    Object freshness;
    for (int k = 0; k < 4; ++k) freshness.set(kVerdicts[k], count_value(counts[k]));

    Object report;
    report.set("overview", Value(std::move(overview)));
    report.set("freshness", Value(std::move(freshness)));
    report.set("per_file", Value(std::move(per_file)));
    report.set("recommendations", Value(std::move(advice)));
    return Value(std::move(report));
}

}  // namespace tv::coding
