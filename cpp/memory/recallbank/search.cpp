// The store's own keyword search: word matching with stop words, a phrase
// bonus, keyword, topic and person bonuses, weighted by the share of query
// words found and by the memory's importance.
#include <algorithm>

#include "coding/sourcevault/host_values.hpp"
#include "core/text.hpp"
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

using namespace coding::vault;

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

std::vector<std::string> lowered_list(const Value &record, const char *key) {
    std::vector<std::string> out;
    for (const Value &item : list_of(get(record, key, kEmptyList))) out.push_back(text::lower(text_of(item, "lower")));
    return out;
}

struct Scored {
    double score;
    int64_t matched;
    size_t index;
};

}  // namespace

Value Recallbank::search_memory(const std::string &agent_id, const std::string &query, int64_t top_k,
                                const std::optional<std::string> &memory_type, const StopWords &stopwords) {
    Array memories = [&] {
        std::lock_guard g(*impl_->lock);
        return impl_->load_list(agent_id, kMemories);
    }();

    std::vector<std::string> words = text::split(text::strip(text::lower(query)));
    std::vector<std::string> meaningful;
    for (const std::string &w : words)
        if (!stopwords.contains(w) && text::length(w) > 2) meaningful.push_back(w);
    if (meaningful.empty())
        for (const std::string &w : words)
            if (text::length(w) > 2) meaningful.push_back(w);
    const std::string phrase = meaningful.size() >= 2 ? text::join(meaningful, " ") : std::string();
    std::vector<size_t> lengths;
    for (const std::string &w : meaningful) lengths.push_back(text::length(w));

    std::vector<Scored> kept;
    for (size_t index = 0; index < memories.size(); ++index) {
        const Value &m = memories[index];
        if (memory_type && !memory_type->empty()) {
            const Value &type = get(m, "memory_type", kNull);
            if (!type.is_string() || type.as_string() != *memory_type) continue;
        }
        const Value &restatement = get(m, "lossless_restatement", kNull);
        const Value &source = restatement.truthy() ? restatement : get(m, "content", kEmptyText);
        const std::string body = text::lower(text_of(source, "lower"));
        const std::vector<std::string> keywords = lowered_list(m, "keywords");
        const std::string topic = text::lower(text_of(get(m, "topic", kEmptyText), "lower"));
        const std::vector<std::string> persons = lowered_list(m, "persons");

        double score = 0.0;
        int64_t matched = 0;
        if (!phrase.empty() && contains(body, phrase)) score += 2.0;
        for (size_t i = 0; i < meaningful.size(); ++i) {
            const std::string &w = meaningful[i];
            double word_score = 0.0;
            if (contains(body, w)) {
                word_score += 0.3 + static_cast<double>(lengths[i]) * 0.05;
                ++matched;
            }
            if (std::any_of(keywords.begin(), keywords.end(),
                            [&](const std::string &k) { return contains(k, w) || contains(w, k); }))
                word_score += 0.6;
            if (contains(topic, w)) word_score += 0.4;
            if (std::any_of(persons.begin(), persons.end(), [&](const std::string &p) { return contains(p, w); }))
                word_score += 0.5;
            score += word_score;
        }
        if (!meaningful.empty())
            score *= 0.5 + static_cast<double>(matched) / static_cast<double>(meaningful.size());
        score *= 1 + number_of(get(m, "importance", Value(0.5))).as_double();
        if (score > 0.3 && matched > 0) kept.push_back({round_to(score, 3), matched, index});
    }

    std::stable_sort(kept.begin(), kept.end(), [](const Scored &a, const Scored &b) { return a.score > b.score; });
    int64_t n = static_cast<int64_t>(kept.size());
    int64_t stop = top_k < 0 ? std::max<int64_t>(0, n + top_k) : std::min(top_k, n);
    Array out;
    out.reserve(static_cast<size_t>(stop));
    for (int64_t i = 0; i < stop; ++i) {
        Value copy = memories[kept[i].index];
        Object &fields = as_record(copy);
        fields.set("score", kept[i].score);
        fields.set("matched_words", static_cast<long long>(kept[i].matched));
        fields.set("total_query_words", static_cast<long long>(meaningful.size()));
        out.push_back(std::move(copy));
    }
    return Value(std::move(out));
}

}  // namespace tv::memory
