// The memory vector store's searches over a caller's memory list, each one
// whole sequence from the list read to the hits' named scores.
#include <memory>

#include "core/host_value.hpp"
#include "memory/embedbank.hpp"

namespace tv::memory {

namespace {

// Each hit keeps its record index and carries its one score under `score_key`.
std::vector<SearchHit> named(const std::vector<ScoredRecord> &hits, const char *score_key) {
    std::vector<SearchHit> out;
    out.reserve(hits.size());
    for (const ScoredRecord &hit : hits) out.push_back({hit.index, {{score_key, hit.score}}});
    return out;
}

}  // namespace

// With a HashedEmbeddingClient, the query is embedded and scored locally by a CosineScorer that
// `ours` owns; otherwise foreign_ embeds the query and scores it. An embedding failure is logged
// and gives no hits, unless it is an interrupt, bad_alloc or an error passes_on lets through.
// Errors from rank_semantic are not caught here.
std::vector<ScoredRecord> MemoryListSearch::semantic_pass(const std::string &agent_id, const std::string &query,
                                                      const MemorySet &set, int64_t top_k, double threshold) {
    std::unique_ptr<QueryScorer> ours;
    QueryScorer *scorer = nullptr;
    try {
        if (auto client = std::dynamic_pointer_cast<layers::HashedEmbeddingClient>(bank_.embedding_client())) {
            ours = std::make_unique<CosineScorer>(client->embed(query).floats());
            scorer = ours.get();
        } else {
            foreign_.embed_query(query);
            scorer = &foreign_;
        }
    } catch (const layers::ForeignError &e) {
        if (e.interrupt) throw;
        bank_.line(std::string("[Embedbank] Failed to embed query: ") + e.what());
        return {};
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        bank_.line("[Embedbank] Failed to embed query: " + host_error_text(e));
        return {};
    }
    return bank_.rank_semantic(agent_id, set, *scorer, top_k, threshold);
}

std::vector<SearchHit> MemoryListSearch::semantic(const std::string &agent_id, const std::string &query, int64_t top_k,
                                              double threshold) {
    if (memories_.size() == 0) return {};
    // Only the semantic texts are read; keyword fields are left unread.
    MemorySet set = memories_.read(bank_.auto_embed(), {true, false});
    return named(semantic_pass(agent_id, query, set, top_k, threshold), "semantic_score");
}

std::vector<SearchHit> MemoryListSearch::keyword(const std::string &query, int64_t top_k) {
    KeywordQuery words(query);
    // Keyword fields are read only for a non-empty query; passing `words` lets records whose text
    // does not match be only checked.
    MemorySet set = memories_.read(bank_.auto_embed(), {false, !words.empty(), &words});
    return named(keyword_pass(words, set, top_k), "keyword_score");
}

std::vector<SearchHit> MemoryListSearch::hybrid(const std::string &agent_id, const std::string &query, int64_t top_k,
                                            double semantic_weight, double keyword_weight, double threshold) {
    const size_t n = memories_.size();
    if (n == 0) return {};
    KeywordQuery words(query);
    // The set is cached across calls: the first read serves this query, and later calls only
    // complete the fields of records the new query matches.
    if (!hybrid_set_) hybrid_set_ = memories_.read(bank_.auto_embed(), {true, true, &words});
    else memories_.complete_for(*hybrid_set_, words);
    // Each pass returns more candidates than the final cut: with n = 10 and top_k = 2, 6 are
    // requested; a top_k of n or more requests all n.
    const int64_t candidates = hybrid_candidates(n, top_k);
    // The semantic pass uses kDefaultThreshold; the caller's threshold applies only to the merged
    // hybrid score.
    PassHits semantic{semantic_pass(agent_id, query, *hybrid_set_, candidates, kDefaultThreshold), {}};
    PassHits keyword{keyword_pass(words, *hybrid_set_, candidates), {}};
    // Records are merged by merge_key, and merge_hybrid skips any hit whose key is empty.
    for (const ScoredRecord &hit : semantic.hits) semantic.ids.push_back(memories_.merge_key(hit.index));
    for (const ScoredRecord &hit : keyword.hits) keyword.ids.push_back(memories_.merge_key(hit.index));

    std::vector<SearchHit> out;
    for (const HybridHit &hit : merge_hybrid(semantic, keyword, semantic_weight, keyword_weight, threshold, top_k)) {
        // The raw score from the pass that first added the record comes first, under that pass's
        // name.
        const char *own = hit.source == HitSource::Semantic ? "semantic_score" : "keyword_score";
        out.push_back({hit.index,
                       {{own, hit.entry_score},
                        {"hybrid_score", hit.hybrid_score},
                        {"semantic_score", hit.semantic_score},
                        {"keyword_score", hit.keyword_score}}});
    }
    return out;
}

}  // namespace tv::memory
