/*
 * Re-ranks a hit list in place: the symbolic filter adds the person boost and applies the time
 * range, then one sort orders the hits by score, falling back to the owner's own sort when a score
 * cannot be compared exactly.
 */
#include <optional>

#include "memory/blendfinder/retrieval.hpp"

namespace tv::memory::blendfinder {

void sort_by_score(Hits &hits) {
    std::vector<double> scores;
    scores.reserve(hits.size());
    for (size_t i = 0; i < hits.size(); ++i) {
        std::optional<double> score = hits.score(i);
        // A single score the engine cannot compare hands the whole sort to the owner, so the list
        // is never ordered partly natively.
        if (!score) return hits.sort_foreign();
        scores.push_back(*score);
    }
    hits.keep(order_by_score(scores));
}

void apply_symbolic_filter(Hits &results, const SymbolicQuery &query) {
    if (!query.persons.empty()) {
        for (size_t i = 0; i < results.size(); ++i) {
            std::vector<std::string> named = results.persons(i);
            // Repeated query persons each count: a query naming "ann" twice raises a hit naming
            // Ann by 2 * 0.2 = 0.4.
            int64_t count = person_matches(query.persons, {named.begin(), named.end()});
            if (count > 0) results.raise(i, kPersonBoost * static_cast<double>(count));
        }
    }
    if (query.range) {
        // The range is read only here, after the boost is done.
        DateRange range = query.range();
        std::vector<std::optional<CalendarDate>> dates;
        dates.reserve(results.size());
        for (size_t i = 0; i < results.size(); ++i) dates.push_back(results.date(i));
        // When no hit is dated in the range, every position is kept.
        std::vector<bool> keep = time_range_keep(dates, range.start, range.end);
        std::vector<size_t> kept;
        for (size_t i = 0; i < keep.size(); ++i)
            if (keep[i]) kept.push_back(i);
        results.keep(kept);
    }
    sort_by_score(results);
}

}  // namespace tv::memory::blendfinder
