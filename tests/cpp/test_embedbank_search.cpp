// The memory vector store's searches over a caller's memory list: how the
// records are read (memory text, which records take part, the importance
// factor), and each search's whole sequence (candidate depth, the two
// passes, the merge, the named scores, a query that cannot be embedded).
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "memory/embedbank.hpp"
#include "memory/embedbank/records.hpp"
#include "recording_sink.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using memory::MemorySet;
using memory::MemoryText;
using memory::SearchHit;
using memory::records::Field;

// Memory records as plain values, read as the host reads a list of dicts.
struct ValueRecords {
    using Value = tv::Value;
    // The list is only referenced, so it must outlive this reader.
    const tv::Array &list;

    size_t size() const { return list.size(); }
    // A record that is not an object raises the host's attribute TypeError. A present key returns
    // its value. A missing field gets that field's default: empty text, an empty list, the default
    // importance, or a null value.
    Value get(size_t i, Field field) const {
        const Value &record = list[i];
        if (!record.is_object()) throw TypeError("'" + host_type_name(record) + "' object has no attribute 'get'");
        if (const Value *found = record.get(memory::records::kFieldKeys[static_cast<int>(field)])) return *found;
        switch (memory::records::missing_value(field)) {
            case memory::records::Missing::empty_text: return Value("");
            case memory::records::Missing::empty_list: return Value(tv::Array{});
            case memory::records::Missing::default_importance: return Value(memory::kDefaultImportance);
            default: return Value();
        }
    }
    static bool truth(const Value &v) { return v.truthy(); }
    static bool is_text(const Value &v) { return v.is_string(); }
    static std::string text(const Value &v) { return v.as_string(); }
    static std::string type_name(const Value &v) { return host_type_name(v); }
    // Strings are kept as they are and ints become decimal text, so id 7 keys as "7"; any other
    // type raises TypeError.
    static std::string key_text(const Value &v) {
        if (v.is_string()) return v.as_string();
        if (v.is_int()) return std::to_string(v.as_int());
        throw TypeError("keys must be str, int, float, bool or None, not " + host_type_name(v));
    }
    // out may be null, so a caller can check the type alone; a value that is not a string throws
    // either way.
    static void lower(const Value &v, std::string *out) {
        if (!v.is_string()) throw TypeError("'" + host_type_name(v) + "' object has no attribute 'lower'");
        if (out) *out = text::lower(v.as_string());
    }
    // Each item is lowered through lower(), so a single non-string item throws. With a null out,
    // every item is still checked.
    static void lower_items(const Value &v, std::vector<std::string> *out) {
        if (out) out->clear();
        for (const Value &item : v.as_array()) {
            std::string lowered;
            lower(item, &lowered);
            if (out) out->push_back(lowered);
        }
    }
    // Only doubles give a value; ints and bools give nullopt.
    static std::optional<double> exact_real(const Value &v) {
        if (v.is_double()) return v.as_double();
        return std::nullopt;
    }
    static Value one() { return Value(1); }
    // Sums as 64-bit integers, counting a bool as 0 or 1. For example, 1 + true gives 2, which
    // multiplier turns into 2.0, as the importance case for true expects.
    static Value add(const Value &a, const Value &b) {
        auto whole = [](const Value &v) { return v.is_bool() ? int64_t(v.as_bool()) : v.as_int(); };
        return Value(static_cast<long long>(whole(a) + whole(b)));
    }
    static double multiplier(const Value &sum) { return static_cast<double>(sum.as_int()); }
    // Captures the active exception so a reading can keep it for the pass it belongs to.
    static std::exception_ptr current_error() { return std::current_exception(); }
};

tv::Array records_of(const char *json) { return json::parse(json).as_array(); }

