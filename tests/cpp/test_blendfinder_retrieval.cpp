// The memory retriever's retrieval over plain hits: the depth, the person
// boost, the time range, the reflection rounds with their de-duplication and
// factor, the final cut, and the analysis with replaced steps.
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/blendfinder.hpp"
#include "memory/blendfinder/retrieval.hpp"

namespace {

using namespace tv::memory::blendfinder;

// A hit record as a store hands it out; lists share their records.
struct Record {
    // Key for meet's de-duplication; an empty id never counts as met.
    std::string id;
    std::optional<double> value;  // nullopt: a score the engine cannot compare
    // The persons the hit names, matched by the person boost.
    std::vector<std::string> named;
    // A hit without a day is dropped by a time range that keeps others.
    std::optional<CalendarDate> day;
};
using RecordPtr = std::shared_ptr<Record>;

// Counts sort_foreign calls on every FakeHits; it is global, so a test resets it before it checks.
int foreign_sorts = 0;

struct FakeHits final : Hits {
    std::vector<RecordPtr> records;
    // Ids already taken in by meet, so the second sighting of an id is refused.
    std::set<std::string> met;

    explicit FakeHits(std::vector<RecordPtr> records = {}) : records(std::move(records)) {}
    size_t size() const override { return records.size(); }
    void check(const char *) const override {}
    std::optional<double> score(size_t i) const override { return records[i]->value; }
    std::vector<std::string> persons(size_t i) const override { return records[i]->named; }
    std::optional<CalendarDate> date(size_t i) const override { return records[i]->day; }
    // Replaces the shared record with a raised copy, so other lists that hold the original keep
    // its score. The hit must have a score.
    void raise(size_t i, double amount) override {
        auto copy = std::make_shared<Record>(*records[i]);
        copy->value = *copy->value + amount;
        records[i] = copy;
    }
    // Rebuilds the list from the given positions in their order, so one call both filters and
    // reorders.
    void keep(const std::vector<size_t> &positions) override {
        std::vector<RecordPtr> kept;
        for (size_t i : positions) kept.push_back(records[i]);
        records = std::move(kept);
    }
    void sort_foreign() override { ++foreign_sorts; }
    // Reads the id from the other list; true only for a non-empty id not met before, and it is
    // inserted so later sightings are false.
    bool meet(const Hits &from, size_t i) override {
        const std::string &id = static_cast<const FakeHits &>(from).records[i]->id;
        return !id.empty() && met.insert(id).second;
    }
    // Scales the shared record itself, not a copy, then takes it in; each search hands out fresh
    // records, so no other list sees the change.
    void append_scaled(Hits &from, size_t i, double factor) override {
        RecordPtr record = static_cast<FakeHits &>(from).records[i];
        record->value = *record->value * factor;
        records.push_back(std::move(record));
    }
};

RecordPtr hit(std::string id, std::optional<double> score, std::vector<std::string> persons = {},
              std::optional<CalendarDate> day = std::nullopt) {
    return std::make_shared<Record>(Record{std::move(id), score, std::move(persons), day});
}

HitsPtr list(std::vector<RecordPtr> records) { return std::make_unique<FakeHits>(std::move(records)); }

// (id, score) of each hit, in order.
std::vector<std::pair<std::string, double>> ranked(const Hits &hits) {
    std::vector<std::pair<std::string, double>> out;
    // Dereferences each score, so every hit here must have one.
    for (const RecordPtr &h : static_cast<const FakeHits &>(hits).records) out.emplace_back(h->id, *h->value);
    return out;
}
using Ranked = std::vector<std::pair<std::string, double>>;

// Once raised, the scores give the order b 0.8, c 0.7, then a 0.5.
TEST(BlendfinderSymbolic, PersonBoostRaisesCopiesPerMatchedPerson) {
    std::vector<RecordPtr> hits = {hit("a", 0.5), hit("b", 0.4, {"alice"}), hit("c", 0.1, {"bob", "alice"})};
    FakeHits filtered(hits);
    apply_symbolic_filter(filtered, {{"alice", "bob", "alice"}, {}});
    const std::vector<RecordPtr> &out = filtered.records;
    // Each query person counts, a person asked twice twice: b 0.4 + 2 * 0.2, c 0.1 + 3 * 0.2.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0]->id, "b");
    EXPECT_DOUBLE_EQ(*out[0]->value, 0.4 + 2 * kPersonBoost);
    EXPECT_EQ(out[1]->id, "c");
    EXPECT_DOUBLE_EQ(*out[1]->value, 0.1 + 3 * kPersonBoost);
    EXPECT_EQ(out[2], hits[0]);                       // unboosted: the same hit
    EXPECT_NE(out[0], hits[1]);                       // boosted: a copy, the original unchanged
    EXPECT_EQ(*hits[1]->value, 0.4);
}

// Range May 1 to 2: "in" and "edge" lie inside, with both bounds included, and are sorted by
// score, while "late" and the undated "none" drop. A range with no dated hit inside keeps all
// four, still sorted by score.
TEST(BlendfinderSymbolic, TimeRangeKeepsDatedHitsInsideOrAllAndSorts) {
    CalendarDate may1{2024, 5, 1}, may2{2024, 5, 2}, june{2024, 6, 1};
    std::vector<RecordPtr> hits = {hit("late", 0.9, {}, june), hit("in", 0.2, {}, may1), hit("none", 0.8),
                                   hit("edge", 0.3, {}, may2)};
    FakeHits inside(hits);
    apply_symbolic_filter(inside, {{}, [&] { return DateRange{may1, may2}; }});
    EXPECT_EQ(ranked(inside), (Ranked{{"edge", 0.3}, {"in", 0.2}}));
    FakeHits elsewhere(hits);
    apply_symbolic_filter(elsewhere, {{}, [] { return DateRange{{2020, 1, 1}, {2020, 1, 2}}; }});
    EXPECT_EQ(ranked(elsewhere), (Ranked{{"late", 0.9}, {"none", 0.8}, {"edge", 0.3}, {"in", 0.2}}));
}

// b has no score, so the ordering goes once to sort_foreign instead of being compared in the
// engine.
TEST(BlendfinderSymbolic, ScoresTheEngineCannotCompareGoToTheOwnersSort) {
    foreign_sorts = 0;
    FakeHits hits({hit("a", 0.1), hit("b", std::nullopt)});
    apply_symbolic_filter(hits, {});
    EXPECT_EQ(foreign_sorts, 1);
}

// A reflection over fixed answers per query, recording what it asked.
struct Answers {
    // Hits (id, score) returned for each query text; an unknown query gives none.
    std::map<std::string, std::vector<std::pair<std::string, double>>> answers;
    // Every query searched, in order, across all rounds.
    std::vector<std::string> asked;

