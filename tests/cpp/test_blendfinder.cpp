// The memory retriever's query reasoning: words, persons and complexity on
// tricky text checked against the host, and the depth, ordering, time range
// and reflection query rules.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "host_python.hpp"
#include "memory/blendfinder.hpp"

namespace {

using namespace tv::memory::blendfinder;

tv::Value texts(const std::vector<std::string> &items) {
    tv::Array out;
    for (const std::string &item : items) out.emplace_back(item);
    return tv::Value(std::move(out));
}

// The host's keywords and persons of a query, from the same rules written
// over its own str methods (split, lower, isupper, len), as JSON.
std::string host_analysis(const std::string &query) {
    std::vector<std::string> stop(stopword_list().begin(), stopword_list().end());
    // A JSON string literal of the JSON text is also a Python string literal.
    std::string literal = tv::json::dumps(tv::Value(tv::json::dumps(tv::Value(query))));
    return tv::testing::run_host_python(
        "import json\n"
        "stop = set(json.loads(" + tv::json::dumps(tv::Value(tv::json::dumps(texts(stop)))) + "))\n"
        "q = json.loads(" + literal + ")\n"
        "persons = [w for w in q.split() if w[0].isupper() and len(w) >= 2 and w.lower() not in stop]\n"
        "keywords = [w for w in q.lower().split() if w not in stop and len(w) > 2]\n"
        "print(json.dumps([keywords, persons]), end='')\n");
}

std::string engine_analysis(const std::string &query) {
    QueryAnalysis a = analyze_query(query);
    return tv::json::dumps(tv::Value(tv::Array{texts(a.keywords), texts(a.persons)}));
}

TEST(BlendfinderQuery, WordsAndPersonsFollowTheHostsStringRules) {
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "no python3.13";
    const std::vector<std::string> queries = {
        "Today", "What did Alice say about Bob?", "\xC7\x85" "ame Dz",  // titlecase Dž is not upper
        "\xE2\x85\xAB\xE2\x85\xAB plan",                                          // Ⅻ is upper
        "\xCE\xA3\xCE\x91\xCE\xA3 met \xC4\xB0stanbul",                          // ΣΑΣ, İstanbul
        "a\x1c" "Bob\xC2\x85" "Carl\xE2\x80\x8B" "Dee",                          // host white space, not U+200B
        "E\xCC\x81mile and Zo\xC3\xAB,", "I am Me", "   ", "TELL Remember SHOW",
    };
    for (const std::string &query : queries) {
        EXPECT_EQ(engine_analysis(query), host_analysis(query)) << query;
    }
}

TEST(BlendfinderQuery, ComplexityAddsItsPartsInOrderAndStaysBelowOne) {
    EXPECT_EQ(estimate_complexity("", 0, 0, false), 0.0);
    // 0.3 + 0.2 + 0.2 + 0.1 + 0.1 + 0.1 in double precision is just below 1.
    double most = estimate_complexity("what a b c d e f, g", 9, 9, true);
    EXPECT_LT(most, 1.0);
    EXPECT_EQ(most, 0.3 + 0.2 + 0.2 + 0.1 + 0.1 + 0.1);
    EXPECT_DOUBLE_EQ(estimate_complexity("somewhat", 0, 0, false), 0.05 + 0.1);  // "what" inside a word
    EXPECT_DOUBLE_EQ(estimate_complexity("a AND b", 0, 0, false), 0.15 + 0.1);
}

TEST(BlendfinderDepth, WidensByComplexityWithinThreeTimesTheBase) {
    EXPECT_EQ(dynamic_k(0.0, 5), 5);
    EXPECT_EQ(dynamic_k(0.45, 5), 7);
    EXPECT_EQ(dynamic_k(1.0, 5), 10);
    EXPECT_EQ(dynamic_k(5.0, 5), 15);
    EXPECT_EQ(dynamic_k(-5.0, 5), 5);
    EXPECT_EQ(dynamic_k(0.5, -4), -4);
    EXPECT_EQ(dynamic_k(1e300, 5), 15);
    EXPECT_EQ(dynamic_k(-1e300, 5), 5);
    EXPECT_THROW(dynamic_k(std::nan(""), 5), tv::ValueError);
    EXPECT_THROW(dynamic_k(std::numeric_limits<double>::infinity(), 5), std::overflow_error);
}

TEST(BlendfinderRanking, OrderIsByScoreWithTiesInPlace) {
    EXPECT_EQ(order_by_score({0.3, 0.5, 0.3, 0.9, 0.5}), (std::vector<size_t>{3, 1, 4, 0, 2}));
    EXPECT_TRUE(order_by_score({}).empty());
}

TEST(BlendfinderRanking, TimeRangeKeepsHitsInsideOrAllWhenNoneIs) {
    CalendarDate start{2024, 5, 1}, end{2024, 5, 2};
    std::vector<std::optional<CalendarDate>> dates = {CalendarDate{2024, 4, 30}, CalendarDate{2024, 5, 1},
                                                      std::nullopt, CalendarDate{2024, 5, 2},
                                                      CalendarDate{2024, 5, 3}};
    EXPECT_EQ(time_range_keep(dates, start, end), (std::vector<bool>{false, true, false, true, false}));
    EXPECT_EQ(time_range_keep({std::nullopt, CalendarDate{2023, 1, 1}}, start, end),
              (std::vector<bool>{true, true}));
}

TEST(BlendfinderReflection, ExtraQueriesComeFromKeywordsThenPersons) {
    using Texts = std::vector<std::string>;
    EXPECT_EQ(additional_queries({"cat", "dogs"}, {}), (Texts{"dogs", "cat dogs"}));
    EXPECT_EQ(additional_queries({"alpha", "beta", "gamma", "delta"}, {"Ann"}), (Texts{"alpha", "beta", "gamma"}));
    EXPECT_EQ(additional_queries({"cat"}, {"Ann", "Bo"}), (Texts{"Ann", "Bo"}));
    EXPECT_EQ(additional_queries({"\xC3\xA9t\xC3\xA9"}, {}), Texts{});  // 3 characters, 5 bytes
    EXPECT_EQ(additional_queries({}, {"Ann"}), Texts{});
}

}  // namespace