TEST(MemoryRecords, TextAndWhichRecordsTakePart) {
    const tv::Array list = records_of(R"([
        {"id": "m1", "lossless_restatement": "Restated", "content": "raw"},
        {"id": "m2", "lossless_restatement": "", "content": "Only content"},
        {"id": "", "content": "no id"},
        {"content": "id missing"},
        {"id": 7, "content": "a number id"},
        {"id": "m3", "content": 42},
        {"id": "m4"}
    ])");
    // Seven records are read here.
    ValueRecords r{list};

    // A batch takes every record with a true id, a number id as its key text.
    std::vector<MemoryText> batch = memory::records::batch_records(r);
    // The empty and missing ids are dropped, leaving 5. The number id is kept as "7". m3's int
    // content becomes empty text with a recorded error instead of a throw, and m4, which has no
    // content, gets empty text with no error.
    ASSERT_EQ(batch.size(), 5u);
    struct Expected {
        const char *id, *text, *error;
    };
    const Expected expected[] = {
        {"m1", "Restated", ""},
        {"m2", "Only content", ""},
        {"7", "a number id", ""},
        {"m3", "", "Argument 'text' has incorrect type (expected str, got int)"},
        {"m4", "", ""},
    };
    for (size_t i = 0; i < batch.size(); ++i) {
        EXPECT_EQ(batch[i].id, expected[i].id);
        EXPECT_EQ(batch[i].text, expected[i].text);
        EXPECT_EQ(batch[i].text_error, expected[i].error);
    }

    // A search takes only text ids; a number id with a text cannot be
    // embedded, which fails the search only when it would embed.
    EXPECT_EQ(memory::records::semantic_text(r, 0, true).text, "Restated");
    // An empty id in the result means the record takes no part. For the number id this happens
    // when the last argument is false; when it is true, the call throws.
    EXPECT_EQ(memory::records::semantic_text(r, 2, true).id, "");
    EXPECT_EQ(memory::records::semantic_text(r, 3, true).id, "");
    EXPECT_EQ(memory::records::semantic_text(r, 4, false).id, "");
    try {
        memory::records::semantic_text(r, 4, true);
        FAIL() << "a number id with a text was embedded";
    } catch (const TypeError &e) {
        EXPECT_STREQ(e.what(), "Argument 'entry_id' has incorrect type (expected str, got int)");
    }
}

// The factor is one plus the importance: 0.25 gives 1.25, 2 gives 3.0, true gives 2.0, a missing
// value gives one plus the default, and -1.0 gives 0.0.
TEST(MemoryRecords, ImportanceFactorKeepsTheHostsNumbers) {
    struct Case {
        const char *record;
        double factor;
    };
    const Case cases[] = {
        {R"({"importance": 0.25})", 1.25},
        {R"({"importance": 2})", 3.0},      // an int sum, then the float it multiplies
        {R"({"importance": true})", 2.0},   // True is 1
        {R"({})", 1.0 + memory::kDefaultImportance},
        {R"({"importance": -1.0})", 0.0},
    };
    for (const Case &c : cases) {
        const tv::Array list{json::parse(c.record)};
        ValueRecords r{list};
        memory::KeywordFields fields;
        memory::records::read_keyword_fields(r, 0, true, fields);
        EXPECT_EQ(fields.importance_factor, c.factor) << c.record;
    }
}

// One reading serves both passes. m3's int topic sets only keyword_error, and the texts are still
// read. m1's fields are lowered. m2 shares no query word, so its fields are only type-checked and
// left incomplete. Running the keyword pass over this set throws the stored TypeError.
TEST(MemoryRecords, ReadingKeepsEachPassesErrorForThatPass) {
    const tv::Array list = records_of(R"([
        {"id": "m1", "content": "Deploy on Friday", "keywords": ["CI"], "topic": "Ops"},
        {"id": "m2", "content": "unrelated", "keywords": ["X"]},
        {"id": "m3", "content": "deploy again", "topic": 5}
    ])");
    ValueRecords r{list};
    memory::KeywordQuery query("deploy");
    MemorySet set = memory::records::read_memories(r, true, {true, true, &query});
    EXPECT_FALSE(set.semantic_error);
    ASSERT_TRUE(set.keyword_error);  // m3's topic has no lower()
    EXPECT_EQ(set.texts[0].text, "Deploy on Friday");
    EXPECT_EQ(set.fields[0].text, "deploy on friday");
    EXPECT_EQ(set.fields[0].keywords, std::vector<std::string>{"ci"});
    EXPECT_EQ(set.fields[0].topic, "ops");
    EXPECT_TRUE(set.fields[0].complete);
    EXPECT_FALSE(set.fields[1].complete);  // holds no word of the query: only checked
    EXPECT_THROW(memory::keyword_pass(query, set, 5), TypeError);
}

