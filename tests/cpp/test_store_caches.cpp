// The bounds of the store layer's caches: the parsed vectors files of every
// vector store of the process, and the parsed documents. Whatever is dropped
// is read again, whole; whatever is kept is still checked against its file.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/store/doc_cache.hpp"
#include "core/store/vector_cache.hpp"
#include "core/store/vector_file.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using store::VectorCache;
using store::VectorFiles;
using store::VectorMap;

VectorFiles::Options options() { return {"vectors.json", "tests", "[Tests]", store::NullFile::Empty}; }

std::vector<std::pair<std::string, Embedding>> one(const std::string &id, double x) {
    return {{id, Embedding(std::vector<double>{x, 0.5, -0.25})}};
}

// The agent's vectors as read through `files`: id and first float of each.
std::vector<std::pair<std::string, double>> read_back(VectorFiles &files, const std::string &agent) {
    return files.read(agent, [](const VectorMap &map) {
        std::vector<std::pair<std::string, double>> out;
        for (const auto &entry : map.entries()) out.emplace_back(entry.key, entry.vector.floats().at(0));
        return out;
    });
}

std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(VectorCache, KeepsTheMostRecentlyUsedMapsWithinItsFiles) {
    fakes::TempRoot tmp;
    VectorCache cache({3, size_t(1) << 30});
    VectorFiles files(tmp / "root", options(), null_sink(), cache);
    for (const char *agent : {"a", "b", "c", "d"}) ASSERT_TRUE(files.put(agent, one("m", 1)));
    EXPECT_EQ(sorted(files.cached_agents()), (std::vector<std::string>{"b", "c", "d"}));
    read_back(files, "b");  // used again: "c" is now the oldest
    ASSERT_TRUE(files.put("e", one("m", 1)));
    EXPECT_EQ(sorted(files.cached_agents()), (std::vector<std::string>{"b", "d", "e"}));
    EXPECT_EQ(cache.files(), 3u);
}

TEST(VectorCache, KeepsWithinItsBytesAndAlwaysTheMapJustUsed) {
    fakes::TempRoot tmp;
    VectorCache one_map_of_bytes({100, 1});
    VectorFiles files(tmp / "root", options(), null_sink(), one_map_of_bytes);
    ASSERT_TRUE(files.put("a", one("m", 1)));
    ASSERT_TRUE(files.put("b", one("m", 2)));
    EXPECT_EQ(files.cached_agents(), std::vector<std::string>{"b"});
    EXPECT_GT(one_map_of_bytes.bytes(), 1u);

    ASSERT_TRUE(files.put("c", one("m", 3)));
    VectorCache roomy({100, size_t(1) << 30});
    VectorFiles measure(tmp / "root", options(), null_sink(), roomy);
    read_back(measure, "a");
    const size_t per_map = roomy.bytes();  // "a", "b" and "c" read alike
    VectorCache two_maps({100, 2 * per_map});
    VectorFiles bounded(tmp / "root", options(), null_sink(), two_maps);
    for (const char *agent : {"a", "b", "c"}) read_back(bounded, agent);
    EXPECT_EQ(sorted(bounded.cached_agents()), (std::vector<std::string>{"b", "c"}));
    EXPECT_LE(two_maps.bytes(), 2 * per_map);
}

TEST(VectorCache, ADroppedMapIsReadAgainWholeAndAKeptOneIsCheckedAgainstItsFile) {
    fakes::TempRoot tmp;
    VectorCache cache({1, size_t(1) << 30});
    VectorFiles files(tmp / "root", options(), null_sink(), cache);
    ASSERT_TRUE(files.put("a", {{"m1", Embedding(std::vector<double>{1.5, 0})}, {"m2", Embedding(std::vector<double>{2.5, 0})}}));
    ASSERT_TRUE(files.put("b", one("m", 9)));  // "a" is dropped
    EXPECT_EQ(files.cached_agents(), std::vector<std::string>{"b"});
    EXPECT_EQ(read_back(files, "a"), (std::vector<std::pair<std::string, double>>{{"m1", 1.5}, {"m2", 2.5}}));
    EXPECT_EQ(files.cached_agents(), std::vector<std::string>{"a"});

    // Another writer changes the file of the map kept.
    std::ofstream(files.file_path("a"), std::ios::trunc) << R"({"m3": [3.5, 0.0]})";
    EXPECT_EQ(read_back(files, "a"), (std::vector<std::pair<std::string, double>>{{"m3", 3.5}}));
}

