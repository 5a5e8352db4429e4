// Keyword scoring of memory records: the query's words found in a record's
// text, keywords, topic and persons, weighted by the share of words found in
// the text and by the record's importance.
#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "core/text.hpp"
#include "memory/embedbank.hpp"
#include "memory/embedbank/ranking.hpp"

namespace tv::memory {

namespace {

const std::unordered_set<std::string_view> &stop_words() {
    static const std::unordered_set<std::string_view> words = {
        "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do",
        "does", "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can", "need",
        "to", "of", "in", "for", "on", "with", "at", "by", "from", "as", "into", "through", "during",
        "before", "after", "and", "but", "if", "or", "because", "until", "while", "about", "against", "up",
        "down", "out", "off", "over", "under", "i", "me", "my", "we", "our", "you", "your", "he", "him",
        "his", "she", "her", "it", "its", "they", "them", "their", "what", "which", "who", "whom", "this",
        "that", "these", "those", "am", "how", "when", "where", "why", "all", "each", "few", "more", "most",
        "other", "some", "such", "no", "nor", "not", "only", "own", "same", "so", "than", "too", "very",
        "just", "user", "agent", "memory", "loves", "like", "likes"};
    return words;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

struct QueryWord {
    std::string_view text;
    double text_bonus;  // 0.3 + 0.05 per character
};

}  // namespace

void KeywordRecords::reserve(size_t records, size_t chars) {
    records_.reserve(records);
    chars_.reserve(chars);
}

KeywordRecords::Span KeywordRecords::put(std::string_view lowered) {
    Span span{chars_.size(), lowered.size()};
    chars_.append(lowered);
    return span;
}

KeywordRecords::Span KeywordRecords::put_lower(std::string_view raw) {
    bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) return put(text::lower(raw));
    Span span{chars_.size(), raw.size()};
    chars_.resize(chars_.size() + raw.size());
    char *out = chars_.data() + span.offset;
    for (char c : raw) *out++ = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return span;
}

std::vector<std::string> keyword_query_words(std::string_view query) {
    std::vector<std::string> pieces = text::split(text::lower(query));
    std::vector<std::string> words, long_pieces;
    for (std::string &piece : pieces) {
        if (text::length(piece) <= 2) continue;
        if (!stop_words().count(piece)) words.push_back(piece);
        long_pieces.push_back(std::move(piece));
    }
    return words.empty() ? long_pieces : words;
}

std::vector<ScoredRecord> rank_keyword(const std::vector<std::string> &query_words, const KeywordRecords &records,
                                       int64_t top_k) {
    std::vector<ScoredRecord> hits;
    if (query_words.empty()) return hits;
    std::vector<QueryWord> words;
    for (const std::string &word : query_words)
        words.push_back({word, 0.3 + 0.05 * static_cast<double>(text::length(word))});
    const std::string phrase = query_words.size() >= 2 ? text::join(query_words, " ") : std::string();
    const double word_count = static_cast<double>(words.size());

    for (size_t i = 0; i < records.size(); ++i) {
        const KeywordRecords::Record &record = records.record(i);
        std::string_view text = records.view(record.text), topic = records.view(record.topic);
        double score = 0.0;
        size_t matched = 0;
        if (!phrase.empty() && contains(text, phrase)) score += 2.0;
        for (const QueryWord &word : words) {
            if (contains(text, word.text)) {
                score += word.text_bonus;
                ++matched;
            }
            for (size_t k = record.keywords_begin; k < record.keywords_end; ++k) {
                std::string_view keyword = records.list_item(k);
                if (contains(keyword, word.text) || contains(word.text, keyword)) {
                    score += 0.6;
                    break;
                }
            }
            if (contains(topic, word.text)) score += 0.4;
            for (size_t p = record.persons_begin; p < record.persons_end; ++p) {
                if (contains(records.list_item(p), word.text)) {
                    score += 0.5;
                    break;
                }
            }
        }
        if (matched == 0) continue;  // never a hit, whatever its score
        score *= 0.5 + static_cast<double>(matched) / word_count;
        score *= record.importance_factor;
        if (score > 0.3) hits.push_back({i, round3(score)});
    }
    rank_and_cut(hits, top_k);
    return hits;
}

}  // namespace tv::memory