// The candidate count is three times top_k, clamped to plus or minus n. With n = 10: 5 gives 15,
// clamped to 10; -20 gives -60, clamped to -10. The int64 extremes also come out as plus or minus
// n.
TEST(HybridCandidates, ThreeTimesTheDepthWithinTheList) {
    struct Case {
        size_t n;
        int64_t top_k, candidates;
    };
    const Case cases[] = {
        {10, 2, 6}, {10, 5, 10}, {10, 0, 0}, {10, -3, -9}, {10, -20, -10},
        {10, std::numeric_limits<int64_t>::max(), 10}, {10, std::numeric_limits<int64_t>::min(), -10},
    };
    for (const Case &c : cases) EXPECT_EQ(memory::hybrid_candidates(c.n, c.top_k), c.candidates) << c.top_k;
}

// A memory list of plain values, read with the engine's rules.
class ValueList final : public memory::MemoryList {
public:
    // Owns its own copy of the parsed records.
    explicit ValueList(const char *json) : list_(records_of(json)) {}
    size_t size() override { return list_.size(); }
    // Counts each read, so tests can check how often a search reads the list.
    MemorySet read(bool auto_embed, const memory::Reading &reading) override {
        ++reads;
        ValueRecords r{list_};
        return memory::records::read_memories(r, auto_embed, reading);
    }
    void complete_for(MemorySet &set, const memory::KeywordQuery &query) override {
        ValueRecords r{list_};
        memory::records::complete_for(r, set, query);
    }
    // A truthy id gives "s" followed by the id text; any other id gives an empty key.
    std::string merge_key(size_t index) override {
        const Value *id = list_[index].get("id");
        return id && id->truthy() ? "s" + id->as_string() : std::string();
    }
    int reads = 0;

private:
    tv::Array list_;
};

// A caller's client: our hashed vectors, but a query naming no model cannot be embedded.
class CallerScorer final : public memory::ForeignQueryScorer {
public:
    // Throws for any query containing "unembeddable", and otherwise builds a cosine scorer from
    // the hashed vector. similarity uses the scorer from the last embed_query, so that call must
    // come first.
    void embed_query(const std::string &query) override {
        if (query.find("unembeddable") != std::string::npos) throw std::runtime_error("no model");
        scorer_ = std::make_unique<memory::CosineScorer>(layers::HashedEmbeddingClient::compute(query));
    }
    double similarity(const Embedding &stored) override { return scorer_->similarity(stored); }

private:
    std::unique_ptr<memory::CosineScorer> scorer_;
};

class CallerClient final : public layers::EmbeddingClient {
public:
    // Uses the same hashed vectors as the bank's own client, and embed_batch embeds one text at a
    // time.
    Embedding embed(std::string_view text) override { return Embedding(layers::HashedEmbeddingClient::compute(text)); }
    std::vector<Embedding> embed_batch(const std::vector<std::string> &texts) override {
        std::vector<Embedding> out;
        for (const std::string &text : texts) out.push_back(embed(text));
        return out;
    }
};

// a and c mention deploy, and only c carries an importance; b and d share no query word used
// below.
constexpr const char *kMemories = R"([
    {"id": "a", "content": "The deploy runs on Fridays", "keywords": ["deploy"]},
    {"id": "b", "content": "Alice prefers tabs over spaces"},
    {"id": "c", "content": "The deploy pipeline needs review", "importance": 0.9},
    {"id": "d", "content": "Lunch is at noon"}
])";

class ListSearch : public ::testing::Test {
protected:
    std::unique_ptr<memory::LocalEmbedbank> bank(std::shared_ptr<layers::EmbeddingClient> client) {
        return std::make_unique<memory::LocalEmbedbank>(tmp_ / "root", std::move(client), true, sink_);
    }
    static std::vector<std::string> keys(const SearchHit &hit) {
        std::vector<std::string> out;
        for (const auto &[key, score] : hit.scores) out.emplace_back(key);
        return out;
    }

