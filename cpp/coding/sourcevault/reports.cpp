// Token savings and usage reports: sums and counts over an agent's lists.
#include <algorithm>
#include <numeric>

#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tv::coding {

using vault::get;
using vault::kZero;

namespace {

// Sums of one agent's session counters, plus how many sessions were summed.
struct SessionTotals {
    vault::Sum stored, retrieved, hits, misses;
    size_t count = 0;
};

// Each counter is summed in its own pass. A session lacking a key counts as zero.
SessionTotals session_totals(const Array &sessions) {
    SessionTotals t;
    for (const Value &s : sessions) t.stored.add(get(s, "tokens_stored", kZero));
    for (const Value &s : sessions) t.retrieved.add(get(s, "tokens_retrieved", kZero));
    for (const Value &s : sessions) t.hits.add(get(s, "cache_hits", kZero));
    for (const Value &s : sessions) t.misses.add(get(s, "cache_misses", kZero));
    t.count = sessions.size();
    return t;
}

Value count_value(size_t n) { return Value(static_cast<long long>(n)); }

// a < b as the host orders two sort keys: numbers by value, texts by code
// point; any other pair cannot be ordered. Keys are compared only when two
// records meet, so a lone record's key is never judged.
bool key_less(const Value &a, const Value &b) {
    // Bools are ordered among the numbers, alongside ints and floats.
    const bool a_number = a.is_number() || a.is_bool(), b_number = b.is_number() || b.is_bool();
    if (a_number && b_number) return vault::less(vault::number_of(a), vault::number_of(b));
    if (a.is_string() && b.is_string()) return a.as_string() < b.as_string();
    // Mixed kinds, such as a number against a string, throw the host's TypeError naming both
    // types.
    throw TypeError(std::string("'<' not supported between instances of '") + host_type_name(a) + "' and '" +
                    host_type_name(b) + "'");
}

}  // namespace

// Gives the percentage of hits among hits plus misses, rounded to two places. A total that is not
// above zero gives 0. Example: 1 hit and 2 misses give 1/3*100, which rounds to 33.33.
Value hit_rate(const Value &hits, const Value &misses) {
    vault::Sum both;
    both.add(hits);
    both.add(misses);
    const vault::Number total = vault::number_of(both.result());
    if (!vault::less(vault::number_of(kZero), total)) return Value(0);
    return Value(vault::round_to(vault::divide(vault::number_of(hits), total) * 100, 2));
}

// Null, empty or other falsy paths give an empty string, which callers treat as having no path.
std::string normalized_or_empty(const Value &file_path) {
    return file_path.truthy() ? paths::normpath(vault::path_text(file_path)) : std::string();
}

// A falsy path gives the fallback instead of a base name.
Value base_name_or(const Value &file_path, const char *fallback) {
    return file_path.truthy() ? Value(paths::basename(vault::path_text(file_path))) : Value(fallback);
}

Value CodingContextStore::get_token_savings_report(const std::string &agent_id) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    // Both lists are only read and go back through keep unchanged. The report is built afterwards
    // from the sums.
    Impl::List sessions = s.load_list(agent_id, kCodingSessions);
    Impl::List contexts = s.load_list(agent_id, kFileContexts);
    SessionTotals t = session_totals(sessions.doc.items());
    vault::Sum cached;
    for (const Value &c : contexts.doc.items()) cached.add(get(c, "token_estimate", kZero));
    const size_t files = contexts.doc.size();
    s.keep(std::move(sessions));
    s.keep(std::move(contexts));

    Object r;
    r.set("total_tokens_stored", t.stored.result());
    r.set("total_tokens_retrieved_from_cache", t.retrieved.result());
    // The savings figure is the retrieved total itself.
    r.set("estimated_token_savings", t.retrieved.result());
    r.set("total_cache_hits", t.hits.result());
    r.set("total_cache_misses", t.misses.result());
    r.set("hit_rate", hit_rate(t.hits.result(), t.misses.result()));
    r.set("current_cache_token_value", cached.result());
    // Counts every context record, whether or not it has a token estimate.
    r.set("files_in_cache", count_value(files));
    r.set("sessions_tracked", count_value(t.count));
    return Value(std::move(r));
}

