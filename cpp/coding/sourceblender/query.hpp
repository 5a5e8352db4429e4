// Reading a code query: compound words, line numbers, concept expansion,
// intent, the file name and route tokens of the search entry, and the
// keyword sets that the chunk scoring works with.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/sourceblender/words.hpp"

namespace tv::coding::blender {

// The lower-case words an identifier-like token is made of (underscore
// pieces, camel-case pieces, the whole token), in first-seen order.
std::vector<std::string> decompose_compound(std::string_view token);

// The line numbers a query names, in the order found, each as its digits
// (ASCII, no leading zeros): "line 12" forms first, then stand-alone runs of
// three or more digits below 50000.
std::vector<std::string> extract_line_numbers(std::string_view query);

// The words plus the related words and synonyms of each (one level).
WordSet expand_concepts(const WordSet &keywords);

enum class Intent { Line, Broad, Usage, Concept, Symbol };
const char *intent_name(Intent intent);
// The intent an intent name stands for; any other name reads as "concept",
// whose score weighting is the one every unknown intent gets.
Intent intent_named(std::string_view name);
Intent detect_query_intent(std::string_view query);

// What the search entry reads out of a query.
struct SearchQuery {
    std::string scored;                     // the query without the file name, or "summary overview"
    std::optional<std::string> file_name;   // punctuation stripped, case kept
    std::vector<std::string> route_tokens;  // path-like tokens before the file name
    bool broad = false;
    int64_t depth = 0;                      // the number of hits to ask for
};
SearchQuery parse_search_query(std::string_view query, int64_t top_k);

// The query as the chunk scoring uses it.
struct QueryPlan {
    Intent intent = Intent::Symbol;
    // query_keywords; the first `original_count` are the keywords before
    // concept expansion and route segments.
    std::vector<std::string> keywords;
    size_t original_count = 0;
    std::vector<std::string> route_patterns;
    std::vector<double> line_numbers;
    // Adjacent content words of the query, joined by one space.
    std::vector<std::string> bigrams;
    double effective_alpha = 0;
};
// The two analysis steps a caller's retriever may replace; an empty one is ours.
struct QuerySteps {
    std::function<Intent(std::string_view query)> detect_intent;
    std::function<WordSet(const WordSet &keywords)> expand_concepts;
};
QueryPlan plan_query(std::string_view query, double alpha, const std::vector<std::string> &route_tokens,
                     const QuerySteps &steps = {});

}  // namespace tv::coding::blender
