#include "coding/sourceblender/ranking.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <unordered_set>

#include "coding/sourceblender/vocabulary.hpp"
#include "core/errors.hpp"
#include "core/host_math.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::blender {

namespace {

using hostmath::FloatSum;

// A number the host multiplies; false for anything else.
bool number_of(const Value &v, double &out) {
    switch (v.type()) {
        case Value::Type::Int: out = static_cast<double>(v.as_int()); return true;
        case Value::Type::Bool: out = v.as_bool() ? 1 : 0; return true;
        case Value::Type::Double: out = v.as_double(); return true;
        case Value::Type::BigInt: out = std::strtod(v.as_bigint().digits.c_str(), nullptr); return std::isfinite(out);
        default: return false;
    }
}

// The numbers of a list vector; false when it holds anything else.
bool numbers_of(const layers::Embedding &vector, std::vector<double> &out) {
    if (vector.is_floats()) {
        out = vector.floats();
        return true;
    }
    const Value *v = vector.other();
    if (!v->is_array()) return false;
    out.clear();
    for (const Value &item : v->as_array()) {
        double d;
        if (!number_of(item, d)) return false;
        out.push_back(d);
    }
    return true;
}

double magnitude_of(const std::vector<double> &v) {
    FloatSum sum;
    for (double x : v) sum.add(x * x);
    double m = std::sqrt(sum.result());
    return m == 0 ? 1.0 : m;
}

double similarity(const QueryVector &q, const std::vector<double> &c) {
    size_t n = std::min(q.values.size(), c.size());
    FloatSum dot, squares;
    for (size_t i = 0; i < n; ++i) {
        dot.add(q.values[i] * c[i]);
        squares.add(c[i] * c[i]);
    }
    for (size_t i = n; i < c.size(); ++i) squares.add(c[i] * c[i]);
    double mag_c = std::sqrt(squares.result());
    if (mag_c == 0) mag_c = 1.0;
    double score = dot.result() / (q.magnitude * mag_c);
    return score > 0.0 ? score : 0.0;  // max(0.0, score): NaN gives 0.0
}

// The same similarity from plain sums in independent lanes: several times
// faster, and within kSimilaritySlack of the compensated one. nullopt where
// that bound may not hold (sums that overflow or lose their precision in
// the subnormal range).
constexpr double kSimilaritySlack = 1e-9;

std::optional<double> quick_similarity(const QueryVector &q, const std::vector<double> &c) {
    constexpr size_t kLanes = 8;
    size_t n = std::min(q.values.size(), c.size());
    const double *a = q.values.data(), *b = c.data();
    double dot[kLanes] = {}, squares[kLanes] = {};
    size_t i = 0;
    for (; i + kLanes <= n; i += kLanes)
        for (size_t l = 0; l < kLanes; ++l) {
            dot[l] += a[i + l] * b[i + l];
            squares[l] += b[i + l] * b[i + l];
        }
    for (; i < n; ++i) {
        dot[0] += a[i] * b[i];
        squares[0] += b[i] * b[i];
    }
    for (; i < c.size(); ++i) squares[0] += b[i] * b[i];
    double d = 0, sq = 0;
    for (size_t l = 0; l < kLanes; ++l) {
        d += dot[l];
        sq += squares[l];
    }
    if (!std::isfinite(d) || !std::isfinite(sq) || sq < 1e-200 || q.magnitude < 1e-100) return std::nullopt;
    double score = d / (q.magnitude * std::sqrt(sq));
    return score > 0.0 ? score : 0.0;
}

[[noreturn]] void line_type_error(const IndexedChunk &chunk) {
    const char *field = chunk.start_line.numeric ? "end_line" : "start_line";
    throw TypeError(std::string("chunk field '") + field + "' must be a number");
}

double line_boost(const IndexedChunk &chunk, const std::vector<double> &lines) {
    if (lines.empty() || !(chunk.start_line.truthy || chunk.end_line.truthy)) return 0.0;
    if (!chunk.start_line.numeric || !chunk.end_line.numeric) line_type_error(chunk);
    double start = chunk.start_line.value, end = chunk.end_line.value;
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

// What the postings tell about one chunk for this query.
struct Overlap {
    FloatSum idf_sum;          // over the original keywords it holds
    uint32_t original = 0;     // original keywords in its scoring bag
    uint32_t expanded = 0;     // other query keywords in its scoring bag
    uint32_t in_summary = 0;   // original keywords among its summary words
    uint32_t in_content = 0;   // original keywords among its content words
};

const std::string &chunk_content(const Array &records, const IndexedChunk &chunk) {
    static const std::string empty;
    const Value &c = records[chunk.record].as_object().find("chunks")->as_array()[chunk.position];
    const Value *content = c.as_object().find("content");
    return content ? content->as_string() : empty;
}

}  // namespace

QueryVector QueryVector::from(const std::optional<layers::Embedding> &vector) {
    QueryVector q;
    if (!vector || !vector->is_list() || vector->size() == 0) return q;
    q.present = true;
    q.numeric = numbers_of(*vector, q.values);
    if (q.numeric) q.magnitude = magnitude_of(q.values);
    return q;
}

double vector_score(const QueryVector &query, const layers::Embedding *vector) {
    if (!query.present || !vector || !vector->is_list() || vector->size() == 0) return 0.0;
    if (!query.numeric) return 0.0;
    if (vector->is_floats()) return similarity(query, vector->floats());
    std::vector<double> values;
    if (!numbers_of(*vector, values)) return 0.0;
    return similarity(query, values);
}

std::vector<RankedHit> rank_chunks(const ChunkIndex &index, const Array &records, const QueryPlan &plan,
                                   const QueryVector &query_vector, const SearchFilters &filters,
                                   VectorLookup &vectors, int64_t top_k) {
    const auto &chunks = index.chunks();

    // Candidates: the chunks of the records that the filters keep, in order.
    std::unordered_set<std::string> allowed;
    bool by_list = filters.file_paths && !filters.file_paths->empty();
    if (by_list)
        for (const std::string &p : *filters.file_paths) allowed.insert(paths::normpath(p));
    std::string wanted, wanted_base;
    if (!filters.file_filter.empty()) {
        wanted = text::lower(text::replace(filters.file_filter, "\\", "/"));
        wanted_base = paths::basename(wanted);
    }
    std::vector<uint32_t> candidates;
    std::vector<uint8_t> is_candidate(chunks.size(), 0);
    for (const IndexedRecord &record : index.records()) {
        if (!record.error.empty()) throw TypeError(record.error);
        if ((by_list || !wanted.empty()) && !record.path_error.empty()) throw TypeError(record.path_error);
        if (by_list && !allowed.count(record.normalized_path)) continue;
        if (!wanted.empty() && record.lowered_path.find(wanted) == std::string::npos &&
            record.lowered_base.find(wanted_base) == std::string::npos)
            continue;
        if (!record.chunk_error.empty()) throw TypeError(record.chunk_error);
        for (uint32_t i = 0; i < record.chunk_count; ++i) {
            candidates.push_back(record.first_chunk + i);
            is_candidate[record.first_chunk + i] = 1;
        }
    }

    // Document frequencies and IDF of the original keywords.
    const std::vector<std::string> &keywords = plan.keywords;
    const size_t original_count = plan.original_count;
    const double total_docs = static_cast<double>(std::max<size_t>(candidates.size(), 1));
    std::vector<const std::vector<Posting> *> postings(keywords.size());
    std::vector<double> idf(original_count);
    FloatSum idf_sum_all;
    for (size_t k = 0; k < keywords.size(); ++k) {
        postings[k] = index.postings(keywords[k]);
        if (k >= original_count) continue;
        size_t df = 0;
        if (postings[k])
            for (const Posting &p : *postings[k])
                if ((p.fields & InBag) && is_candidate[p.chunk]) ++df;
        idf[k] = std::log((total_docs + 1) / static_cast<double>(df + 1)) + 1.0;
        idf_sum_all.add(idf[k]);
    }
    double idf_total = idf_sum_all.result();
    if (idf_total == 0) idf_total = 1.0;

    // What each chunk holds of the query keywords.
    std::vector<Overlap> overlap(keywords.empty() ? 0 : chunks.size());
    for (size_t k = 0; k < keywords.size(); ++k) {
        if (!postings[k]) continue;
        bool original = k < original_count;
        for (const Posting &p : *postings[k]) {
            if (!is_candidate[p.chunk]) continue;
            Overlap &o = overlap[p.chunk];
            if (p.fields & (InBag | InKeywordParts)) {
                if (original) {
                    o.idf_sum.add(idf[k]);
                    ++o.original;
                } else {
                    ++o.expanded;
                }
            }
            if (original) {
                if (p.fields & InSummary) ++o.in_summary;
                if (p.fields & InContent) ++o.in_content;
            }
        }
    }

    std::unordered_set<std::string_view> query_words(keywords.begin(), keywords.end());
    std::vector<std::string_view> long_words;  // of 4 characters or more
    std::unordered_set<std::string_view> named_types;
    for (const std::string &k : keywords) {
        if (text::length(k) >= 4) long_words.push_back(k);
        if (std::string_view t = type_named_by(k); !t.empty()) named_types.insert(t);
    }
    const double original_words = static_cast<double>(original_count);

    // The eight keyword signals, added in order and capped at 1.0.
    auto keyword_score = [&](const IndexedChunk &c) {
        const Overlap &o = overlap[&c - chunks.data()];
        double base = 0.0;
        if (o.original + o.expanded > 0)
            base = std::min(1.0, (o.idf_sum.result() / idf_total) * 0.7 + (o.expanded * 0.3) * 0.1);

        double name = 0.0;
        if (query_words.count(c.lname)) {
            name = 0.8;
        } else {
            for (const std::string &part : c.name_parts)
                if (query_words.count(part)) {
                    name = 0.5;
                    break;
                }
            if (name == 0.0)
                for (const std::string &k : keywords)
                    if (c.lname.find(k) != std::string::npos) {
                        name = 0.4;
                        break;
                    }
        }

        double summary = o.in_summary ? 0.4 * o.in_summary / original_words : 0.0;
        double content = 0.0;
        if (!c.content_empty && o.in_content) content = std::min(0.35, 0.35 * o.in_content / original_words);

        double route = 0.0;
        for (const std::string &pattern : plan.route_patterns)
            if (c.lsummary.find(pattern) != std::string::npos ||
                lowered_contains(chunk_content(records, c), pattern, c.content_ascii)) {
                route = 0.6;
                break;
            }

        double type = !c.ltype.empty() && named_types.count(c.ltype) ? 0.2 : 0.0;

        double relationship = 0.0;
        if (size_t dot = c.lname.find('.'); dot != std::string::npos) {
            std::string_view parent = std::string_view(c.lname).substr(0, dot);
            if (query_words.count(parent)) {
                relationship = 0.3;
            } else {
                for (std::string_view k : long_words)
                    if (parent.find(k) != std::string_view::npos) {
                        relationship = 0.3;
                        break;
                    }
            }
        }

        double bigram = 0.0;
        for (const std::string &pair : plan.bigrams)
            if (c.lsummary.find(pair) != std::string::npos) {
                bigram = 0.25;
                break;
            }

        return std::min(1.0, base + name + summary + content + route + type + relationship + bigram);
    };

    // Each candidate's score with a quick similarity; the compensated one,
    // which the host's sums give, is taken only where it can change whether
    // the chunk is a hit, its rounded score or whether it makes the cut.
    struct Pending {
        uint32_t id;
        double score;
        double keyword_share, line;
        const layers::Embedding *vector;
        bool exact;
    };
    const double alpha = plan.effective_alpha;
    std::vector<Pending> pending;
    for (uint32_t id : candidates) {
        const IndexedChunk &c = chunks[id];
        double kw = keywords.empty() ? 0.0 : keyword_score(c);
        double keyword_share = kw * (1.0 - alpha), line = line_boost(c, plan.line_numbers);
        const layers::Embedding *vector =
            query_vector.present && !c.vector_key.empty() ? vectors.find(id, c.vector_key) : nullptr;
        std::optional<double> quick;
        if (vector && query_vector.numeric && vector->is_floats() && !vector->floats().empty())
            quick = quick_similarity(query_vector, vector->floats());
        double vec = quick ? *quick : vector_score(query_vector, vector);
        double score = vec * alpha + keyword_share + line;
        if (quick && std::fabs(score - 0.01) <= kSimilaritySlack) {
            score = vector_score(query_vector, vector) * alpha + keyword_share + line;
            quick.reset();
        }
        if (score > 0.01) pending.push_back(Pending{id, score, keyword_share, line, vector, !quick});
    }

    int64_t n = static_cast<int64_t>(pending.size());
    int64_t keep = top_k >= 0 ? std::min(top_k, n) : std::max<int64_t>(n + top_k, 0);
    if (keep == 0) return {};
    if (top_k >= 0 && keep < n) {
        // A chunk whose quick score lies this far below the quick k-th best
        // rounds to a lower score than at least `keep` others: it cannot make the cut.
        std::vector<double> scores;
        scores.reserve(pending.size());
        for (const Pending &p : pending) scores.push_back(p.score);
        std::nth_element(scores.begin(), scores.begin() + (keep - 1), scores.end(), std::greater<>());
        double floor = scores[keep - 1] - 0.0011;
        std::erase_if(pending, [&](const Pending &p) { return p.score < floor; });
    }
    std::vector<RankedHit> hits;
    hits.reserve(pending.size());
    for (Pending &p : pending) {
        if (!p.exact) p.score = vector_score(query_vector, p.vector) * alpha + p.keyword_share + p.line;
        if (p.score <= 0.01) continue;
        const IndexedChunk &c = chunks[p.id];
        hits.push_back(RankedHit{c.record, c.position, hostmath::round_to(p.score, 3)});
    }

    std::stable_sort(hits.begin(), hits.end(), [](const RankedHit &a, const RankedHit &b) { return a.score > b.score; });
    if (static_cast<int64_t>(hits.size()) > keep) hits.resize(static_cast<size_t>(keep));
    return hits;
}

Value make_hit(const Array &records, const RankedHit &hit) {
    const Object &record = records[hit.record].as_object();
    const Object &chunk = record.find("chunks")->as_array()[hit.position].as_object();
    std::vector<Object::Item> kept;
    kept.reserve(chunk.size());
    for (const Object::Item &item : chunk.items()) {
        const std::string &key = item.first;
        if (key == "hash_id" || key == "embedding_id" || key == "vector" || key == "token_count" ||
            key == "language")
            continue;
        kept.push_back(item);
    }
    const Value *path = record.find("file_path");
    std::vector<Object::Item> hit_items;
    hit_items.reserve(3);
    hit_items.emplace_back("file_path", path ? *path : Value(""));
    hit_items.emplace_back("chunk", Object::from_unique_items(std::move(kept)));
    hit_items.emplace_back("score", hit.score);
    return Object::from_unique_items(std::move(hit_items));
}

}  // namespace tv::coding::blender