Value CodingContextStore::get_usage_report(const std::string &agent_id) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List contexts = s.load_list(agent_id, kFileContexts);
    Impl::List sessions = s.load_list(agent_id, kCodingSessions);
    const Array &records = contexts.doc.items();
    SessionTotals t = session_totals(sessions.doc.items());

    // The ten most accessed records, highest count first, ties in list order.
    std::vector<std::pair<const Value *, size_t>> order;
    order.reserve(records.size());
    // Each pair points at the record's access_count, or at the shared zero, and keeps the record's
    // index. The pointers stay valid because contexts is held until keep below.
    for (size_t i = 0; i < records.size(); ++i) order.emplace_back(&get(records[i], "access_count", kZero), i);
    // Comparing b before a sorts in descending order. The stable sort keeps list order among ties,
    // so counts 2, 5, 2 give indices 1, 0, 2. Counts that cannot be ordered against each other
    // throw, and no report is made.
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return key_less(*b.first, *a.first); });
    Array most;
    // At most ten entries, fewer when the agent has fewer records.
    for (size_t k = 0; k < order.size() && k < 10; ++k) {
        const Value &rec = records[order[k].second];
        const Value &path = vault::get_or_empty(rec, "file_path");
        Object e;
        e.set("file", base_name_or(path, ""));
        e.set("file_path", path);
        e.set("access_count", get(rec, "access_count", kZero));
        e.set("tokens", get(rec, "token_estimate", kZero));
        e.set("language", get(rec, "language", vault::kUnknown));
        most.emplace_back(std::move(e));
    }

    Object languages;
    for (const Value &rec : records) {
        const Value &language = get(rec, "language", vault::kUnknown);
        // A language seen for the first time gets a null entry, which becomes 1; each later
        // sighting adds one. So py, py, go give {py:2, go:1}. Non-string languages are keyed by
        // their text.
        Value &count = languages[vault::key_text(language)];
        count = Value(static_cast<long long>(count.is_int() ? count.as_int() + 1 : 1));
    }
    size_t total_chunks = 0;
    // Records without a chunks list add nothing.
    for (const Value &rec : records) total_chunks += vault::list_of(get(rec, "chunks", vault::kEmptyList)).size();
    vault::Sum cached;
    for (const Value &rec : records) cached.add(get(rec, "token_estimate", kZero));
    const size_t files = records.size();
    s.keep(std::move(contexts));
    s.keep(std::move(sessions));

    Object sessions_part;
    sessions_part.set("total", count_value(t.count));
    sessions_part.set("total_tokens_stored", t.stored.result());
    sessions_part.set("total_tokens_retrieved", t.retrieved.result());
    sessions_part.set("total_cache_hits", t.hits.result());
    sessions_part.set("total_cache_misses", t.misses.result());

    Object indexing;
    indexing.set("total_files_indexed", count_value(files));
    indexing.set("total_chunks", count_value(total_chunks));
    // Rounded to one place, so 7 chunks over 3 files give 2.3. With no files the result is 0, and
    // no division happens.
    indexing.set("avg_chunks_per_file",
                 files ? Value(vault::round_to(static_cast<double>(total_chunks) / static_cast<double>(files), 1))
                       : Value(0));
    indexing.set("language_distribution", Value(std::move(languages)));

    Object r;
    r.set("sessions", Value(std::move(sessions_part)));
    r.set("most_accessed_files", Value(std::move(most)));
    r.set("indexing_activity", Value(std::move(indexing)));
    r.set("total_tokens_cached", cached.result());
    return Value(std::move(r));
}

}  // namespace tv::coding
