// The memory store's vector and hybrid searches: which path answers, what
// is reported, and when the keyword search answers instead.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallbank_search.hpp"
#include "memory/recallbank_writes.hpp"
#include "recording_history.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

using tv::Value;
using tv::memory::MemoryQuery;
using tv::memory::Recallbank;
using tv::memory::RecallbankSearch;
using tv::memory::SearchAnswer;
using tv::fakes::TempRoot;

namespace {

// A ranking path that records the memories it is given, by their content,
// and fails as told.
class FakeRanking : public tv::memory::MemoryRanking {
public:
    // Called only after the contents are recorded, so a failing rank still counts as one ranking
    // in `given`. When empty, rank returns normally.
    std::function<void()> failure;
    std::vector<std::vector<std::string>> given;

    // Keeps only each memory's content, in the order given, so tests compare which memories
    // reached the path without depending on generated ids.
    void rank(const MemoryQuery &, const Value &memories) override {
        std::vector<std::string> contents;
        for (const Value &m : memories.as_array()) contents.push_back(m.get("content")->as_string());
        given.push_back(contents);
        if (failure) failure();
    }
};

// Records each query text and produces no hits. Only the number of calls is checked, as the count
// of keyword searches.
class FakeKeyword : public tv::memory::MemoryKeywordSearch {
public:
    std::vector<std::string> queries;
    void search(const MemoryQuery &query) override { queries.push_back(query.query); }
};

// How the store stands for one search.
struct Standing {
    // Read both by the vectors-enabled predicate and by the vector-store getter, which hands out
    // the ranking only when this and `link` are both true.
    bool vectors_on = true;
    bool has_memories = true;
    bool link = true;  // the retriever or vector store can be had
    // Copied into the shared ranking by `searches`. When empty, ranking succeeds.
    std::function<void()> failure = {};
};

// rankings and keyword_searches are call counts taken from the two fakes after one search.
struct Outcome {
    SearchAnswer answer;
    std::vector<std::string> lines;
    size_t rankings, keyword_searches;
};

// A store with a fake ranking path and keyword search.
struct Bench {
    // Writes one memory for agent "a" through the real write sequence, with a throwaway history
    // and a vector getter that returns null, so no vector is asked for.
    void add(const std::string &content, const std::string &type) {
        tv::fakes::RecordingHistory history;
        tv::memory::BankActivity activity{bank};
        tv::memory::RecallbankWrites writes{bank, [&]() -> tv::layers::AgentHistory & { return history; },
                                            [] { return nullptr; }, activity, sink};
        tv::memory::NewMemory memory;
        memory.content = content;
        memory.memory_type = type;
        writes.add_memory("a", memory);
    }

    // The three getters, in order: whether vectors are on, the retriever (counted in
    // `retriever_links` on each call) and the vector store. Both hand out the same fake ranking,
    // so either path's call shows in `ranking.given`. The vector store also needs vectors on,
    // while the retriever needs only the link.
    RecallbankSearch searches(const Standing &standing) {
        ranking.failure = standing.failure;
        return RecallbankSearch{bank,
                                [standing] { return standing.vectors_on; },
                                [this, standing]() -> tv::memory::MemoryRanking * {
                                    ++retriever_links;
                                    return standing.link ? &ranking : nullptr;
                                },
                                [this, standing]() -> tv::memory::MemoryRanking * {
                                    return standing.link && standing.vectors_on ? &ranking : nullptr;
                                },
                                keyword,
                                sink};
    }

    // Stores one episodic memory unless told not to, then asks for "tea" for agent "a" with limit
    // 5 and no type, so every stored memory is a candidate.
    Outcome run(SearchAnswer (RecallbankSearch::*search)(const MemoryQuery &), const Standing &standing) {
        if (standing.has_memories) add("tea at noon", "episodic");
        RecallbankSearch s = searches(standing);
        SearchAnswer answer = (s.*search)(MemoryQuery{"a", "tea", 5, std::nullopt});
        return {answer, sink.stderr_lines, ranking.given.size(), keyword.queries.size()};
    }

