/*
 * Computes the keyword share of a candidate chunk's score from a ChunkIndex and a QueryPlan. The
 * constructor does the per-query work once: an IDF for each original keyword counted over
 * candidate chunks only, per-chunk overlap counts read from the postings, byte masks for route
 * patterns, and Needles sets for substring tests. score then reads these per chunk, adds the eight
 * signals and caps the total. The index, records and plan are held by reference, so they must
 * outlive the object.
 */
#include "coding/sourceblender/keyword_signals.hpp"

#include <algorithm>
#include <cmath>

#include "coding/sourceblender/vocabulary.hpp"
#include "coding/sourceblender/words.hpp"
#include "core/lifetime.hpp"
#include "core/text.hpp"

namespace tv::coding::blender {

namespace {

// The index keeps only flags and byte bits of the content, so the text is fetched from the raw
// record. The record was shape-checked when its chunks were indexed. A chunk with no content field
// gets a shared empty string.
const std::string &chunk_content(const Array &records, const IndexedChunk &chunk) {
    static const std::string &empty = lifetime::immortal<const std::string>();
    const Value &c = records[chunk.record].as_object().find("chunks")->as_array()[chunk.position];
    const Value *content = c.as_object().find("content");
    return content ? content->as_string() : empty;
}
const std::string &chunk_content(const Array &&records, const IndexedChunk &chunk) = delete;

}  // namespace

// Words are stored as views, so their text must outlive the Needles; here they come from
// plan.keywords.
void KeywordSignals::Needles::add(std::string_view word) {
    if (word.empty()) {  // occurs within every text
        everywhere_ = true;
    } else if (word.size() == 1) {
        singles_[static_cast<unsigned char>(word[0])] = true;
    } else {
        starts_[pair(word[0], word[1])] = true;
        by_start_[pair(word[0], word[1])].push_back(word);
    }
}

// At each position the one-byte words are checked first, then only the words bucketed under the
// two bytes that start there. With "auth" added, "oauth_token" matches at position 1. The find
// never misses, because starts_ is set only alongside by_start_.
bool KeywordSignals::Needles::any_within(std::string_view text) const {
    if (everywhere_) return true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (singles_[static_cast<unsigned char>(text[i])]) return true;
        if (i + 1 == text.size() || !starts_[pair(text[i], text[i + 1])]) continue;
        for (std::string_view w : by_start_.find(pair(text[i], text[i + 1]))->second)
            if (text.compare(i, w.size(), w) == 0) return true;
    }
    return false;
}