    Reflection reflection(int64_t rounds, int64_t target, std::vector<std::string> keywords) {
        Reflection r;
        r.rounds = rounds;
        r.target = target;
        r.keywords = [keywords] { return keywords; };
        r.persons = [] { return std::vector<std::string>{}; };
        r.search = [this](const std::string &query) {
            asked.push_back(query);
            std::vector<RecordPtr> found;  // a fresh record per search, as a store hands out
            for (auto &[id, score] : answers[query]) found.push_back(hit(id, score));
            return list(std::move(found));
        };
        return r;
    }
};

// The current hits are met first, so "a" from the "dogs" search and every id-less hit are refused.
// n1 joins from "dogs" and n2 from "cat dogs", both scaled. The list then has 4 hits, below the
// target 10, so round two asks the same queries, where nothing new joins. The result is sorted by
// score.
TEST(BlendfinderReflection, NewIdsJoinAtTheFactorSeenOnesAndIdlessOnesDoNot) {
    Answers store;
    store.answers = {{"dogs", {{"a", 0.99}, {"n1", 0.5}, {"", 0.9}}}, {"cat dogs", {{"n2", 1.0}, {"n1", 0.7}}}};
    FakeHits current({hit("a", 0.6), hit("", 0.3)});
    retrieve_with_reflection(current, store.reflection(2, 10, {"cat", "dogs"}));
    EXPECT_EQ(ranked(current), (Ranked{{"n2", 1.0 * kReflectionFactor}, {"a", 0.6}, {"n1", 0.5 * kReflectionFactor},
                                   {"", 0.3}}));
    EXPECT_EQ(store.asked, (std::vector<std::string>{"dogs", "cat dogs", "dogs", "cat dogs"}));
}

// With target 1, the first round brings the list to 2 hits and stops. No keywords, or zero rounds,
// ask no search at all.
TEST(BlendfinderReflection, RoundsStopAtTheTargetOrWithoutQueries) {
    Answers store;
    store.answers = {{"dogs", {{"n1", 0.5}, {"n2", 0.4}}}};
    FakeHits reached;
    retrieve_with_reflection(reached, store.reflection(5, 1, {"dogs"}));
    EXPECT_EQ(reached.size(), 2u);
    EXPECT_EQ(store.asked.size(), 1u);  // one round reached the target
    store.asked.clear();
    FakeHits no_keywords, no_rounds;
    retrieve_with_reflection(no_keywords, store.reflection(5, 10, {}));
    retrieve_with_reflection(no_rounds, store.reflection(0, 10, {"dogs"}));
    EXPECT_EQ(no_keywords.size() + no_rounds.size(), 0u);
    EXPECT_TRUE(store.asked.empty());
}

// The replaced step sees the current list (1 hit) and supplies its own search, which gives x; the
// store's search is never asked, and the keywords are not used.
TEST(BlendfinderReflection, AReplacedQueryStepAsksItsOwnSearches) {
    Answers store;
    Reflection r = store.reflection(1, 10, {"ignored"});
    std::vector<size_t> seen_sizes;
    r.queries = [&](const Hits &current) {
        seen_sizes.push_back(current.size());
        return std::vector<std::function<HitsPtr()>>{[] { return list({hit("x", 1.0)}); }};
    };
    FakeHits current({hit("a", 0.1)});
    retrieve_with_reflection(current, r);
    EXPECT_EQ(ranked(current), (Ranked{{"x", kReflectionFactor}, {"a", 0.1}}));
    EXPECT_EQ(seen_sizes, std::vector<size_t>{1});
    EXPECT_TRUE(store.asked.empty());
}

// A retrieval whose steps record their order; the first search gives `first`.
struct Flow {
    // Hits the first search returns; each call hands out the same records.
    std::vector<RecordPtr> first;
    // What the narrows step answers, which decides whether the symbolic step runs.
    bool narrows = false;
    // Names of the steps in the order they ran.
    std::vector<std::string> calls{};