    fakes::TempRoot tmp_;
    fakes::RecordingSink sink_;
    CallerScorer caller_;
    // Members are initialized in declaration order, so tmp_ and sink_ already exist when this bank
    // is built from them.
    std::unique_ptr<memory::LocalEmbedbank> ours_ = bank(std::make_shared<layers::HashedEmbeddingClient>());
    ValueList memories_{kMemories};
};

// With top_k 2 the candidate depth is 6, clamped to the 4 records. The hits are a and c, each with
// four named scores, and the hybrid score at position 1 does not rise from one hit to the next.
TEST_F(ListSearch, HybridMergesBothPassesWithNamedScores) {
    memory::MemoryListSearch search(*ours_, memories_, caller_);
    std::vector<SearchHit> hits = search.hybrid("agent", "deploy", 2);
    ASSERT_EQ(hits.size(), 2u);
    for (const SearchHit &hit : hits) {
        EXPECT_TRUE(hit.index == 0 || hit.index == 2);  // both keyword hits, both semantic candidates
        EXPECT_EQ(keys(hit), (std::vector<std::string>{"semantic_score", "hybrid_score", "semantic_score",
                                                       "keyword_score"}));
        EXPECT_GT(hit.scores[3].second, 0.0);
    }
    EXPECT_GE(hits[0].scores[1].second, hits[1].scores[1].second);

    // A later search of the same retrieval reuses the list as first read.
    search.hybrid("agent", "tabs", 1);
    EXPECT_EQ(memories_.reads, 1);
    EXPECT_TRUE(sink_.stderr_lines.empty());
}

// caller_ cannot embed these queries, so the semantic search is empty. The hybrid search keeps the
// keyword hit, with a semantic score of 0 and a hybrid score equal to the rounded keyword weight.
// Each failed query embedding logs one line, two in all.
TEST_F(ListSearch, AQueryThatCannotBeEmbeddedGivesNoSemanticHits) {
    auto theirs = bank(std::make_shared<CallerClient>());
    // m1's number id fails a semantic pass, which never comes to it here.
    ValueList list(R"([{"id": 1, "content": "x"}, {"id": "k", "content": "unembeddable deploy notes"}])");
    memory::MemoryListSearch search(*theirs, list, caller_);

    EXPECT_TRUE(search.semantic("agent", "unembeddable deploy", 5).empty());
    std::vector<SearchHit> hits = search.hybrid("agent", "unembeddable deploy", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].index, 1u);
    EXPECT_EQ(keys(hits[0]), (std::vector<std::string>{"keyword_score", "hybrid_score", "semantic_score",
                                                       "keyword_score"}));
    EXPECT_EQ(hits[0].scores[2].second, 0.0);
    EXPECT_EQ(hits[0].scores[1].second, memory::round3(memory::kKeywordWeight));
    EXPECT_EQ(sink_.stderr_lines,
              std::vector<std::string>(2, "[Embedbank] Failed to embed query: no model"));

    // An embeddable query reaches the record that cannot be embedded.
    EXPECT_THROW(search.hybrid("agent", "deploy", 5), TypeError);
}

// Each single pass names only its own score. The top semantic hit for "tabs over spaces" is b, and
// "deploy" finds a and c. Over an empty list both searches return nothing and read is never
// called.
TEST_F(ListSearch, SinglePassesAndAnEmptyList) {
    memory::MemoryListSearch search(*ours_, memories_, caller_);
    std::vector<SearchHit> semantic = search.semantic("agent", "tabs over spaces", 1);
    ASSERT_EQ(semantic.size(), 1u);
    EXPECT_EQ(semantic[0].index, 1u);
    EXPECT_EQ(keys(semantic[0]), std::vector<std::string>{"semantic_score"});
    std::vector<SearchHit> keyword = search.keyword("deploy", 5);
    ASSERT_EQ(keyword.size(), 2u);
    EXPECT_EQ(keys(keyword[0]), std::vector<std::string>{"keyword_score"});

    ValueList none("[]");
    memory::MemoryListSearch empty(*ours_, none, caller_);
    EXPECT_TRUE(empty.semantic("agent", "tabs", 5).empty());
    EXPECT_TRUE(empty.hybrid("agent", "tabs", 5).empty());
    EXPECT_EQ(none.reads, 0);
}

}  // namespace