    TempRoot tmp;
    Recallbank bank{tmp / "root"};
    FakeRanking ranking;
    FakeKeyword keyword;
    tv::fakes::RecordingSink sink;
    int retriever_links = 0;
};

// A host failure that is not an interruption (last argument false). With true, as in
// AnInterruptionPassesThrough, the error reaches the caller instead of falling back.
[[noreturn]] void foreign_failure() { throw tv::layers::ForeignError("no model", nullptr, false); }
// A failure from the engine side, which the hybrid cases expect to be handled like the host
// failure.
[[noreturn]] void engine_failure() { throw tv::ValueError("no model"); }

// Expected stderr lines, compared exactly, including the error's text.
const std::string kHybridFailed = "[Recallbank] Hybrid search failed, falling back to keyword: no model";
const std::string kSemanticFailed = "[Recallbank] Semantic search failed: no model";
const std::string kVectorsOff = "[Recallbank] Vectors not enabled, using keyword search";

struct Case {
    const char *name;
    SearchAnswer (RecallbankSearch::*search)(const MemoryQuery &);
    Standing standing;
    Outcome expected;
};

}  // namespace

// The order of the fallbacks: vectors off or no link, no memories, a
// failing path (of the host or of the engine), and the path's own answer.
TEST(MemorySearch, FallsBackToTheKeywordSearchInItsOrder) {
    const auto hybrid = &RecallbankSearch::hybrid;
    const auto semantic = &RecallbankSearch::semantic;
    // Hybrid falls back silently when vectors are off or no retriever exists, while semantic
    // prints kVectorsOff in both cases. Vectors being off is checked before the memory count: with
    // no memories the search still answers keyword. With vectors on and no memories it answers
    // no_memories and neither ranks nor searches.
    const std::vector<Case> cases = {
        {"hybrid ranked", hybrid, {}, {SearchAnswer::ranked, {}, 1, 0}},
        {"hybrid, vectors off", hybrid, {.vectors_on = false}, {SearchAnswer::keyword, {}, 0, 1}},
        {"hybrid, vectors off, no memories", hybrid, {.vectors_on = false, .has_memories = false},
         {SearchAnswer::keyword, {}, 0, 1}},
        {"hybrid, no memories", hybrid, {.has_memories = false}, {SearchAnswer::no_memories, {}, 0, 0}},
        {"hybrid, no retriever", hybrid, {.link = false}, {SearchAnswer::keyword, {}, 0, 1}},
        {"hybrid, host failure", hybrid, {.failure = foreign_failure}, {SearchAnswer::keyword, {kHybridFailed}, 1, 1}},
        {"hybrid, engine failure", hybrid, {.failure = engine_failure}, {SearchAnswer::keyword, {kHybridFailed}, 1, 1}},
        {"semantic ranked", semantic, {}, {SearchAnswer::ranked, {}, 1, 0}},
        {"semantic, vectors off", semantic, {.vectors_on = false}, {SearchAnswer::keyword, {kVectorsOff}, 0, 1}},
        {"semantic, vectors off, no memories", semantic, {.vectors_on = false, .has_memories = false},
         {SearchAnswer::keyword, {kVectorsOff}, 0, 1}},
        {"semantic, no vector store", semantic, {.link = false}, {SearchAnswer::keyword, {kVectorsOff}, 0, 1}},
        {"semantic, no memories", semantic, {.has_memories = false}, {SearchAnswer::no_memories, {}, 0, 0}},
        {"semantic, host failure", semantic, {.failure = foreign_failure},
         {SearchAnswer::keyword, {kSemanticFailed}, 1, 1}},
    };
    // A fresh Bench per case, so the counts and stderr lines start empty.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench;
        Outcome got = bench.run(c.search, c.standing);
        EXPECT_EQ(got.answer, c.expected.answer);
        EXPECT_EQ(got.lines, c.expected.lines);
        EXPECT_EQ(got.rankings, c.expected.rankings);
        EXPECT_EQ(got.keyword_searches, c.expected.keyword_searches);
    }
}

