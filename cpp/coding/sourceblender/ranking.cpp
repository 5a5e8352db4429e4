/*
 * Ranks an index's chunks for one query plan and turns ranked chunks back into output objects.
 * select_candidates picks the chunks of records that pass the path filters, in record order.
 * rank_chunks scores each candidate as alpha times vector similarity, plus (1 - alpha) times its
 * keyword score, plus a line-number bonus. Scores are rounded to three decimals, sorted and cut to
 * top_k. The fast lane-sum similarity is used first, and the compensated one is recomputed only
 * for chunks where the difference could matter. make_hit reads the original records to build the
 * hit for each ranked chunk.
 */
#include "coding/sourceblender/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>

#include "coding/sourceblender/keyword_signals.hpp"
#include "core/errors.hpp"
#include "core/host_math.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::blender {

namespace {

// This runs only after one of the two fields was found non-numeric. If start_line is numeric,
// end_line must be the bad one.
[[noreturn]] void line_type_error(const IndexedChunk &chunk) {
    const char *field = chunk.start_line.numeric ? "end_line" : "start_line";
    throw TypeError(std::string("chunk field '") + field + "' must be a number");
}

// Scores are best over all lines. Inside a chunk of span 20 or less a line gives 0.9; for 100 to
// 180 (span 80) it gives 0.5 + 0.4 × 0.25 = 0.6. Within 10 lines of either end it gives 0.3, and
// otherwise 0.
double line_boost(const IndexedChunk &chunk, const std::vector<double> &lines) {
    // No bonus, and no type check, when the query names no lines or neither line field is truthy.
    if (lines.empty() || !(chunk.start_line.truthy || chunk.end_line.truthy)) return 0.0;
    if (!chunk.start_line.numeric || !chunk.end_line.numeric) line_type_error(chunk);
    double start = chunk.start_line.value, end = chunk.end_line.value;
    // The span is at least 1, so a one-line chunk does not divide by zero.
    double span = std::max(end - start, 1.0);
    double best = 0.0;
    for (double ln : lines) {
        double offer = 0.0;
        if (start <= ln && ln <= end)
            offer = 0.5 + 0.4 * std::min(1.0, 20.0 / span);
        else if (std::fabs(ln - start) <= 10 || std::fabs(ln - end) <= 10)
            offer = 0.3;
        best = std::max(best, offer);
    }
    return best;
}

// The chunks of the records that the filters keep, in order, and a mark by
// chunk. A record of the wrong shape fails once it is reached.
struct Candidates {
    // Candidate chunk ids in record order, each record's chunks in a contiguous run starting at
    // first_chunk.
    std::vector<uint32_t> ids;
    // One byte per chunk of the whole index, 1 for candidates, so chunks can be tested by id.
    std::vector<uint8_t> marked;
};

Candidates select_candidates(const ChunkIndex &index, const SearchFilters &filters) {
    std::unordered_set<std::string> allowed;
    // An empty path list filters nothing, the same as no list.
    bool by_list = filters.file_paths && !filters.file_paths->empty();
    if (by_list)
        for (const std::string &p : *filters.file_paths) allowed.insert(paths::normpath(p));
    std::string wanted, wanted_base;
    if (!filters.file_filter.empty()) {
        // Example: "src\Auth.py" gives wanted "src/auth.py" and wanted_base "auth.py". A record at
        // "lib/auth.py" then passes through its base name.
        wanted = text::lower(text::replace(filters.file_filter, "\\", "/"));
        wanted_base = paths::basename(wanted);
    }
    Candidates out;
    out.marked.assign(index.chunks().size(), 0);
    for (const IndexedRecord &record : index.records()) {
        // A malformed record throws even if the filters would have excluded it.
        if (!record.error.empty()) throw TypeError(record.error);
        // Path errors matter only when a path filter is active.
        if ((by_list || !wanted.empty()) && !record.path_error.empty()) throw TypeError(record.path_error);
        if (by_list && !allowed.count(record.normalized_path)) continue;
        if (!wanted.empty() && record.lowered_path.find(wanted) == std::string::npos &&
            record.lowered_base.find(wanted_base) == std::string::npos)
            continue;
        // Chunk errors are raised only for records that pass the filters.
        if (!record.chunk_error.empty()) throw TypeError(record.chunk_error);
        for (uint32_t i = 0; i < record.chunk_count; ++i) {
            out.ids.push_back(record.first_chunk + i);
            out.marked[record.first_chunk + i] = 1;
        }
    }
    return out;
}

}  // namespace

