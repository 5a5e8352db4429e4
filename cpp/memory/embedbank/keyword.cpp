// Keyword scoring of memory records: the query's words found in a record's
// text, keywords, topic and persons, weighted by the share of words found in
// the text and by the record's importance.
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "core/text.hpp"
#include "core/lifetime.hpp"
#include "memory/embedbank.hpp"

namespace tv::memory {

namespace {

// The set holds string_views of string literals, which have static storage, so the views stay
// valid for the program's life; lookups use pieces that the constructor has already lowercased.
const std::unordered_set<std::string_view> &stop_words() {
    using Words = std::unordered_set<std::string_view>;
    static const Words &words = lifetime::immortal<const Words>(Words{
        "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do",
        "does", "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can", "need",
        "to", "of", "in", "for", "on", "with", "at", "by", "from", "as", "into", "through", "during",
        "before", "after", "and", "but", "if", "or", "because", "until", "while", "about", "against", "up",
        "down", "out", "off", "over", "under", "i", "me", "my", "we", "our", "you", "your", "he", "him",
        "his", "she", "her", "it", "its", "they", "them", "their", "what", "which", "who", "whom", "this",
        "that", "these", "those", "am", "how", "when", "where", "why", "all", "each", "few", "more", "most",
        "other", "some", "such", "no", "nor", "not", "only", "own", "same", "so", "than", "too", "very",
        "just", "user", "agent", "memory", "loves", "like", "likes"});
    return words;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

// Pieces of two characters or fewer are dropped, then stop words; if every longer piece is a stop
// word, all the longer pieces are kept instead, so "the user" keeps both words rather than leaving
// the query empty.
KeywordQuery::KeywordQuery(std::string_view query) {
    std::vector<std::string> pieces = text::split(text::lower(query));
    std::vector<std::string> words, long_pieces;
    for (std::string &piece : pieces) {
        if (text::length(piece) <= 2) continue;
        if (!stop_words().count(piece)) words.push_back(piece);
        long_pieces.push_back(std::move(piece));
    }
    if (words.empty()) words = std::move(long_pieces);
    for (std::string &word : words) {
        // Longer words earn more for a text match: "apple" (length 5) gets 0.3 + 0.25 = 0.55.
        double bonus = 0.3 + 0.05 * static_cast<double>(text::length(word));
        words_.push_back({std::move(word), bonus});
    }
    // The phrase joins the kept words, not the raw query, so "apple and pear" looks for "apple
    // pear"; a single word gets no phrase.
    if (words_.size() >= 2) {
        for (const Word &word : words_) phrase_ += (phrase_.empty() ? "" : " ") + word.text;
    }
}

// Each word counts at most once and matches as a substring, so "cat" is found in "category".
size_t KeywordQuery::text_matches(std::string_view text) const {
    size_t matched = 0;
    for (const Word &word : words_) matched += contains(text, word.text);
    return matched;
}

// `matched` must come from text_matches on the same text, and words_ must be non-empty, or the
// share below divides by zero.
double KeywordQuery::score(std::string_view text, size_t matched, const std::vector<std::string> &keywords,
                           const std::vector<std::string> &persons, std::string_view topic,
                           double importance_factor) const {
    double score = 0.0;
    if (!phrase_.empty() && contains(text, phrase_)) score += 2.0;
    for (const Word &word : words_) {
        std::string_view w = word.text;
        if (contains(text, w)) score += word.text_bonus;
        for (const std::string &keyword : keywords) {
            // Containment is tested both ways; an empty keyword is contained in every word, so it
            // matches each one.
            if (contains(keyword, w) || contains(w, keyword)) {
                score += 0.6;
                break;
            }
        }
        if (contains(topic, w)) score += 0.4;
        for (const std::string &person : persons) {
            if (contains(person, w)) {
                score += 0.5;
                break;
            }
        }
    }
    // The multiplier runs from 0.5 to 1.5 by the share of words found in the text: with "apple"
    // alone found, 0.55 × 1.5 = 0.825, then times the importance factor.
    score *= 0.5 + static_cast<double>(matched) / static_cast<double>(words_.size());
    return score * importance_factor;
}

}  // namespace tv::memory

namespace tv::memory {

// An empty query returns no hits before any stored read error is raised.
std::vector<ScoredRecord> keyword_pass(const KeywordQuery &query, const MemorySet &memories, int64_t top_k) {
    if (query.empty()) return {};
    if (memories.keyword_error) std::rethrow_exception(memories.keyword_error);
    std::vector<ScoredRecord> hits;
    for (size_t i = 0; i < memories.fields.size(); ++i) {
        const KeywordFields &record = memories.fields[i];
        size_t matched = query.text_matches(record.text);
        if (matched == 0) continue;
        // Only records whose text matches need complete fields, so the check comes after the match
        // test.
        if (!record.complete) throw std::logic_error("memory set read for another query");
        double score = query.score(record.text, matched, record.keywords, record.persons, record.topic,
                                   record.importance_factor);
        if (KeywordQuery::is_hit(score)) hits.push_back({i, round3(score)});
    }
    rank_and_cut(hits, top_k);
    return hits;
}

}  // namespace tv::memory
