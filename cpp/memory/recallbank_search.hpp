// The memory store's vector and hybrid searches: which path answers, and when
// the store's keyword search answers instead (vectors off or out of reach, or
// the vector path failing with an ordinary error).
//
// The collaborators are small interfaces, as for the writes: a ranking path
// (the hybrid retriever or the memory vector store) and the keyword search,
// ours called natively, anything else through the binding's adapters. Each
// keeps the hits it found, so a caller's own result is handed back unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/sink.hpp"
#include "core/value.hpp"
#include "memory/recallbank.hpp"

namespace tv::memory {

// One search's arguments.
struct MemoryQuery {
    std::string agent_id, query;
    int64_t top_k = 5;
    std::optional<std::string> memory_type;  // empty or absent: every memory
};

// A ranking path: the hybrid retriever or the memory vector store. It keeps
// its hits; an error that is no interruption counts as the path's failure.
class MemoryRanking {
public:
    virtual ~MemoryRanking() = default;
    virtual void rank(const MemoryQuery &query, const Value &memories) = 0;
};

// The keyword search the ranking paths fall back to. It keeps its hits; its
// errors reach the caller.
class MemoryKeywordSearch {
public:
    virtual ~MemoryKeywordSearch() = default;
    virtual void search(const MemoryQuery &query) = 0;
};

// The store's own keyword search, with the stop words as they stand when it runs.
class BankKeywordSearch final : public MemoryKeywordSearch {
public:
    BankKeywordSearch(Recallbank &bank, std::function<StopWords()> stopwords)
        : bank_(bank), stopwords_(std::move(stopwords)) {}
    void search(const MemoryQuery &query) override;
    Value hits;

private:
    Recallbank &bank_;
    std::function<StopWords()> stopwords_;
};

// Which side answered a search.
enum class SearchAnswer {
    no_memories,  // the agent has no memory of the type: an empty list
    ranked,       // the ranking path's hits
    keyword,      // the keyword search's hits
};

// The searches over one store. `vectors_on` reads the store's switch as it
// stands; `retriever` and `vector_store` bind their object on first need and
// give null when none can be had (the vector store also while vectors are
// off); their errors reach the caller. Failure lines go to the sink's
// standard error.
struct RecallbankSearch {
    // The weights the store's hybrid retriever is built with; the hybrid
    // search's own weight arguments default to them and are not used.
    static constexpr double kSemanticWeight = 0.6;
    static constexpr double kKeywordWeight = 0.4;

    Recallbank &bank;
    std::function<bool()> vectors_on;
    std::function<MemoryRanking *()> retriever;
    std::function<MemoryRanking *()> vector_store;
    MemoryKeywordSearch &keyword;
    Sink &sink;

    // Vectors off: the keyword search, silently (it finds nothing where no
    // memory is). Else no memory of the type gives nothing, and the retriever
    // ranks them; no retriever, or one that fails (reported), and the keyword
    // search answers.
    SearchAnswer hybrid(const MemoryQuery &query);
    // No vector store: said on standard error at every call, and the keyword
    // search answers, before any memory is read. Else no memory of the type
    // gives nothing, and the vector store ranks them; when it fails (reported)
    // the keyword search answers. An empty ranking is an answer.
    SearchAnswer semantic(const MemoryQuery &query);

private:
    // The ranking of the memories by `path`, or the keyword search's after
    // a failure reported as `failure` + its text.
    SearchAnswer ranked_or_keyword(MemoryRanking &path, const MemoryQuery &query, const Value &memories,
                                   const std::string &failure);
};

}  // namespace tv::memory