std::vector<RankedHit> rank_chunks(const ChunkIndex &index, const Array &records, const QueryPlan &plan,
                                   const QueryVector &query_vector, const SearchFilters &filters,
                                   VectorLookup &vectors, int64_t top_k) {
    const auto &chunks = index.chunks();
    Candidates candidates = select_candidates(index, filters);

    // Each candidate's score with a quick similarity; the compensated one,
    // which the host's sums give, is taken only where it can change whether
    // the chunk is a hit, its rounded score or whether it makes the cut.
    struct Pending {
        uint32_t id;
        double score;
        double keyword_share, line;
        const Embedding *vector;
        bool exact;
    };
    const double alpha = plan.effective_alpha;
    std::vector<Pending> pending;
    // Keyword scores are computed over the candidate set only, given its marks and size.
    KeywordSignals keyword_signals(index, records, plan, candidates.marked, candidates.ids.size());
    for (uint32_t id : candidates.ids) {
        const IndexedChunk &c = chunks[id];
        double kw = keyword_signals.score(id);
        double keyword_share = kw * (1.0 - alpha), line = line_boost(c, plan.line_numbers);
        // A chunk is looked up only when the query has a vector and the chunk has a key. A missing
        // vector leaves vector_score at 0.
        const Embedding *vector =
            query_vector.present && !c.vector_key.empty() ? vectors.find(id, c.vector_key) : nullptr;
        std::optional<double> quick;
        // The quick path needs a numeric query and a non-empty float vector. Other stored forms go
        // straight to vector_score.
        if (vector && query_vector.numeric && vector->is_floats() && !vector->floats().empty())
            quick = quick_similarity(query_vector, vector->floats());
        double vec = quick ? *quick : vector_score(query_vector, vector);
        double score = vec * alpha + keyword_share + line;
        // Near the 0.01 cutoff, the exact score decides whether the chunk is kept. The pending
        // entry is then marked exact.
        if (quick && std::fabs(score - 0.01) <= kSimilaritySlack) {
            score = vector_score(query_vector, vector) * alpha + keyword_share + line;
            quick.reset();
        }
        if (score > 0.01) pending.push_back(Pending{id, score, keyword_share, line, vector, !quick});
    }

    int64_t n = static_cast<int64_t>(pending.size());
    // A negative top_k leaves off that many from the end: with 10 pending hits, -3 keeps 7, and
    // -12 keeps 0.
    int64_t keep = top_k >= 0 ? std::min(top_k, n) : std::max<int64_t>(n + top_k, 0);
    if (keep == 0) return {};
    if (top_k >= 0 && keep < n) {
        // A chunk whose quick score lies this far below the quick k-th best
        // rounds to a lower score than at least `keep` others: it cannot make the cut.
        std::vector<double> scores;
        scores.reserve(pending.size());
        for (const Pending &p : pending) scores.push_back(p.score);
        std::nth_element(scores.begin(), scores.begin() + (keep - 1), scores.end(), std::greater<>());
        // Example: a k-th best quick score of 0.7342 gives a floor of 0.7331, and a chunk at
        // 0.7330 is dropped before any exact recomputation.
        double floor = scores[keep - 1] - 0.0011;
        std::erase_if(pending, [&](const Pending &p) { return p.score < floor; });
    }
    std::vector<RankedHit> hits;
    hits.reserve(pending.size());
    for (Pending &p : pending) {
        // Survivors scored by the quick path get the exact score before rounding. That exact score
        // is checked against the cutoff again on the next line.
        if (!p.exact) p.score = vector_score(query_vector, p.vector) * alpha + p.keyword_share + p.line;
        if (p.score <= 0.01) continue;
        const IndexedChunk &c = chunks[p.id];
        hits.push_back(RankedHit{c.record, c.position, hostmath::round_to(p.score, 3)});
    }

    // stable_sort keeps candidate order, that is record order, among equal rounded scores.
    std::stable_sort(hits.begin(), hits.end(), [](const RankedHit &a, const RankedHit &b) { return a.score > b.score; });
    if (static_cast<int64_t>(hits.size()) > keep) hits.resize(static_cast<size_t>(keep));
    return hits;
}

// Assumes each record is an object with a "chunks" array. The rank positions are taken from the
// records the index was built from.
Value make_hit(const Array &records, const RankedHit &hit) {
    const Object &record = records[hit.record].as_object();
    const Object &chunk = record.find("chunks")->as_array()[hit.position].as_object();
    std::vector<Object::Item> kept;
    kept.reserve(chunk.size());
    for (const Object::Item &item : chunk.items()) {
        const std::string &key = item.first;
        // The remaining chunk keys keep their original order.
        if (key == "hash_id" || key == "embedding_id" || key == "vector" || key == "token_count" ||
            key == "language")
            continue;
        kept.push_back(item);
    }
    const Value *path = record.find("file_path");
    std::vector<Object::Item> hit_items;
    hit_items.reserve(3);
    // A record without "file_path" gets an empty string. The hit's keys come in the order
    // file_path, chunk, score.
    hit_items.emplace_back("file_path", path ? *path : Value(""));
    hit_items.emplace_back("chunk", Object::from_unique_items(std::move(kept)));
    hit_items.emplace_back("score", hit.score);
    return Object::from_unique_items(std::move(hit_items));
}

}  // namespace tv::coding::blender