    RetrievalSteps steps() {
        RetrievalSteps s;
        s.analyze = [this] { calls.push_back("analyze"); };
        s.search = [this] {
            calls.push_back("search");
            return list(first);
        };
        s.narrows = [this] { return narrows; };
        // Asks for person "ann" with no time range, so only the person boost applies.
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
            // Each reflection search gives one hit, r, with score 1.0.
            r.search = [](const std::string &) { return list({hit("r", 1.0)}); };
            return r;
        };
        return s;
    }
};

// The default depth is 5; the memory count comes first, and 0 makes retrieve ask nothing.
RetrievalRequest request(std::optional<int64_t> top_k, bool reflect, size_t memories = 3) {
    return {memories, top_k, [] { return int64_t{5}; }, reflect, [] { return false; }};
}

// A given top_k wins unless it is missing or zero, which falls back to the default 5; a negative
// one passes through unchanged.
TEST(BlendfinderRetrieve, TheDepthIsTheGivenOneUnlessMissingOrZero) {
    EXPECT_EQ(chosen_depth(request(3, false)), 3);
    EXPECT_EQ(chosen_depth(request(0, false)), 5);
    EXPECT_EQ(chosen_depth(request(std::nullopt, false)), 5);
    EXPECT_EQ(chosen_depth(request(-2, false)), -2);
}

// Counts like a Python slice [:k]: a positive k is clipped to the size, and a negative one counts
// back from the end.
TEST(BlendfinderRetrieve, TheFinalCutCountsAsTheHostsSlice) {
    EXPECT_EQ(cut_size(5, 3), 3u);
    EXPECT_EQ(cut_size(2, 3), 2u);
    EXPECT_EQ(cut_size(5, 0), 0u);
    EXPECT_EQ(cut_size(5, -2), 3u);  // [:-2] drops the last two
    // 5 + INT64_MIN lies far below zero and clamps to 0.
    EXPECT_EQ(cut_size(5, INT64_MIN), 0u);
}

// Zero memories return nullptr before any step runs.
TEST(BlendfinderRetrieve, NoMemoriesAskNothing) {
    Flow flow;
    EXPECT_EQ(retrieve(request(3, true, 0), flow.steps()), nullptr);
    EXPECT_TRUE(flow.calls.empty());
}

