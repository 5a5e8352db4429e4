// The retriever's ranking: the quick similarity and the cut at top_k give
// exactly the hits that the compensated similarity of every chunk gives.
#include "coding/sourceblender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/host_math.hpp"
#include "core/text.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using namespace tv::coding::blender;

// A map-backed lookup that ignores the first argument and returns nullptr for an unknown key.
// Pointers into an unordered_map stay valid while other keys are added.
class Vectors final : public VectorLookup {
public:
    std::unordered_map<std::string, Embedding> map;
    const Embedding *find(uint32_t, std::string_view key) override {
        auto it = map.find(std::string(key));
        return it == map.end() ? nullptr : &it->second;
    }
};

struct Fixture {
    // One record per file, each with "file_path" and a "chunks" array. The chunks' "hash_id"
    // values are the keys in vectors.
    Array records;
    Vectors vectors;
};

// `n` chunks in 3 files whose similarities to the query crowd around a few
// values, many of them right at a rounding boundary or the hit threshold.
Fixture crowded(size_t n, const std::vector<double> &query, unsigned seed) {
    // A fixed seed makes each fixture reproducible, so a failure names a seed that replays it.
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> pick(0, 5);
    std::uniform_real_distribution<double> noise(-1e-12, 1e-12);
    // The noise shifts each target by at most 1e-12. This is enough to land just on either side of
    // a boundary.
    const double targets[] = {0.0104 / 0.35, 0.01 / 0.35, 0.5005 / 0.35, 0.5 / 0.35 * 0.999, 0.9, 0.3};
    Fixture f;
    for (int file = 0; file < 3; ++file) {
        Object record;
        record.set("file_path", "f" + std::to_string(file) + ".py");
        record.set("chunks", Array{});
        f.records.push_back(Value(std::move(record)));
    }
    for (size_t i = 0; i < n; ++i) {
        // Targets above 1 are clamped to exactly 1.0. For example, 0.5005 / 0.35 ≈ 1.43 gives a
        // vector equal in direction to the query.
        double cosine = std::min(1.0, targets[pick(rng)] + noise(rng));
        // A vector at that angle to the query in the plane of its first two axes.
        std::vector<double> v(query.size(), 0.0);
        v[0] = cosine;
        // With v[0] = c this is a unit vector whose cosine with the query (1, 0, ...) is c. The
        // max with 0 guards against a tiny negative when c is 1.
        v[1] = std::sqrt(std::max(0.0, 1 - cosine * cosine));
        std::string key = "h" + std::to_string(i);
        f.vectors.map.emplace(key, Embedding(v));
        Object chunk;
        chunk.set("name", "c" + std::to_string(i));
        chunk.set("hash_id", key);
        // i % 3 deals the chunks round-robin over the three files.
        f.records[i % 3].as_object().find("chunks")->as_array().push_back(Value(std::move(chunk)));
    }
    return f;
}

// Every chunk scored with the compensated similarity, ranked as the host ranks.
std::vector<std::pair<std::string, double>> expected(const Fixture &f, const QueryVector &q, double alpha,
                                                     int64_t top_k) {
    // This is the brute-force reference. Every chunk is scored, kept only if the unrounded score
    // is above 0.01, rounded to 3 digits, and stably sorted by descending score, so ties keep file
    // order, then chunk order.
    std::vector<std::pair<std::string, double>> hits;
    for (const Value &record : f.records)
        for (const Value &chunk : record.as_object().find("chunks")->as_array()) {
            const std::string &key = chunk.as_object().find("hash_id")->as_string();
            double score = vector_score(q, &f.vectors.map.at(key)) * alpha;
            if (score > 0.01) hits.emplace_back(chunk.as_object().find("name")->as_string(), hostmath::round_to(score, 3));
        }
    std::stable_sort(hits.begin(), hits.end(), [](auto &a, auto &b) { return a.second > b.second; });
    int64_t n = static_cast<int64_t>(hits.size());
    // Like a host slice [:top_k]. A non-negative top_k keeps at most top_k hits, and a negative
    // one drops |top_k| from the end. With 30 hits, -50 keeps 0.
    int64_t keep = top_k >= 0 ? std::min(top_k, n) : std::max<int64_t>(n + top_k, 0);
    hits.resize(static_cast<size_t>(keep));
    return hits;
}

TEST(Ranking, QuickSimilarityGivesTheHitsOfTheCompensatedOne) {
    std::vector<double> query(16, 0.0);
    query[0] = 1.0;
    QueryVector q = QueryVector::from(Embedding(query));
    // No keywords means effective_alpha alone scales the vector similarity, so expected can
    // reproduce the score.
    QueryPlan plan = plan_query("", 0.55, {});  // no keywords: the vector share alone
    ASSERT_TRUE(plan.keywords.empty());
    for (unsigned seed = 1; seed <= 5; ++seed) {
        Fixture f = crowded(300, query, seed);
        ChunkIndex index(f.records);
        // The values cover 0, counts above the number of chunks, and negative cuts.
        for (int64_t top_k : {0, 1, 3, 5, 40, 150, 400, -1, -50}) {
            std::vector<std::pair<std::string, double>> got;
            for (const RankedHit &hit : rank_chunks(index, f.records, plan, q, {}, f.vectors, top_k)) {
                Value made = make_hit(f.records, hit);
                got.emplace_back(made.get("chunk")->get("name")->as_string(), made.get("score")->as_double());
            }
            EXPECT_EQ(got, expected(f, q, plan.effective_alpha, top_k)) << "seed " << seed << ", top_k " << top_k;
        }
    }
}

