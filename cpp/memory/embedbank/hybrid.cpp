// Merging a semantic and a keyword pass over the same memory records: each
// pass's scores divided by its best, then weighted and summed.
#include <algorithm>
#include <unordered_map>

#include "memory/embedbank.hpp"

namespace tv::memory {

namespace {

// The best score of a pass, or 1.0 when it has none above 0.
double divisor(const std::vector<ScoredRecord> &hits) {
    double best = 0.0;
    bool any = false;
    for (const ScoredRecord &hit : hits) {
        if (!any || hit.score > best) best = hit.score;
        any = true;
    }
    return !any || best == 0.0 ? 1.0 : best;
}

struct TableEntry {
    size_t index;
    HitSource source;
    double entry_score;
    double semantic = 0.0, keyword = 0.0;
};

}  // namespace

int64_t hybrid_candidates(size_t n, int64_t top_k) {
    const int64_t count = static_cast<int64_t>(n);
    return top_k >= count ? count : top_k <= -count ? -count : std::min(3 * top_k, count);
}

std::vector<HybridHit> merge_hybrid(const PassHits &semantic, const PassHits &keyword, double semantic_weight,
                                    double keyword_weight, double threshold, int64_t top_k) {
    // The score table, in the order ids were first added.
    std::vector<TableEntry> table;
    std::unordered_map<std::string_view, size_t> slot_of;
    const double semantic_divisor = divisor(semantic.hits);
    for (size_t i = 0; i < semantic.hits.size(); ++i) {
        const std::string &id = semantic.ids[i];
        if (id.empty()) continue;
        const ScoredRecord &hit = semantic.hits[i];
        TableEntry entry{hit.index, HitSource::Semantic, hit.score, hit.score / semantic_divisor, 0.0};
        auto [it, fresh] = slot_of.emplace(id, table.size());
        if (fresh) table.push_back(entry);
        else table[it->second] = entry;  // a repeated id keeps its place, takes the later hit
    }
    const double keyword_divisor = divisor(keyword.hits);
    for (size_t i = 0; i < keyword.hits.size(); ++i) {
        const std::string &id = keyword.ids[i];
        if (id.empty()) continue;
        const ScoredRecord &hit = keyword.hits[i];
        double score = hit.score / keyword_divisor;
        auto [it, fresh] = slot_of.emplace(id, table.size());
        if (fresh) table.push_back({hit.index, HitSource::Keyword, hit.score, 0.0, score});
        else table[it->second].keyword = score;
    }

    std::vector<ScoredRecord> ranked;  // index: position in the table
    for (size_t t = 0; t < table.size(); ++t) {
        double hybrid = semantic_weight * table[t].semantic + keyword_weight * table[t].keyword;
        if (hybrid >= threshold) ranked.push_back({t, round3(hybrid)});
    }
    rank_and_cut(ranked, top_k);

    std::vector<HybridHit> out;
    out.reserve(ranked.size());
    for (const ScoredRecord &r : ranked) {
        const TableEntry &entry = table[r.index];
        out.push_back({entry.index, entry.source, entry.entry_score, r.score, round3(entry.semantic),
                       round3(entry.keyword)});
    }
    return out;
}

}  // namespace tv::memory
