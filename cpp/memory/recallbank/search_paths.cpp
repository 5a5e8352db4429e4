// The memory store's vector and hybrid searches and their keyword fallback.
#include "memory/recallbank/reported.hpp"
#include "memory/recallbank_search.hpp"

namespace tv::memory {

// Each search fetches the stop word set from stopwords_() and leaves the store's ranked records in
// hits.
void BankKeywordSearch::search(const MemoryQuery &query) {
    hits = bank_.search_memory(query.agent_id, query.query, query.top_k, query.memory_type, stopwords_());
}

// Answers ranked when path.rank returns. An ordinary failure goes to standard error, prefixed with
// failure, and the query falls back to keyword search. Host interrupts and memory exhaustion
// propagate out of reported.
SearchAnswer RecallbankSearch::ranked_or_keyword(MemoryRanking &path, const MemoryQuery &query,
                                                 const Value &memories, const std::string &failure) {
    if (reported(sink, failure, [&] { path.rank(query, memories); })) return SearchAnswer::ranked;
    keyword.search(query);
    return SearchAnswer::keyword;
}

SearchAnswer RecallbankSearch::hybrid(const MemoryQuery &query) {
    // Ranking needs vectors on and a retriever. An empty type-filtered list answers no_memories
    // without any keyword search, and every other case uses keyword search.
    if (vectors_on()) {
        Value memories = bank.memories_of_type(query.agent_id, query.memory_type);
        if (memories.as_array().empty()) return SearchAnswer::no_memories;
        if (MemoryRanking *path = retriever())
            return ranked_or_keyword(*path, query, memories, "Hybrid search failed, falling back to keyword: ");
    }
    keyword.search(query);
    return SearchAnswer::keyword;
}

SearchAnswer RecallbankSearch::semantic(const MemoryQuery &query) {
    MemoryRanking *path = vector_store();
    // With no vector store, the fallback is announced on standard error before the keyword search
    // runs.
    if (!path) {
        sink.stderr_line(std::string("[Recallbank] ") + kVectorsOff + ", using keyword search");
        keyword.search(query);
        return SearchAnswer::keyword;
    }
    Value memories = bank.memories_of_type(query.agent_id, query.memory_type);
    if (memories.as_array().empty()) return SearchAnswer::no_memories;
    return ranked_or_keyword(*path, query, memories, "Semantic search failed: ");
}

}  // namespace tv::memory
