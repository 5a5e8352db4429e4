// The memory retriever's retrieval over plain hits: the depth, the person
// boost, the time range, the reflection rounds with their de-duplication and
// factor, the final cut, and the analysis with replaced steps.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/blendfinder.hpp"
#include "memory/blendfinder/retrieval.hpp"

namespace {

using namespace tv::memory::blendfinder;

struct FakeHit final : Hit {
    std::string id;
    std::optional<double> value;  // nullopt: a score the engine cannot compare
    std::vector<std::string> named;
    std::optional<CalendarDate> day;

    FakeHit(std::string id, std::optional<double> value, std::vector<std::string> named = {},
            std::optional<CalendarDate> day = std::nullopt)
        : id(std::move(id)), value(value), named(std::move(named)), day(day) {}
    std::optional<double> score() const override { return value; }
    std::vector<std::string> persons() const override { return named; }
    std::optional<CalendarDate> date() const override { return day; }
    HitPtr raised(double amount) const override {
        auto copy = std::make_shared<FakeHit>(*this);
        copy->value = *value + amount;
        return copy;
    }
    void scale(double factor) override { value = *value * factor; }
};

HitPtr hit(std::string id, double score, std::vector<std::string> persons = {},
           std::optional<CalendarDate> day = std::nullopt) {
    return std::make_shared<FakeHit>(std::move(id), score, std::move(persons), day);
}

const FakeHit &fake(const HitPtr &h) { return static_cast<const FakeHit &>(*h); }

struct FakeSeen final : SeenIds {
    std::set<std::string> ids;
    bool add(const Hit &h) override {
        const std::string &id = static_cast<const FakeHit &>(h).id;
        return !id.empty() && ids.insert(id).second;
    }
};

int foreign_sorts = 0;
const HitOwner kOwner{[](Hits &) { ++foreign_sorts; }, [] { return std::make_unique<FakeSeen>(); }};

// (id, score) of each hit, in order.
std::vector<std::pair<std::string, double>> ranked(const Hits &hits) {
    std::vector<std::pair<std::string, double>> out;
    for (const HitPtr &h : hits) out.emplace_back(fake(h).id, *fake(h).value);
    return out;
}
using Ranked = std::vector<std::pair<std::string, double>>;

TEST(BlendfinderSymbolic, PersonBoostRaisesCopiesPerMatchedPerson) {
    Hits hits = {hit("a", 0.5), hit("b", 0.4, {"alice"}), hit("c", 0.1, {"bob", "alice"})};
    Hits out = apply_symbolic_filter(hits, {{"alice", "bob", "alice"}, {}}, kOwner);
    // Each query person counts, a person asked twice twice: b 0.4 + 2 * 0.2, c 0.1 + 3 * 0.2.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(fake(out[0]).id, "b");
    EXPECT_DOUBLE_EQ(*fake(out[0]).value, 0.4 + 2 * kPersonBoost);
    EXPECT_EQ(fake(out[1]).id, "c");
    EXPECT_DOUBLE_EQ(*fake(out[1]).value, 0.1 + 3 * kPersonBoost);
    EXPECT_EQ(out[2], hits[0]);                       // unboosted: the same hit
    EXPECT_NE(out[0], hits[1]);                       // boosted: a copy, the original unchanged
    EXPECT_EQ(*fake(hits[1]).value, 0.4);
}

TEST(BlendfinderSymbolic, TimeRangeKeepsDatedHitsInsideOrAllAndSorts) {
    CalendarDate may1{2024, 5, 1}, may2{2024, 5, 2}, june{2024, 6, 1};
    Hits hits = {hit("late", 0.9, {}, june), hit("in", 0.2, {}, may1), hit("none", 0.8), hit("edge", 0.3, {}, may2)};
    SymbolicQuery query{{}, [&] { return DateRange{may1, may2}; }};
    EXPECT_EQ(ranked(apply_symbolic_filter(hits, query, kOwner)), (Ranked{{"edge", 0.3}, {"in", 0.2}}));
    SymbolicQuery elsewhere{{}, [] { return DateRange{{2020, 1, 1}, {2020, 1, 2}}; }};
    EXPECT_EQ(ranked(apply_symbolic_filter(hits, elsewhere, kOwner)),
              (Ranked{{"late", 0.9}, {"none", 0.8}, {"edge", 0.3}, {"in", 0.2}}));
}

TEST(BlendfinderSymbolic, ScoresTheEngineCannotCompareGoToTheOwnersSort) {
    foreign_sorts = 0;
    Hits hits = {hit("a", 0.1), std::make_shared<FakeHit>("b", std::nullopt)};
    apply_symbolic_filter(hits, {}, kOwner);
    EXPECT_EQ(foreign_sorts, 1);
}

// A reflection over fixed answers per query, recording what it asked.
struct Answers {
    std::map<std::string, std::vector<std::pair<std::string, double>>> answers;
    std::vector<std::string> asked;

