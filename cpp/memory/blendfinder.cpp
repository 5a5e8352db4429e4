/*
 * Analyzes a search query and supplies the helpers that rank its hits. analyze_query takes people
 * from capitalised words of the original text and keywords from the lower-cased text, minus
 * stopwords. It takes a time window from the first phrase of kTimePhrases that matches, and sums a
 * complexity score capped at 1. The caller's AnalysisSteps may replace the stopword test, the time
 * filter or the scoring. The remaining functions turn that analysis into a search depth, extra
 * queries, person match counts, a date filter that falls back to keeping everything, and a stable
 * ranking.
 */
#include "memory/blendfinder.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/lifetime.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"
#include "memory/blendfinder/depth.hpp"

namespace tv::memory::blendfinder {

namespace {

// A phrase to look for and the filter type it yields; span_days is subtracted from now to give the
// window's start, so "today" starts and ends at the same moment.
struct TimePhrase {
    const char *pattern;
    const char *type;
    double span_days;
};

// Tried in this order; the first phrase of the table that occurs wins, not
// the first one in the text. The week and month spans count back from now.
constexpr std::array<TimePhrase, 7> kTimePhrases{{
    {R"(\btoday\b)", "today", 0},
    {R"(\byesterday\b)", "yesterday", 1},
    {R"(\blast\s+week\b)", "last_week", 7},
    {R"(\blast\s+month\b)", "last_month", 30},
    {R"(\bthis\s+week\b)", "this_week", 7},
    {R"(\bthis\s+month\b)", "this_month", 30},
    {R"(\brecent(ly)?\b)", "recent", 7},
}};

constexpr std::array<std::string_view, 7> kQuestionWords{"what", "when", "where", "why",
                                                          "how",  "who",  "which"};

// Compiled once on first use, case-insensitive and in table order, so regexes[i] always belongs to
// kTimePhrases[i].
const std::vector<Regex> &time_regexes() {
    static const std::vector<Regex> &regexes = lifetime::immortal<const std::vector<Regex>>([] {
        std::vector<Regex> out;
        for (const TimePhrase &phrase : kTimePhrases) out.emplace_back(phrase.pattern, Regex::IgnoreCase);
        return out;
    }());
    return regexes;
}

}  // namespace

// next_cp moves pos past the first code point, so only that one character, possibly multi-byte, is
// tested for upper case.
bool first_is_upper(std::string_view word) {
    size_t pos = 0;
    text::next_cp(word, pos);
    return text::isupper(word.substr(0, pos));
}

const std::vector<std::string_view> &stopword_list() {
    using Words = std::vector<std::string_view>;
    static const Words &words = lifetime::immortal<const Words>(Words{
        "a",     "an",      "the",     "is",      "are",    "was",   "were",   "be",     "been",
        "being", "have",    "has",     "had",     "do",     "does",  "did",    "will",   "would",
        "could", "should",  "may",     "might",   "must",   "shall", "can",    "need",   "to",
        "of",    "in",      "for",     "on",      "with",   "at",    "by",     "from",   "as",
        "what",  "when",    "where",   "why",     "how",    "who",   "which",  "that",   "this",
        "these", "those",   "and",     "but",     "or",     "if",    "because", "until", "while",
        "about", "against", "i",       "me",      "my",     "we",    "our",    "you",    "your",
        "he",    "him",     "his",     "she",     "her",    "it",    "its",    "they",   "them",
        "their", "am",      "all",     "each",    "few",    "more",  "most",   "other",  "some",
        "such",  "no",      "nor",     "not",     "only",   "own",   "same",   "so",     "than",
        "too",   "very",    "just",    "user",    "agent",  "tell",  "know",   "remember", "recall",
        "find",  "search",  "get",     "show"});
    return words;
}

// Built once from stopword_list and matched exactly, so the word must already be lower-case.
bool is_stopword(std::string_view word) {
    using Words = std::unordered_set<std::string_view>;
    static const Words &set = lifetime::immortal<const Words>(stopword_list().begin(), stopword_list().end());
    return set.count(word) != 0;
}

// For "recently, as last week" the result is last_week, because that row comes first in the table.
// Its start is now minus 7 days and its end is now, both in ISO format. The clock is read only
// once a phrase matches.
std::optional<TimeFilter> extract_time_filter(std::string_view query) {
    const std::vector<Regex> &regexes = time_regexes();
    for (size_t i = 0; i < regexes.size(); ++i) {
        if (!regexes[i].search(query)) continue;
        clock::LocalDateTime now = clock::now_local();
        return TimeFilter{kTimePhrases[i].type,
                          clock::isoformat(clock::minus_days(now, kTimePhrases[i].span_days)),
                          clock::isoformat(now)};
    }
    return std::nullopt;
}

// Example: "who met Anna and Bob" with 3 keywords and 2 persons gives 5/20=0.25, plus 0.2 (capped
// from 0.3), plus 0.2 (capped from 0.4), plus 0.1 for "who", plus 0.1 for " and ", which totals
// 0.85.
double estimate_complexity(std::string_view query, size_t keyword_count, size_t person_count,
                           bool has_time_filter) {
    double complexity = 0.0;
    complexity += std::min(static_cast<double>(text::split(query).size()) / 20, 0.3);
    complexity += std::min(static_cast<double>(keyword_count) / 10, 0.2);
    if (person_count > 0) complexity += std::min(static_cast<double>(person_count) / 5, 0.2);
    if (has_time_filter) complexity += 0.1;
    std::string lowered = text::lower(query);
    // Substrings, not words: "show" holds "how".
    for (std::string_view word : kQuestionWords) {
        if (lowered.find(word) != std::string::npos) {
            complexity += 0.1;
            break;
        }
    }
    // " and " is sought in the lower-cased text and the comma in the text as given.
    if (lowered.find(" and ") != std::string::npos || query.find(',') != std::string_view::npos)
        complexity += 0.1;
    return std::min(complexity, 1.0);
}

// When steps.stopwords is set, stopwords() calls it again for every word in the person loop. The
// keyword loop fetches it only once.
QueryAnalysis analyze_query(std::string_view query, const AnalysisSteps &steps) {
    auto ours = [](const std::string &word) { return is_stopword(word); };
    auto stopwords = [&]() -> std::function<bool(const std::string &)> {
        if (steps.stopwords) return steps.stopwords();
        return ours;
    };
    QueryAnalysis analysis;
    std::string lowered = text::lower(query);
    for (std::string &word : text::split(query)) {
        // Attached punctuation stays part of the word ("Name?").
        if (first_is_upper(word) && text::length(word) >= 2 && !stopwords()(text::lower(word)))
            analysis.persons.push_back(std::move(word));
    }
    // The caller's time step receives the lower-cased query, as ours does.
    analysis.time_filter = steps.time_filter ? steps.time_filter(lowered) : extract_time_filter(lowered);
    std::function<bool(const std::string &)> is_stop = stopwords();
    for (std::string &word : text::split(lowered)) {
        if (!is_stop(word) && text::length(word) > 2) analysis.keywords.push_back(std::move(word));
    }
    analysis.complexity =
        steps.complexity ? steps.complexity(query, analysis.keywords, analysis.persons, analysis.time_filter)
                         : estimate_complexity(query, analysis.keywords.size(), analysis.persons.size(),
                                               analysis.time_filter.has_value());
    return analysis;
}

namespace {

// Our depths: 64-bit, widened to 128 bits so that every depth and its triple
// fit; a figure beyond them saturates at a bound no depth reaches.
struct NativeDepth {
    using Int = __int128;
    using Real = double;
    // A saturation bound that no depth reaches, well inside __int128, so tripling a saturated
    // value still does not overflow.
    static constexpr Int kBound = static_cast<Int>(1) << 100;

