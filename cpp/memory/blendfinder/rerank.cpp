#include <optional>

#include "memory/blendfinder/retrieval.hpp"

namespace tv::memory::blendfinder {

void sort_by_score(Hits &hits, const HitOwner &owner) {
    std::vector<double> scores;
    scores.reserve(hits.size());
    for (const HitPtr &hit : hits) {
        std::optional<double> score = hit->score();
        if (!score) return owner.sort_foreign_scores(hits);
        scores.push_back(*score);
    }
    Hits sorted;
    sorted.reserve(hits.size());
    for (size_t i : order_by_score(scores)) sorted.push_back(hits[i]);
    hits = std::move(sorted);
}

Hits apply_symbolic_filter(const Hits &results, const SymbolicQuery &query, const HitOwner &owner) {
    Hits filtered = results;
    if (!query.persons.empty()) {
        for (HitPtr &hit : filtered) {
            std::vector<std::string> named = hit->persons();
            int64_t count = person_matches(query.persons, {named.begin(), named.end()});
            if (count > 0) hit = hit->raised(kPersonBoost * static_cast<double>(count));
        }
    }
    if (query.range) {
        DateRange range = query.range();
        std::vector<std::optional<CalendarDate>> dates;
        dates.reserve(filtered.size());
        for (const HitPtr &hit : filtered) dates.push_back(hit->date());
        std::vector<bool> keep = time_range_keep(dates, range.start, range.end);
        Hits kept;
        for (size_t i = 0; i < keep.size(); ++i)
            if (keep[i]) kept.push_back(filtered[i]);
        filtered = std::move(kept);
    }
    sort_by_score(filtered, owner);
    return filtered;
}

}  // namespace tv::memory::blendfinder