// The query's norm is 5. A shorter embedding is dotted over its own length against the full query
// norm: 3·1 / (5·1) = 0.6. A negative cosine is floored at 0. Numeric and boolean elements count
// as 3 and 1, giving 13 / (5·√10). One text element makes the score 0, and so does a zero vector.
// An empty or absent query vector is not present.
TEST(Ranking, SimilarityOfOddVectors) {
    QueryVector q = QueryVector::from(Embedding({3.0, 4.0}));
    EXPECT_DOUBLE_EQ(vector_score(q, nullptr), 0.0);
    Embedding shorter({1.0});
    EXPECT_DOUBLE_EQ(vector_score(q, &shorter), 3.0 / 5.0);  // compared over its length only
    Embedding opposite({-3.0, -4.0});
    EXPECT_EQ(vector_score(q, &opposite), 0.0);  // floored at 0.0
    Embedding ints = Embedding::from_value(Value(Array{Value(3), Value(true)}));
    EXPECT_DOUBLE_EQ(vector_score(q, &ints), (9.0 + 4.0) / (5.0 * std::sqrt(10.0)));
    Embedding text = Embedding::from_value(Value(Array{Value("a"), Value(1.0)}));
    EXPECT_EQ(vector_score(q, &text), 0.0);
    Embedding zeros({0.0, 0.0});
    EXPECT_EQ(vector_score(q, &zeros), 0.0);
    EXPECT_FALSE(QueryVector::from(Embedding(std::vector<double>{})).present);
    EXPECT_FALSE(QueryVector::from(std::nullopt).present);
}

}  // namespace

namespace {

// For every pair, the reference is a plain find in text::lower(text). The texts include non-ASCII
// letters that lowering changes, such as the Kelvin sign, U+0130 and "É", so the ASCII flag passed
// third is false for them.
TEST(Words, LoweredContainsAsFindInTheLoweredText) {
    const std::vector<std::string> texts = {
        "", "/API/Users", "GET /api/USERS/<id>", "x/api/usersy", "api", "A", "route('/Api/v1.2/Items')",
        "path\\to/API", "K\u212a", "\u0130d/api", "caf\u00c9/api",
    };
    const std::vector<std::string> needles = {
        "", "/", "api/users", "api", "api/v1.2/items", "a", "k", "kk", "i\u0307d", "caf\u00e9/", "users/<id>",
        "/api/", "to/api", "zz",
    };
    for (const std::string &text : texts)
        for (const std::string &needle : needles) {
            bool want = text::lower(text).find(needle) != std::string::npos;
            EXPECT_EQ(lowered_contains(text, needle, text::is_ascii(text)), want) << text << " / " << needle;
            // The byte summary never turns away a text that holds the needle.
            if (want) {
                // Every bit set for the needle is also set for a text that contains it. A filter
                // on these bits can only rule out texts that cannot match.
                EXPECT_EQ(lowered_byte_bits(needle) & ~lowered_byte_bits(text), 0u) << text << " / " << needle;
            }
        }
}

}  // namespace

namespace {

// The hash_id "h-" + name is the key under which the test adds this chunk's vector.
Value stored_chunk(const std::string &name, const std::string &content) {
    Object c;
    c.set("hash_id", "h-" + name);
    c.set("name", name);
    c.set("type", "function");
    c.set("content", "line:1 " + content);
    c.set("start_line", 1);
    c.set("end_line", 3);
    return Value(std::move(c));
}

// Searches from several threads while another stores files and vectors:
// the shared indexes and vector positions stay consistent (run under TSan).
TEST(SearchThreads, SearchesWhileFilesAndVectorsChange) {
    // The five parse_ files and vectors are stored before any thread starts. Each of the four
    // readers therefore always has at least five chunks to search.
    fakes::TempRoot tmp;
    const std::string root = tmp / "root";
    auto client = std::make_shared<layers::HashedEmbeddingClient>();
    coding::CodingContextStore store(root);
    coding::Sourceembedbank bank(root, client);
    for (int i = 0; i < 5; ++i) {
        std::string name = "parse_" + std::to_string(i);
        store.store_file_chunks("dev", "f" + std::to_string(i) + ".py", Value(Array{stored_chunk(name, "def parse(): pass")}));
        bank.add_vectors("dev", {{"h-" + name, client->embed(name)}});
    }
    QueryPlan plan = plan_query("parse config", 0.55, {});
    QueryVector q = QueryVector::from(client->embed("parse config"));

    // The flag is atomic because several threads may set it at once.
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                try {
                    Array hits = search_stores(store, bank, "dev", plan, q, {}, 3);
                    // With top_k 3, any search that returns a different count, or throws, fails
                    // the test.
                    if (hits.size() != 3) failed = true;
                } catch (...) {
                    failed = true;
                }
            }
        });
    // The writer adds files 5 to 14 while the readers run, giving 15 in all.
    threads.emplace_back([&] {
        for (int i = 5; i < 15; ++i) {
            std::string name = "parse_" + std::to_string(i);
            store.store_file_chunks("dev", "f" + std::to_string(i) + ".py", Value(Array{stored_chunk(name, "parse it")}));
            bank.add_vectors("dev", {{"h-" + name, client->embed(name)}});
        }
    });
    for (std::thread &t : threads) t.join();
    EXPECT_FALSE(failed);
    // After the joins, one search with room for 100 finds every stored chunk, so no write was
    // lost.
    EXPECT_EQ(search_stores(store, bank, "dev", plan, q, {}, 100).size(), 15u);
}

}  // namespace
