// The store's own keyword search: word matching with stop words, a phrase
// bonus, keyword, topic and person bonuses, weighted by the share of query
// words found and by the memory's importance.
#include <algorithm>

#include "core/host_records.hpp"
#include "core/text.hpp"
#include "memory/recallbank/impl.hpp"
#include "memory/recallbank/search_index.hpp"

namespace tv::memory {

using namespace host;

const StopWords &default_stopwords() {
    static const StopWords words = {
        "a", "an", "the", "is", "are", "was", "were", "be", "been", "being", "have", "has", "had", "do", "does",
        "did", "will", "would", "could", "should", "may", "might", "must", "shall", "can", "need", "dare", "to",
        "of", "in", "for", "on", "with", "at", "by", "from", "as", "into", "through", "during", "before", "after",
        "above", "below", "between", "under", "again", "further", "then", "once", "here", "there", "when", "where",
        "why", "how", "all", "each", "few", "more", "most", "other", "some", "such", "no", "nor", "not", "only",
        "own", "same", "so", "than", "too", "very", "just", "and", "but", "if", "or", "because", "until", "while",
        "about", "against", "up", "down", "out", "off", "over", "any", "both", "this", "that", "these", "those",
        "am", "i", "me", "my", "myself", "we", "our", "ours", "ourselves", "you", "your", "yours", "yourself",
        "yourselves", "he", "him", "his", "himself", "she", "her", "hers", "herself", "it", "its", "itself",
        "they", "them", "their", "theirs", "themselves", "what", "which", "who", "whom", "doing", "having",
        "loves", "like", "likes", "user", "agent"};
    return words;
}

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

struct Scored {
    double score;
    int64_t matched;
    size_t record;
};

// The query's meaningful words: not stop words and longer than 2 characters,
// else every word longer than 2 characters.
struct Query {
    std::vector<std::string> words;
    std::vector<size_t> lengths;
    std::string phrase;  // the words joined, when there are at least two

    Query(const std::string &text, const StopWords &stopwords) {
        std::vector<std::string> all = text::split(text::strip(text::lower(text)));
        for (const std::string &w : all)
            if (!stopwords.contains(w) && text::length(w) > 2) words.push_back(w);
        if (words.empty())
            for (const std::string &w : all)
                if (text::length(w) > 2) words.push_back(w);
        if (words.size() >= 2) phrase = text::join(words, " ");
        for (const std::string &w : words) lengths.push_back(text::length(w));
    }
};

std::vector<Scored> score_all(const SearchIndex &index, const Query &q, const std::optional<std::string> &memory_type) {
    const bool filtered = memory_type && !memory_type->empty();
    std::vector<char> in_body(q.words.size());
    std::vector<Scored> kept;
    for (const SearchIndex::Entry &e : index.entries()) {
        if (filtered && (!e.typed || index.text(e.type) != *memory_type)) continue;
        const std::string_view body = index.text(e.body);
        int64_t matched = 0;
        for (size_t i = 0; i < q.words.size(); ++i)
            if ((in_body[i] = contains(body, q.words[i]))) ++matched;
        // A record without a word in its text is left out whatever its bonuses.
        if (matched == 0) continue;
        const std::string_view topic = index.text(e.topic);
        double score = 0.0;
        if (!q.phrase.empty() && contains(body, q.phrase)) score += 2.0;
        for (size_t i = 0; i < q.words.size(); ++i) {
            const std::string_view w = q.words[i];
            double word_score = 0.0;
            if (in_body[i]) word_score += 0.3 + static_cast<double>(q.lengths[i]) * 0.05;
            for (size_t k = e.keywords_begin; k < e.persons_begin; ++k) {
                const std::string_view keyword = index.span_text(k);
                if (contains(keyword, w) || contains(w, keyword)) {
                    word_score += 0.6;
                    break;
                }
            }
            if (contains(topic, w)) word_score += 0.4;
            for (size_t p = e.persons_begin; p < e.persons_end; ++p)
                if (contains(index.span_text(p), w)) {
                    word_score += 0.5;
                    break;
                }
            score += word_score;
        }
        score *= 0.5 + static_cast<double>(matched) / static_cast<double>(q.words.size());
        score *= 1 + e.importance;
        if (score > 0.3) kept.push_back({round_to(score, 3), matched, e.record});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Scored &a, const Scored &b) { return a.score > b.score; });
    return kept;
}

}  // namespace

Value Recallbank::search_memory(const std::string &agent_id, const std::string &query, int64_t top_k,
                                const std::optional<std::string> &memory_type, const StopWords &stopwords) {
    const Query q(query, stopwords);
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, kMemories);
    const Array &memories = list.doc.items();
    // The list's index while the file is unchanged; a list holding a record
    // the search cannot read gets one of the records it looks at, which
    // fails on that record as the host would.
    std::shared_ptr<const SearchIndex> shared = shared_search_index(impl_->disk.full(list.rel), list.stat, memories);
    std::optional<SearchIndex> own;
    if (!shared) own.emplace(SearchIndex::build(memories, memory_type));
    const std::vector<Scored> kept = score_all(shared ? *shared : *own, q, memory_type);

    int64_t n = static_cast<int64_t>(kept.size());
    int64_t stop = top_k < 0 ? std::max<int64_t>(0, n + top_k) : std::min(top_k, n);
    Array out;
    out.reserve(static_cast<size_t>(stop));
    for (int64_t i = 0; i < stop; ++i) {
        Value copy = memories[kept[i].record];
        Object &fields = copy.as_object();
        fields.set("score", kept[i].score);
        fields.set("matched_words", static_cast<long long>(kept[i].matched));
        fields.set("total_query_words", static_cast<long long>(q.words.size()));
        out.push_back(std::move(copy));
    }
    impl_->keep(std::move(list));
    return Value(std::move(out));
}

}  // namespace tv::memory
