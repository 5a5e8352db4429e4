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

const Value kHalf(0.5);

// A lowered text: the text itself when lowering leaves it as it is (ASCII
// without capitals, the common case), else its lowered form in `buffer`.
class Lowered {
public:
    void set(std::string_view s) {
        for (unsigned char c : s)
            if (c >= 0x80 || (c >= 'A' && c <= 'Z')) {
                text::lower_into(s, buffer_);
                view_ = buffer_;
                return;
            }
        view_ = s;
    }
    std::string_view view() const { return view_; }

private:
    std::string buffer_;
    std::string_view view_;
};

// record.get(key, fallback) for records that as a rule share one key layout:
// the key is looked for first where it stood in the record before.
class Field {
public:
    explicit Field(std::string_view key) : key_(key) {}

    const Value &of(const Value &record, const Value &fallback) {
        const auto &items = as_record(record).items();
        if (hint_ < items.size() && items[hint_].first == key_) return items[hint_].second;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].first == key_) {
                hint_ = i;
                return items[i].second;
            }
        return fallback;
    }

private:
    std::string_view key_;
    size_t hint_ = 0;
};

// A list of texts lowered into buffers that the next record reuses.
struct LoweredList {
    std::vector<Lowered> items;
    size_t size = 0;

    void fill(const Value &list) {
        const Array &given = list_of(list);
        size = given.size();
        if (items.size() < size) items.resize(size);
        for (size_t i = 0; i < size; ++i) items[i].set(text_of(given[i], "lower"));
    }
    template <class Test>
    bool any(Test test) const {
        for (size_t i = 0; i < size; ++i)
            if (test(items[i].view())) return true;
        return false;
    }
};

// The fields the scoring reads, one reader per search.
struct Reader {
    Field memory_type{"memory_type"}, restatement{"lossless_restatement"}, content{"content"},
        keywords_field{"keywords"}, topic_field{"topic"}, persons_field{"persons"}, importance{"importance"};
    Lowered body, topic;
    LoweredList keywords, persons;

    void fill_rest(const Value &m) {
        keywords.fill(keywords_field.of(m, kEmptyList));
        topic.set(text_of(topic_field.of(m, kEmptyText), "lower"));
        persons.fill(persons_field.of(m, kEmptyList));
    }
    // Fails where fill_rest would, without lowering anything.
    void check_rest(const Value &m) {
        for (Field *f : {&keywords_field, &persons_field})
            for (const Value &item : list_of(f->of(m, kEmptyList))) text_of(item, "lower");
        text_of(topic_field.of(m, kEmptyText), "lower");
    }
};

struct Scored {
    double score;
    int64_t matched;
    size_t index;
};

}  // namespace

Value Recallbank::search_memory(const std::string &agent_id, const std::string &query, int64_t top_k,
                                const std::optional<std::string> &memory_type, const StopWords &stopwords) {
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
    const bool filtered = memory_type && !memory_type->empty();

    // Scored in place, under the lock: a copy of a large list costs more than the scoring.
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, kMemories);
    const Array &memories = list.doc.items();
    Reader r;
    std::vector<char> in_body(meaningful.size());
    std::vector<Scored> kept;
    for (size_t index = 0; index < memories.size(); ++index) {
        const Value &m = memories[index];
        if (filtered) {
            const Value &type = r.memory_type.of(m, kNull);
            if (!type.is_string() || type.as_string() != *memory_type) continue;
        }
        const Value &restatement = r.restatement.of(m, kNull);
        const Value &source = restatement.truthy() ? restatement : r.content.of(m, kEmptyText);
        r.body.set(text_of(source, "lower"));
        const std::string_view body = r.body.view();
        int64_t matched = 0;
        for (size_t i = 0; i < meaningful.size(); ++i)
            if ((in_body[i] = contains(body, meaningful[i]))) ++matched;
        const Number importance = number_of(r.importance.of(m, kHalf));
        // A record without a word in its text is left out whatever its bonuses;
        // its fields are still checked, so a malformed one fails as it would if scored.
        if (matched == 0) {
            r.check_rest(m);
            continue;
        }
        r.fill_rest(m);

        double score = 0.0;
        if (!phrase.empty() && contains(body, phrase)) score += 2.0;
        for (size_t i = 0; i < meaningful.size(); ++i) {
            const std::string &w = meaningful[i];
            double word_score = 0.0;
            if (in_body[i]) word_score += 0.3 + static_cast<double>(lengths[i]) * 0.05;
            if (r.keywords.any([&](std::string_view k) { return contains(k, w) || contains(w, k); }))
                word_score += 0.6;
            if (contains(r.topic.view(), w)) word_score += 0.4;
            if (r.persons.any([&](std::string_view p) { return contains(p, w); })) word_score += 0.5;
            score += word_score;
        }
        if (!meaningful.empty())
            score *= 0.5 + static_cast<double>(matched) / static_cast<double>(meaningful.size());
        score *= 1 + importance.as_double();
        if (score > 0.3) kept.push_back({round_to(score, 3), matched, index});
    }

    std::stable_sort(kept.begin(), kept.end(), [](const Scored &a, const Scored &b) { return a.score > b.score; });
    int64_t n = static_cast<int64_t>(kept.size());
    int64_t stop = top_k < 0 ? std::max<int64_t>(0, n + top_k) : std::min(top_k, n);
    Array out;
    out.reserve(static_cast<size_t>(stop));
    for (int64_t i = 0; i < stop; ++i) {
        Value copy = memories[kept[i].index];
        Object &fields = copy.as_object();
        fields.set("score", kept[i].score);
        fields.set("matched_words", static_cast<long long>(kept[i].matched));
        fields.set("total_query_words", static_cast<long long>(meaningful.size()));
        out.push_back(std::move(copy));
    }
    impl_->keep(std::move(list));
    return Value(std::move(out));
}

}  // namespace tv::memory