KeywordSignals::KeywordSignals(const ChunkIndex &index, const Array &records, const QueryPlan &plan,
                               const std::vector<uint8_t> &is_candidate, size_t candidates)
    : index_(index), records_(records), plan_(plan) {
    // Document frequencies and IDF of the original keywords.
    const std::vector<std::string> &keywords = plan.keywords;
    const size_t original_count = plan.original_count;
    // Clamped to 1 so that zero candidates still give a finite logarithm.
    const double total_docs = static_cast<double>(std::max<size_t>(candidates, 1));
    std::vector<const std::vector<Posting> *> postings(keywords.size());
    std::vector<double> idf(original_count);
    hostmath::FloatSum idf_sum_all;
    for (size_t k = 0; k < keywords.size(); ++k) {
        postings[k] = index.postings(keywords[k]);
        if (k >= original_count) continue;
        size_t df = 0;
        if (postings[k])
            for (const Posting &p : *postings[k])
                if ((p.fields & InBag) && is_candidate[p.chunk]) ++df;
        // A smoothed IDF counted only over InBag postings of candidate chunks. With 9 candidates
        // and df 4 it is ln(10/5)+1 ≈ 1.693; with df 0 it is ln(10)+1 ≈ 3.303.
        idf[k] = std::log((total_docs + 1) / static_cast<double>(df + 1)) + 1.0;
        idf_sum_all.add(idf[k]);
    }
    idf_total_ = idf_sum_all.result();
    // With no original keywords the sum is 0, and 1.0 keeps the division in score finite.
    if (idf_total_ == 0) idf_total_ = 1.0;

    // What each chunk holds of the query keywords.
    overlap_.resize(keywords.empty() ? 0 : index.chunks().size());
    for (size_t k = 0; k < keywords.size(); ++k) {
        if (!postings[k]) continue;
        bool original = k < original_count;
        for (const Posting &p : *postings[k]) {
            if (!is_candidate[p.chunk]) continue;
            Overlap &o = overlap_[p.chunk];
            // Keyword parts count toward overlap here even though they never counted toward df;
            // summary and content hits are counted for original keywords only.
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

    for (const std::string &pattern : plan.route_patterns) route_bytes_.push_back(lowered_byte_bits(pattern));
    query_words_.insert(keywords.begin(), keywords.end());
    for (const std::string &k : keywords) {
        all_words_.add(k);
        if (text::length(k) >= 4) long_words_.add(k);
        if (std::string_view t = type_named_by(k); !t.empty()) named_types_.insert(t);
    }
}

// For example, with original IDFs 1.693 and 3.303, a chunk holding only the first plus two
// expanded words gets base 1.693/4.996*0.7 + 2*0.3*0.1 ≈ 0.297.
double KeywordSignals::score(uint32_t chunk) const {
    if (plan_.keywords.empty()) return 0.0;
    const IndexedChunk &c = index_.chunks()[chunk];
    const Overlap &o = overlap_[chunk];
    const double original_words = static_cast<double>(plan_.original_count);
    double base = 0.0;
    if (o.original + o.expanded > 0)
        base = std::min(1.0, (o.idf_sum.result() / idf_total_) * 0.7 + (o.expanded * 0.3) * 0.1);

    double name = 0.0;
    // The name tiers exclude each other: an exact name gives 0.8, a name part gives 0.5, and any
    // keyword occurring within the name gives 0.4.
    if (query_words_.count(c.lname)) {
        name = 0.8;
    } else {
        for (const std::string &part : c.name_parts)
            if (query_words_.count(part)) {
                name = 0.5;
                break;
            }
        if (name == 0.0 && all_words_.any_within(c.lname)) name = 0.4;
    }

    // in_summary is nonzero only when original keywords exist, so this never divides by zero; 1 of
    // 2 originals in the summary gives 0.2.
    double summary = o.in_summary ? 0.4 * o.in_summary / original_words : 0.0;
    double content = 0.0;
    if (!c.content_empty && o.in_content) content = std::min(0.35, 0.35 * o.in_content / original_words);

    double route = 0.0;
    for (size_t i = 0; i < plan_.route_patterns.size(); ++i) {
        const std::string &pattern = plan_.route_patterns[i];
        // The content is fetched and searched only when every bit of the pattern's byte bits is
        // also set in the content's bits.
        if (c.lsummary.find(pattern) != std::string::npos ||
            ((route_bytes_[i] & ~c.content_bytes) == 0 &&
             lowered_contains(chunk_content(records_, c), pattern, c.content_ascii))) {
            route = 0.6;
            break;
        }
    }

    double type = !c.ltype.empty() && named_types_.count(c.ltype) ? 0.2 : 0.0;

    double relationship = 0.0;
    // For lname "userservice.login" the parent is "userservice". It matches a query word equal to
    // it, or a keyword of four or more characters found within it.
    if (size_t dot = c.lname.find('.'); dot != std::string::npos) {
        std::string_view parent = std::string_view(c.lname).substr(0, dot);
        if (query_words_.count(parent) || long_words_.any_within(parent)) relationship = 0.3;
    }

    double bigram = 0.0;
    for (const std::string &pair : plan_.bigrams)
        if (c.lsummary.find(pair) != std::string::npos) {
            bigram = 0.25;
            break;
        }

    // The raw signals can add to well over 1.0, so the cap makes a strong match on several signals
    // saturate.
    return std::min(1.0, base + name + summary + content + route + type + relationship + bigram);
}

}  // namespace tv::coding::blender