    Reflection reflection(int64_t rounds, int64_t target, std::vector<std::string> keywords) {
        Reflection r;
        r.rounds = rounds;
        r.target = target;
        r.keywords = [keywords] { return keywords; };
        r.persons = [] { return std::vector<std::string>{}; };
        r.search = [this](const std::string &query) {
            asked.push_back(query);
            Hits found;  // a fresh record per search, as a store hands out
            for (auto &[id, score] : answers[query]) found.push_back(hit(id, score));
            return found;
        };
        return r;
    }
};

TEST(BlendfinderReflection, NewIdsJoinAtTheFactorSeenOnesAndIdlessOnesDoNot) {
    Answers store;
    store.answers = {{"dogs", {{"a", 0.99}, {"n1", 0.5}, {"", 0.9}}}, {"cat dogs", {{"n2", 1.0}, {"n1", 0.7}}}};
    Hits initial = {hit("a", 0.6), hit("", 0.3)};
    Hits out = retrieve_with_reflection(initial, store.reflection(2, 10, {"cat", "dogs"}), kOwner);
    EXPECT_EQ(ranked(out), (Ranked{{"n2", 1.0 * kReflectionFactor}, {"a", 0.6}, {"n1", 0.5 * kReflectionFactor},
                                   {"", 0.3}}));
    EXPECT_EQ(store.asked, (std::vector<std::string>{"dogs", "cat dogs", "dogs", "cat dogs"}));
}

TEST(BlendfinderReflection, RoundsStopAtTheTargetOrWithoutQueries) {
    Answers store;
    store.answers = {{"dogs", {{"n1", 0.5}, {"n2", 0.4}}}};
    EXPECT_EQ(retrieve_with_reflection({}, store.reflection(5, 1, {"dogs"}), kOwner).size(), 2u);
    EXPECT_EQ(store.asked.size(), 1u);  // one round reached the target
    store.asked.clear();
    EXPECT_TRUE(retrieve_with_reflection({}, store.reflection(5, 10, {}), kOwner).empty());
    EXPECT_TRUE(retrieve_with_reflection({}, store.reflection(0, 10, {"dogs"}), kOwner).empty());
    EXPECT_TRUE(store.asked.empty());
}

TEST(BlendfinderReflection, AReplacedQueryStepAsksItsOwnSearches) {
    Answers store;
    Reflection r = store.reflection(1, 10, {"ignored"});
    std::vector<size_t> seen_sizes;
    r.queries = [&](const Hits &current) {
        seen_sizes.push_back(current.size());
        return std::vector<std::function<Hits()>>{[] { return Hits{hit("x", 1.0)}; }};
    };
    EXPECT_EQ(ranked(retrieve_with_reflection({hit("a", 0.1)}, r, kOwner)),
              (Ranked{{"x", kReflectionFactor}, {"a", 0.1}}));
    EXPECT_EQ(seen_sizes, std::vector<size_t>{1});
    EXPECT_TRUE(store.asked.empty());
}

// A retrieval whose steps record their order; the first search gives `first`.
struct Flow {
    Hits first;
    bool narrows = false;
    std::vector<std::string> calls;