// With no memories the hybrid path answers before calling the retriever getter, so the counter
// stays 0.
TEST(MemorySearch, TheHybridSearchAsksForTheRetrieverOnlyWhenThereAreMemories) {
    Bench bench;
    bench.run(&RecallbankSearch::hybrid, {.has_memories = false});
    EXPECT_EQ(bench.retriever_links, 0);
}

// An interruption of the host is no failure of the path: it reaches the
// caller and the keyword search does not run.
TEST(MemorySearch, AnInterruptionPassesThrough) {
    // A ForeignError whose third argument is true is an interruption. Neither path logs it or runs
    // the keyword search.
    for (auto search : {&RecallbankSearch::hybrid, &RecallbankSearch::semantic}) {
        Bench bench;
        Standing standing{.failure = [] { throw tv::layers::ForeignError("KeyboardInterrupt", nullptr, true); }};
        EXPECT_THROW(bench.run(search, standing), tv::layers::ForeignError);
        EXPECT_TRUE(bench.keyword.queries.empty());
        EXPECT_TRUE(bench.sink.stderr_lines.empty());
    }
}

// Three memories differing in type, one with an empty type. Each path is asked for "semantic" and
// then for "procedural".
TEST(MemorySearch, ARankingPathSeesOnlyTheMemoriesOfTheAskedType) {
    Bench bench;
    bench.add("tea at noon", "episodic");
    bench.add("tea is a drink", "semantic");
    bench.add("tea with no type", "");
    for (auto search : {&RecallbankSearch::hybrid, &RecallbankSearch::semantic}) {
        // Default standing: vectors on and linked, so both paths reach the ranking.
        RecallbankSearch s = bench.searches({});
        (s.*search)(MemoryQuery{"a", "tea", 5, std::string("semantic")});
        (s.*search)(MemoryQuery{"a", "tea", 5, std::string("procedural")});
    }
    using Ids = std::vector<std::string>;
    // A type no memory has gives nothing, with no ranking asked for.
    EXPECT_EQ(bench.ranking.given, (std::vector<Ids>{{"tea is a drink"}, {"tea is a drink"}}));
    // A type no memory has is answered without the keyword fallback either.
    EXPECT_TRUE(bench.keyword.queries.empty());
}

// The store's own keyword search answers the fallback, with the stop words
// read when it runs.
TEST(MemorySearch, TheStoresKeywordSearchReadsTheStopWordsWhenItRuns) {
    // With vectors off and null getters, the search falls back to BankKeywordSearch, whose
    // stop-word loader counts its calls.
    Bench bench;
    bench.add("tea at noon", "episodic");
    int reads = 0;
    tv::memory::BankKeywordSearch ours(bench.bank, [&] {
        ++reads;
        return tv::memory::StopWords{"tea"};
    });
    RecallbankSearch s{bench.bank, [] { return false; }, [] { return nullptr; }, [] { return nullptr; }, ours,
                       bench.sink};
    // Building the search reads no stop words. The single read happens inside hybrid.
    EXPECT_EQ(reads, 0);
    EXPECT_EQ(s.hybrid(MemoryQuery{"a", "tea noon", 5, std::nullopt}), SearchAnswer::keyword);
    EXPECT_EQ(reads, 1);
    // Only "tea at noon" is stored, and it matches through "noon" once "tea" is dropped as a stop
    // word.
    ASSERT_EQ(ours.hits.as_array().size(), 1u);
    EXPECT_EQ(ours.hits.as_array()[0].get("total_query_words")->as_int(), 1);  // "tea" is a stop word here
}

TEST(MemorySearch, TheRetrieverWeighsMeaningOverWords) {
    // The two weights add up to 1.0.
    EXPECT_DOUBLE_EQ(RecallbankSearch::kSemanticWeight, 0.6);
    EXPECT_DOUBLE_EQ(RecallbankSearch::kKeywordWeight, 0.4);
}