TEST(BlendfinderRetrieve, StepsRunInOrderOnlyWhenWanted) {
    // Three hits already reach top_k 2, so there is no reflection; the final cut keeps the best 2.
    Flow plain{{hit("a", 0.5), hit("b", 0.4), hit("c", 0.3)}};
    EXPECT_EQ(ranked(*retrieve(request(2, true), plain.steps())), (Ranked{{"a", 0.5}, {"b", 0.4}}));
    // Enough hits: no reflection; no persons or time range: no symbolic filter.
    EXPECT_EQ(plain.calls, (std::vector<std::string>{"analyze", "search"}));

    // narrows is true, so b gains kPersonBoost. Two hits fall short of 4, so reflection adds r at
    // the factor, and the result is ordered by score.
    Flow narrowed{{hit("a", 0.5), hit("b", 0.4, {"ann"})}, true};
    EXPECT_EQ(ranked(*retrieve(request(4, true), narrowed.steps())),
              (Ranked{{"r", kReflectionFactor}, {"b", 0.4 + kPersonBoost}, {"a", 0.5}}));
    EXPECT_EQ(narrowed.calls, (std::vector<std::string>{"analyze", "search", "symbolic", "reflection"}));

    // reflect is false, so the single hit is returned without reflection, though it falls short of
    // 4.
    Flow off{{hit("a", 0.5)}};
    EXPECT_EQ(retrieve(request(4, false), off.steps())->size(), 1u);
    EXPECT_EQ(off.calls, (std::vector<std::string>{"analyze", "search"}));
}

TEST(BlendfinderRetrieve, ReplacedStepsAreCalledInsteadOfOurs) {
    // With narrows true and one hit below 4, both replaced steps are called in place of the
    // built-in ones.
    Flow flow{{hit("a", 0.5)}, true};
    RetrievalSteps steps = flow.steps();
    steps.symbolic_filter = [&](const Hits &results) {
        flow.calls.push_back("their filter");
        return list(static_cast<const FakeHits &>(results).records);
    };
    steps.reflect = [&](const Hits &results) {
        flow.calls.push_back("their reflection");
        return list(static_cast<const FakeHits &>(results).records);
    };
    retrieve(request(4, true), steps);
    EXPECT_EQ(flow.calls, (std::vector<std::string>{"analyze", "search", "their filter", "their reflection"}));
}

// A value handed on in place of a list: refused, naming the reading argument.
struct NotAList final : Hits {
    size_t length;
    explicit NotAList(size_t length) : length(length) {}
    size_t size() const override { return length; }
    void check(const char *argument) const override { throw std::invalid_argument(argument ? argument : "result"); }
    std::optional<double> score(size_t) const override { throw std::logic_error("read"); }
    std::vector<std::string> persons(size_t) const override { throw std::logic_error("read"); }
    std::optional<CalendarDate> date(size_t) const override { throw std::logic_error("read"); }
    void raise(size_t, double) override { throw std::logic_error("read"); }
    void keep(const std::vector<size_t> &) override { throw std::logic_error("read"); }
    void sort_foreign() override { throw std::logic_error("read"); }
    bool meet(const Hits &, size_t) override { throw std::logic_error("read"); }
    void append_scaled(Hits &, size_t, double) override { throw std::logic_error("read"); }
};

// Narrowing checks the value as "results". Reflecting below the depth checks it as
// "initial_results". Length 9, which reaches the depth, and reflection off both leave it to the
// final step as "result".
TEST(BlendfinderRetrieve, AValueThatIsNoListIsRefusedByTheStepThatReadsIt) {
    struct Case {
        bool narrows, reflect;
        size_t length;  // as the value's own len() counts
        const char *refused_as;
    };
    for (const Case &c : {Case{true, true, 1, "results"}, Case{false, true, 1, "initial_results"},
                          Case{false, true, 9, "result"}, Case{false, false, 0, "result"}}) {
        Flow flow;
        flow.narrows = c.narrows;
        RetrievalSteps steps = flow.steps();
        steps.search = [&] { return std::make_unique<NotAList>(c.length); };
        try {
            retrieve(request(4, c.reflect), steps);
            ADD_FAILURE() << c.refused_as << " was read";
        } catch (const std::invalid_argument &refused) {
            EXPECT_STREQ(refused.what(), c.refused_as);
        }
    }
}

// The stop words call counts "alice" as one, so Alice is no person and no keyword. Bob is the only
// person, while bob, drink and tea remain as keywords, giving complexity 3 keywords, 1 person and
// a time filter.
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