    RetrievalSteps steps() {
        RetrievalSteps s;
        s.analyze = [this] { calls.push_back("analyze"); };
        s.search = [this] {
            calls.push_back("search");
            return HitList{first, nullptr};
        };
        s.narrows = [this] { return narrows; };
        s.symbolic = [this] {
            calls.push_back("symbolic");
            return SymbolicQuery{{"ann"}, {}};
        };
        s.reflection = [this] {
            calls.push_back("reflection");
            Reflection r;
            r.rounds = 1;
            r.target = 100;
            r.keywords = [] { return std::vector<std::string>{"more"}; };
            r.persons = [] { return std::vector<std::string>{}; };
            r.search = [](const std::string &) { return Hits{hit("r", 1.0)}; };
            return r;
        };
        return s;
    }
};

RetrievalRequest request(std::optional<int64_t> top_k, bool reflect, size_t memories = 3) {
    return {memories, top_k, [] { return int64_t{5}; }, reflect, [] { return false; }};
}

TEST(BlendfinderRetrieve, TheDepthIsTheGivenOneUnlessMissingOrZero) {
    EXPECT_EQ(chosen_depth(request(3, false)), 3);
    EXPECT_EQ(chosen_depth(request(0, false)), 5);
    EXPECT_EQ(chosen_depth(request(std::nullopt, false)), 5);
    EXPECT_EQ(chosen_depth(request(-2, false)), -2);
}

TEST(BlendfinderRetrieve, TheFinalCutCountsAsTheHostsSlice) {
    EXPECT_EQ(cut_size(5, 3), 3u);
    EXPECT_EQ(cut_size(2, 3), 2u);
    EXPECT_EQ(cut_size(5, 0), 0u);
    EXPECT_EQ(cut_size(5, -2), 3u);  // [:-2] drops the last two
    EXPECT_EQ(cut_size(5, INT64_MIN), 0u);
}

TEST(BlendfinderRetrieve, NoMemoriesAskNothing) {
    Flow flow;
    EXPECT_TRUE(retrieve(request(3, true, 0), flow.steps(), kOwner).hits.empty());
    EXPECT_TRUE(flow.calls.empty());
}

TEST(BlendfinderRetrieve, StepsRunInOrderOnlyWhenWanted) {
    Flow plain{{hit("a", 0.5), hit("b", 0.4), hit("c", 0.3)}};
    EXPECT_EQ(ranked(retrieve(request(2, true), plain.steps(), kOwner).hits), (Ranked{{"a", 0.5}, {"b", 0.4}}));
    // Enough hits: no reflection; no persons or time range: no symbolic filter.
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"analyze", "search"}));

    Flow narrowed{{hit("a", 0.5), hit("b", 0.4, {"ann"})}, true};
    EXPECT_EQ(ranked(retrieve(request(4, true), narrowed.steps(), kOwner).hits),
              (Ranked{{"r", kReflectionFactor}, {"b", 0.4 + kPersonBoost}, {"a", 0.5}}));
    EXPECT_EQ(narrowed.calls, (std::vector<std::string>{"analyze", "search", "symbolic", "reflection"}));

    Flow off{{hit("a", 0.5)}};
    EXPECT_EQ(retrieve(request(4, false), off.steps(), kOwner).hits.size(), 1u);
    EXPECT_EQ(off.calls, (std::vector<std::string>{"analyze", "search"}));
}

TEST(BlendfinderRetrieve, ReplacedStepsAreCalledInsteadOfOurs) {
    Flow flow{{hit("a", 0.5)}, true};
    RetrievalSteps steps = flow.steps();
    steps.symbolic_filter = [&](const HitList &results) {
        flow.calls.push_back("their filter");
        return results;
    };
    steps.reflect = [&](const HitList &results) {
        flow.calls.push_back("their reflection");
        return results;
    };
    retrieve(request(4, true), steps, kOwner);
    EXPECT_EQ(flow.calls, (std::vector<std::string>{"analyze", "search", "their filter", "their reflection"}));
}

TEST(BlendfinderAnalysis, ReplacedStepsAreAskedInTheirOrder) {
    std::vector<std::string> calls;
    AnalysisSteps steps;
    steps.stopwords = [&] {
        calls.push_back("stopwords");
        return [](const std::string &word) { return word == "alice" || is_stopword(word); };
    };
    steps.time_filter = [&](const std::string &lowered) -> std::optional<TimeFilter> {
        calls.push_back("time " + lowered);
        return TimeFilter{"fixed", "a", "b"};
    };
    steps.complexity = [&](std::string_view, const std::vector<std::string> &keywords,
                           const std::vector<std::string> &persons, const std::optional<TimeFilter> &time) {
        calls.push_back("complexity " + std::to_string(keywords.size()) + " " + std::to_string(persons.size()) +
                        (time ? " timed" : ""));
        return 0.25;
    };
    QueryAnalysis a = analyze_query("Alice and Bob drink tea", steps);
    EXPECT_EQ(a.persons, std::vector<std::string>{"Bob"});
    EXPECT_EQ(a.keywords, (std::vector<std::string>{"bob", "drink", "tea"}));
    EXPECT_EQ(a.time_filter->type, "fixed");
    EXPECT_EQ(a.complexity, 0.25);
    // The stop words are read for each capitalised word, then once for the keywords.
    EXPECT_EQ(calls, (std::vector<std::string>{"stopwords", "stopwords", "time alice and bob drink tea", "stopwords",
                                               "complexity 3 1 timed"}));
}

}  // namespace
