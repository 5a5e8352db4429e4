// The store's own keyword search: word matching with stop words, a phrase
// bonus, keyword, topic and person bonuses, weighted by the share of query
// words found and by the memory's importance.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "core/host_records.hpp"
#include "core/lifetime.hpp"
#include "core/text.hpp"
#include "memory/recallbank/impl.hpp"
#include "memory/recallbank/search_index.hpp"

namespace tv::memory {

using namespace host;

const StopWords &default_stopwords() {
    static const StopWords &words = lifetime::immortal<const StopWords>(StopWords{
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
        "loves", "like", "likes", "user", "agent"});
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
// else every word longer than 2 characters. A word is looked for once however
// often it occurs; each occurrence still counts.
struct Query {
    size_t word_count = 0;             // occurrences of meaningful words
    std::vector<std::string> words;    // each once, in the order first seen
    std::vector<size_t> lengths;       // of `words`
    std::vector<int64_t> counts;       // occurrences of each of `words`
    std::vector<uint32_t> occurrences; // for each occurrence, its word in `words`
    std::string phrase;                // the occurrences joined, when there are at least two

    Query(const std::string &text, const StopWords &stopwords) {
        std::vector<std::string> all = text::split(text::strip(text::lower(text)));
        std::vector<std::string> meaningful;
        for (const std::string &w : all)
            if (!stopwords.contains(w) && text::length(w) > 2) meaningful.push_back(w);
        if (meaningful.empty())
            for (const std::string &w : all)
                if (text::length(w) > 2) meaningful.push_back(w);
        word_count = meaningful.size();
        if (word_count >= 2) phrase = text::join(meaningful, " ");
        std::unordered_map<std::string_view, uint32_t> seen;
        occurrences.reserve(word_count);
        for (const std::string &w : meaningful) {
            auto [at, added] = seen.try_emplace(w, static_cast<uint32_t>(words.size()));
            if (added) {
                words.push_back(w);
                lengths.push_back(text::length(w));
                counts.push_back(0);
            }
            ++counts[at->second];
            occurrences.push_back(at->second);
        }
    }
};

std::vector<Scored> score_all(const SearchIndex &index, const Query &q, const std::optional<std::string> &memory_type) {
    const bool filtered = memory_type && !memory_type->empty();
    std::vector<char> in_body(q.words.size());
    std::vector<double> word_scores(q.words.size());
    std::vector<Scored> kept;
    for (const SearchIndex::Entry &e : index.entries()) {
        if (filtered && (!e.typed || index.text(e.type) != *memory_type)) continue;
        const std::string_view body = index.text(e.body);
        int64_t matched = 0;
        for (size_t i = 0; i < q.words.size(); ++i)
            if ((in_body[i] = contains(body, q.words[i]))) matched += q.counts[i];
        // A record without a word in its text is left out whatever its bonuses.
        if (matched == 0) continue;
        const std::string_view topic = index.text(e.topic);
        bool repeated_word_scores = false;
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
            word_scores[i] = word_score;
            if (word_score != 0.0 && q.counts[i] > 1) repeated_word_scores = true;
        }
        double score = 0.0;
        if (!q.phrase.empty() && contains(body, q.phrase)) score += 2.0;
        // Word scores are added in the order the words occur, as rounding makes
        // the sum depend on it. Adding 0 changes nothing, so while no scoring
        // word occurs twice, each word once in the order first seen is that order.
        if (repeated_word_scores)
            for (uint32_t i : q.occurrences) score += word_scores[i];
        else
            for (double word_score : word_scores) score += word_score;
        score *= 0.5 + static_cast<double>(matched) / static_cast<double>(q.word_count);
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
    // The list taken is this search's own: the root's lock covers the read
    // only, so the store's other operations go on while the search scores.
    Impl::List list = [&] {
        std::lock_guard g(impl_->disk.lock());
        return impl_->take_list(agent_id, kMemories);
    }();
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
        fields.set("total_query_words", static_cast<long long>(q.word_count));
        out.push_back(std::move(copy));
    }
    // The parse cache takes the list back only while the file is as it was
    // read and nobody has left a newer one meanwhile: no lock needed.
    impl_->keep(std::move(list));
    return Value(std::move(out));
}

}  // namespace tv::memory