TEST(VectorCache, AStoreGoneTakesItsMapsWithIt) {
    fakes::TempRoot tmp;
    VectorCache cache;
    {
        VectorFiles files(tmp / "root", options(), null_sink(), cache);
        ASSERT_TRUE(files.put("a", one("m", 1)));
        EXPECT_EQ(cache.files(), 1u);
    }
    EXPECT_EQ(cache.files(), 0u);
    EXPECT_EQ(cache.bytes(), 0u);
}

// Stores on roots of their own share a cache of room for two maps, so each
// store's map is dropped by the others while its own thread reads or
// changes it.
TEST(VectorCacheThreads, AMapInUseOutlivesItsDroppingByAnotherStore) {
    fakes::TempRoot tmp;
    VectorCache cache({2, size_t(1) << 30});
    constexpr int kStores = 4, kRounds = 150;
    std::vector<std::unique_ptr<VectorFiles>> stores;
    for (int s = 0; s < kStores; ++s)
        stores.push_back(std::make_unique<VectorFiles>(tmp / ("root" + std::to_string(s)), options(), null_sink(), cache));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int s = 0; s < kStores; ++s) {
        threads.emplace_back([&, s] {
            VectorFiles &files = *stores[s];
            for (int round = 0; round < kRounds; ++round) {
                if (!files.put("a", one(std::to_string(round), round))) ++wrong;
                size_t seen = files.read("a", [](const VectorMap &map) {
                    double sum = 0;
                    for (const auto &entry : map.entries()) sum += entry.vector.floats().at(0);
                    return sum >= 0 ? map.size() : 0;
                });
                if (seen != size_t(round) + 1) ++wrong;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(cache.files(), 2u);
}

TEST(DocCache, KeepsNoSlotForAPathWhoseDocumentWasDropped) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    store::DocCache &cache = store::DocCache::shared();
    for (int i = 0; i < 200; ++i) {
        const std::string rel = "agents/a" + std::to_string(i) + "/memories.json";
        root.make_dirs("agents/a" + std::to_string(i));
        cache.save(root, rel, store::JsonDoc(Value(Array{Value(int64_t(i))})));
        cache.take(root, "agents/a" + std::to_string(i) + "/missing.json");
    }
    EXPECT_LE(cache.paths(), 32u);

    // The first document was dropped: it is read again from its file.
    store::Taken first = cache.take(root, "agents/a0/memories.json");
    ASSERT_TRUE(first.container);
    EXPECT_EQ(first.doc.value(), Value(Array{Value(int64_t(0))}));
}

// A long item is written from the document, never from a file put in its
// file's place since: each save writes the host's text.
TEST(DocCache, SavesOfALongItemWriteTheHostsTextWhateverReplacedTheFile) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    root.make_dirs("agents/a");
    const std::string rel = "agents/a/list.json";
    store::DocCache &cache = store::DocCache::shared();
    Array lines;
    for (int i = 0; i < 60000; ++i) lines.emplace_back("line \u00e9 " + std::to_string(i));
    cache.save(root, rel, store::JsonDoc(Value(Array{Value("short"), Value(std::move(lines))})));

    for (const bool replaced : {false, true, false}) {
        store::Taken taken = cache.take(root, rel);
        ASSERT_TRUE(taken.container);
        taken.doc.append(Value(int64_t(replaced)));
        if (replaced) {  // the same length, other bytes: a copy from it would show
            std::string other = root.read(rel);
            for (size_t at = other.find("line"); at != std::string::npos; at = other.find("line", at))
                other.replace(at, 4, "LINE");
            root.write(rel, other);
        }
        const std::string expected = json::dumps(taken.doc.value(), 2);
        cache.save(root, rel, std::move(taken.doc));
        EXPECT_EQ(root.read(rel), expected) << (replaced ? "replaced" : "unchanged");
    }
}

}  // namespace