    Int one() const { return 1; }
    Real unit() const { return kComplexityWeight; }
    Real add(Int x, Real y) const { return static_cast<Real>(x) + y; }
    Real times(Real x, Real y) const { return x * y; }
    Real times(Int x, Real y) const { return static_cast<Real>(x) * y; }
    Int triple(Int x) const { return 3 * x; }
    // Truncates toward zero, so 3.7 gives 3 and -3.7 gives -3, then clamps to ±kBound. NaN and
    // infinity raise instead of converting.
    Int trunc(Real x) const {
        if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(x)) throw std::overflow_error("cannot convert float infinity to integer");
        const long double k = std::trunc(static_cast<long double>(x));
        if (k >= static_cast<long double>(kBound)) return kBound;
        if (k <= -static_cast<long double>(kBound)) return -kBound;
        return static_cast<Int>(k);
    }
    bool less(Int x, Int y) const { return x < y; }
    bool greater(Int x, Int y) const { return x > y; }
};

}  // namespace

// The 128-bit depth is narrowed to int64. A value outside that range raises overflow_error rather
// than wrapping.
int64_t dynamic_k(double complexity, int64_t base_k) {
    const __int128 result = widened_depth(NativeDepth{}, complexity, base_k);
    if (result > INT64_MAX || result < INT64_MIN)
        throw std::overflow_error("Python int too large to convert to C long");
    return static_cast<int64_t>(result);
}

// Example: keywords [python, code, bug] and persons [Anna] give python and code (bug has only 3
// characters), then "python code", then Anna. Cutting to 3 drops Anna. With no keywords the result
// is empty even when persons are given.
std::vector<std::string> additional_queries(const std::vector<std::string> &keywords,
                                            const std::vector<std::string> &persons) {
    std::vector<std::string> queries;
    if (keywords.empty()) return queries;
    for (size_t i = 0; i < keywords.size() && i < 3; ++i)
        if (text::length(keywords[i]) > 3) queries.push_back(keywords[i]);
    if (keywords.size() >= 2) queries.push_back(keywords[0] + " " + keywords[1]);
    for (size_t i = 0; i < persons.size() && i < 2; ++i) queries.push_back(persons[i]);
    if (queries.size() > 3) queries.resize(3);
    return queries;
}

// Each query person that appears in the hit's set adds one, so a name repeated in query_persons is
// counted each time.
int64_t person_matches(const std::vector<std::string> &query_persons,
                       const std::unordered_set<std::string> &hit_persons) {
    int64_t count = 0;
    for (const std::string &person : query_persons) count += hit_persons.count(person) ? 1 : 0;
    return count;
}

// Keeps hits whose date lies within start and end inclusive. A hit without a date is not kept.
// When no hit qualifies, every hit is kept, so the filter never empties the results.
std::vector<bool> time_range_keep(const std::vector<std::optional<CalendarDate>> &dates,
                                  CalendarDate start, CalendarDate end) {
    std::vector<bool> keep(dates.size(), false);
    bool any = false;
    for (size_t i = 0; i < dates.size(); ++i) {
        keep[i] = dates[i] && start <= *dates[i] && *dates[i] <= end;
        any = any || keep[i];
    }
    if (!any) keep.assign(dates.size(), true);
    return keep;
}

// Indexes ordered by descending score. The stable sort keeps equal scores in their original order.
std::vector<size_t> order_by_score(const std::vector<double> &scores) {
    std::vector<size_t> order(scores.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return scores[b] < scores[a]; });
    return order;
}

}  // namespace tv::memory::blendfinder
