// The memory retriever's own reasoning about a query: its keywords, the
// capitalised words taken for persons, a time range named by a time phrase,
// a complexity figure that widens the search depth, the extra queries of the
// reflection rounds, and the re-ranking of hits. Scoring memories against a
// query is the memory vector store's job; the retriever only decides how deep
// to ask, how to re-rank and what to ask again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tv::memory::blendfinder {

// The time range of the first time phrase of a query: `start` and `end` are
// naive local ISO stamps from one reading of the clock, `end` being now.
struct TimeFilter {
    std::string type;
    std::string start;
    std::string end;
};

struct QueryAnalysis {
    std::vector<std::string> keywords;  // lower-cased, in query order, repeats kept
    std::vector<std::string> persons;   // as written, in query order, repeats kept
    std::optional<TimeFilter> time_filter;
    double complexity = 0.0;
};

// Points added per matched person; factor on the scores of memories that a
// reflection query finds.
inline constexpr double kPersonBoost = 0.2;
inline constexpr double kReflectionFactor = 0.9;
// The complexity of an analysis record that gives none.
inline constexpr double kDefaultComplexity = 0.5;

// The retriever's 103 stop words, in their listed order.
const std::vector<std::string_view> &stopword_list();
// Set lookup over the same words (lower-case text).
bool is_stopword(std::string_view word);

// The first time phrase of the table found in `query` (case-insensitive, with
// the host's \b and \s); reads the clock only on a match.
std::optional<TimeFilter> extract_time_filter(std::string_view query);

// Complexity in [0, 1]: length, keyword and person counts, a time phrase, a
// question word anywhere (as a substring) and a compound query.
double estimate_complexity(std::string_view query, size_t keyword_count, size_t person_count,
                           bool has_time_filter);

// Whether the word's first character is an upper-case letter (a person's name).
bool first_is_upper(std::string_view word);

// The analysis steps a caller's retriever may replace; an empty one is ours.
// `stopwords` reads the stop words once for each capitalised word the persons
// pass asks about, then once for the keywords, and gives their membership test.
struct AnalysisSteps {
    std::function<std::function<bool(const std::string &word)>()> stopwords;
    std::function<std::optional<TimeFilter>(const std::string &lowered_query)> time_filter;
    std::function<double(std::string_view query, const std::vector<std::string> &keywords,
                         const std::vector<std::string> &persons, const std::optional<TimeFilter> &time_filter)>
        complexity;
};

// Persons (capitalised words of two or more characters that are no stop
// word, as written), the time range of the lower-cased query, keywords
// (lower-cased words longer than two characters that are no stop word) and
// the complexity, in that order.
QueryAnalysis analyze_query(std::string_view query, const AnalysisSteps &steps = {});

// base_k widened by the complexity: max(base_k, min(trunc(base_k * (1 + c)), 3 * base_k)).
// Throws ValueError / std::overflow_error with the host's texts when the
// product is NaN or infinite.
int64_t dynamic_k(double complexity, int64_t base_k);

// The reflection queries: up to three of (keywords longer than 3 characters
// among the first three, "first second" when there are two keywords, the
// first two persons); none without keywords.
std::vector<std::string> additional_queries(const std::vector<std::string> &keywords,
                                            const std::vector<std::string> &persons);

// How many of the lower-cased query persons (repeats counted) name one of the
// hit's lower-cased persons.
int64_t person_matches(const std::vector<std::string> &query_persons,
                       const std::unordered_set<std::string> &hit_persons);

// A calendar date, compared as the host compares dates.
struct CalendarDate {
    int year = 1, month = 1, day = 1;
    auto operator<=>(const CalendarDate &) const = default;
};

// Which hits a time range keeps: those whose date lies in [start, end] when
// at least one does, otherwise every hit (a range that matches nothing tells
// nothing, so nothing is dropped). `dates` holds nullopt for a hit without a
// readable time.
std::vector<bool> time_range_keep(const std::vector<std::optional<CalendarDate>> &dates,
                                  CalendarDate start, CalendarDate end);

// Positions of `scores` ordered highest first, ties in their original order
// (as the host's stable reverse sort).
std::vector<size_t> order_by_score(const std::vector<double> &scores);

}  // namespace tv::memory::blendfinder
