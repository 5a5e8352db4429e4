// The coding context store's native engine: documents rendered as the host's
// JSON text, failed writes that lose nothing, one registry write per batch,
// and threads that share one store.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coding/sourcevault.hpp"
#include "coding/sourcevault/global_index.hpp"
#include "core/store/json_doc.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "numbered.hpp"
#include "temp_root.hpp"
#include "with_faulty_fs.hpp"

using tv::Array;
using tv::Object;
using tv::Value;
using tv::coding::CodingContextStore;
namespace files = tv::files;
namespace vault = tv::coding::vault;
using tv::fakes::numbered;
using tv::fakes::WithFaultyFs;
using tv::fakes::TempRoot;

namespace {

// The record carries a "vector" field, which the registry is later expected to drop.
Value chunk(const std::string &name, const std::string &hash) {
    Object c;
    c.set("hash_id", hash);
    c.set("content", "line:1 def " + name + "(): pass");
    c.set("type", "function");
    c.set("name", name);
    c.set("start_line", 1);
    c.set("end_line", 1);
    c.set("token_count", 5);
    c.set("vector", Value(Array{Value(0.5)}));
    return Value(std::move(c));
}

// Wraps records in a chunk array for `store_file_chunks`.
Value chunks_of(std::initializer_list<Value> items) { return Value(Array(items)); }

// Reads through whatever file system is installed, so in the fixture it goes through the faulty
// layer.
std::string read(const std::string &path) { return files::fs().read_bytes(path); }

// Path of an agent's file context list.
std::string contexts_file(CodingContextStore &s, const std::string &agent) {
    return s.agent_path(agent) + "/file_contexts.json";
}

// The failed store throws `OSError` and leaves the list file byte for byte, and the later list of
// one entry shows two.py was not added. Storing two.py again once writes work adds it, even with
// no chunks.
TEST_F(WithFaultyFs, FailedListSaveLeavesTheOldFileAndNoStaleCopy) {
    CodingContextStore store(tmp / "cache");
    store.store_file_chunks("a", "one.py", chunks_of({chunk("one", "h1")}));
    const std::string before = read(contexts_file(store, "a"));

    faulty->fail_suffix = "file_contexts.json";
    EXPECT_THROW(store.store_file_chunks("a", "two.py", chunks_of({chunk("two", "h2")})), files::OSError);
    EXPECT_EQ(read(contexts_file(store, "a")), before);
    // A failed access count is not reported, and is not kept either.
    Value hit = store.retrieve_file_context("a", "one.py");
    EXPECT_EQ(hit.get("status")->as_string(), "cache_hit");

    faulty->fail_suffix.clear();
    Value list = store.load_agent_data("a", "file_contexts");
    ASSERT_EQ(list.as_array().size(), 1u);
    EXPECT_EQ(list.as_array()[0].get("access_count")->as_int(), 1);
    store.store_file_chunks("a", "two.py", chunks_of({}));
    EXPECT_EQ(store.load_agent_data("a", "file_contexts").as_array().size(), 2u);
}

// Trace: a failed registry save throws and keeps chunks.json as it was. Memory drops h2 as well,
// while h1 is still cached.
TEST_F(WithFaultyFs, FailedRegistrySaveLeavesTheOldRegistry) {
    CodingContextStore store(tmp / "cache");
    store.cache_chunk(chunk("one", "h1"));
    const std::string before = read(store.chunks_path());
    faulty->fail_suffix = "chunks.json";
    EXPECT_THROW(store.cache_chunk(chunk("two", "h2")), files::OSError);
    EXPECT_EQ(read(store.chunks_path()), before);
    faulty->fail_suffix.clear();
    EXPECT_TRUE(store.get_cached_chunk("h2").is_null());
    EXPECT_FALSE(store.get_cached_chunk("h1").is_null());
}

// A failed global index save throws and keeps the old file.
TEST_F(WithFaultyFs, FailedIndexSaveLeavesTheOldIndex) {
    CodingContextStore store(tmp / "cache");
    store.update_global_index("a.py", {"s"});
    const std::string before = read(store.global_index_path());
    faulty->fail_suffix = "global_index.json";
    EXPECT_THROW(store.update_global_index("b.py", {"t"}), files::OSError);
    EXPECT_EQ(read(store.global_index_path()), before);
}

// There are 50 distinct hashes plus a repeat of "h3" and an empty hash. The first `cache_chunks`
// adds 50 in one write; the second adds none and writes nothing. "h3" keeps its first record, f3,
// the vector field is stripped, and the file is the indent-2 dump of the registry.
TEST_F(WithFaultyFs, RegistryBatchIsOneWrite) {
    CodingContextStore store(tmp / "cache");
    const int at_start = faulty->writes_to("chunks.json");
    std::vector<std::pair<std::string, Value>> records;
    for (int i = 0; i < 50; ++i) records.emplace_back(numbered("h", i), chunk(numbered("f", i), "x"));
    records.emplace_back("h3", chunk("duplicate", "x"));
    records.emplace_back("", chunk("no hash", ""));
    tv::coding::ChunkRefs batch;
    for (const auto &[hash, record] : records) batch.emplace_back(hash, &record);
    EXPECT_EQ(store.cache_chunks(batch), 50u);
    EXPECT_EQ(faulty->writes_to("chunks.json") - at_start, 1);
    EXPECT_EQ(store.cache_chunks(batch), 0u);
    EXPECT_EQ(faulty->writes_to("chunks.json") - at_start, 1);

    Value registry = store.load_chunks();
    ASSERT_EQ(registry.as_object().size(), 50u);
    const Value &third = *registry.get("h3");
    EXPECT_EQ(third.get("name")->as_string(), "f3");
    EXPECT_EQ(third.get("vector"), nullptr);
    EXPECT_EQ(read(store.chunks_path()), tv::json::dumps(registry, 2));
}

// Four threads each store ten distinct paths under agent "a" and log 2 tokens per store. So 40
// list entries, 40 index symbols, 40 stored files and 4 × 10 × 2 = 80 tokens must survive the
// concurrency.
TEST(SourcevaultThreads, StoresOfManyThreadsAreAllKept) {
    TempRoot tmp;
    CodingContextStore store(tmp / "cache");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                std::string path = "t" + std::to_string(t) + "/f" + std::to_string(i) + ".py";
                store.store_file_chunks("a", path, chunks_of({chunk("n" + std::to_string(t * 100 + i), path)}));
                store.record_session_activity("a", "s", "store", path, 2);
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(store.load_agent_data("a", "file_contexts").as_array().size(), 40u);
    Value session = store.load_agent_data("a", "coding_sessions").as_array().at(0);
    EXPECT_EQ(session.get("tokens_stored")->as_int(), 80);
    EXPECT_EQ(session.get("files_stored")->as_array().size(), 40u);
    EXPECT_EQ(store.global_index().as_object().size(), 40u);
}

// Documents rendered item by item are the host's indent-2 text of the whole.
TEST(SourcevaultJsonDoc, RendersAsTheHostAfterEveryChange) {
    // After appends, after an edit plus an erase, and after a filter, the render must equal the
    // indent-2 dump of the current value.
    Value first = tv::json::parse(R"({"a": [1, 2.5, {"b": null}], "c": "caf\u00e9", "d": {}, "e": []})");
    tv::store::JsonDoc doc{Value(Array{})};
    EXPECT_EQ(doc.render(), "[]");
    doc.append(first);
    doc.append(Value("x"));
    doc.append(Value(Array{}));
    EXPECT_EQ(doc.render(), tv::json::dumps(doc.value(), 2));
    doc.edit(0).as_object().set("z", Value(Array{Value(true)}));
    doc.erase(1);
    EXPECT_EQ(doc.render(), tv::json::dumps(doc.value(), 2));
    doc.retain([](const Value &v) { return v.is_object(); });
    EXPECT_EQ(doc.render(), tv::json::dumps(doc.value(), 2));

    // `insert_new` refuses a key already present, returning false and keeping the first value.
    tv::store::JsonDoc registry{Value(Object{})};
    EXPECT_EQ(registry.render(), "{}");
    EXPECT_TRUE(registry.insert_new("k\u00e9y", first));
    EXPECT_FALSE(registry.insert_new("k\u00e9y", Value(1)));
    EXPECT_TRUE(registry.insert_new("other", Value(Object{})));
    EXPECT_EQ(registry.render(), tv::json::dumps(registry.value(), 2));
}

// An item too long to keep its text is written again at each save, the same.
TEST(SourcevaultJsonDoc, LongItemsRenderAsTheHostAtEverySave) {
    // 60000 lines make the item's text exceed 1 MiB. Two renders in a row must give the same text,
    // and an edit to that item must show in the next render.
    Array lines;
    for (int i = 0; i < 60000; ++i) lines.emplace_back("line \u00e9 " + std::to_string(i));
    Object big;
    big.set("lines", Value(std::move(lines)));
    tv::store::JsonDoc doc{Value(Array{Value("short"), Value(std::move(big)), Value(Object{})})};
    const std::string expected = tv::json::dumps(doc.value(), 2);
    ASSERT_GT(expected.size(), size_t(1) << 20);
    EXPECT_EQ(doc.render(), expected);
    EXPECT_EQ(doc.render(), expected);
    doc.edit(1).as_object().set("more", Value(1));
    EXPECT_EQ(doc.render(), tv::json::dumps(doc.value(), 2));
}

// A long item's text is kept for the next save once the item has stayed
// unchanged through one (the items of a document as read are unchanged, those
// of a new one are not): a kept text is handed on whole, one made again a
// block at a time.
TEST(SourcevaultJsonDoc, LongItemsAreKeptOnceUnchangedThroughASave) {
    // `render_pieces` streams the text in pieces and returns its size. A piece longer than 1 MiB
    // means the long item's kept text was handed on whole.
    Array lines;
    for (int i = 0; i < 60000; ++i) lines.emplace_back("line \u00e9 " + std::to_string(i));
    const Value value(Array{Value("short"), Value(std::move(lines)), Value(Object{})});
    tv::store::JsonDoc doc = tv::store::JsonDoc::as_read(value);
    tv::store::JsonDoc fresh(value);
    auto render = [](tv::store::JsonDoc &doc, const char *change, bool whole) {
        std::string out;
        size_t longest = 0;
        const size_t size = doc.render_pieces([&](std::string_view piece) {
            out += piece;
            longest = std::max(longest, piece.size());
        });
        EXPECT_EQ(out, tv::json::dumps(doc.value(), 2)) << change;
        EXPECT_EQ(size, out.size()) << change;
        EXPECT_EQ(longest > (size_t(1) << 20), whole) << change << ": " << longest;
    };

    struct Step {
        const char *change;
        std::function<void()> apply;
        bool whole;
    };
    // The long item is kept from the second render of the document as read. Erasing "short" makes
    // the long item index 0, so the edit step changes it, and it is made in blocks until it has
    // stayed unchanged through one save. The fresh document likewise is whole only at its third
    // render.
    const Step steps[] = {
        {"as read", [] {}, false},
        {"none since read", [] {}, true},
        {"an item before it erased", [&] { doc.erase(0); }, true},
        {"an item appended", [&] { doc.append(Value(2)); }, true},
        {"the long item itself", [&] { doc.edit(0).as_array().emplace_back("more"); }, false},
        {"one save after its change", [] {}, false},
        {"two saves after its change", [] {}, true},
    };
    for (const Step &step : steps) {
        step.apply();
        render(doc, step.change, step.whole);
    }
    render(fresh, "new", false);
    render(fresh, "new, one save after", false);
    render(fresh, "new, two saves after", true);
}

// Trace: removing a.py drops its first entry in "s", leaving b.py, a.py. "t" becomes empty and is
// dropped, while "empty", empty from the start, stays. Adding c.py to t, s, t appends it to s, and
// creates t at the end with c.py once.
TEST(SourcevaultGlobalIndex, KeepsOrderAndRendersAsTheHost) {
    vault::GlobalIndex index = vault::GlobalIndex::from_value(
        tv::json::parse(R"({"s": ["a.py", "b.py", "a.py"], "t": ["a.py"], "empty": []})"));
    EXPECT_TRUE(index.remove_path("a.py"));
    EXPECT_EQ(tv::json::dumps(index.to_value()), R"({"s": ["b.py", "a.py"], "empty": []})");
    index.add_path("c.py", {"t", "s", "t"});
    EXPECT_EQ(tv::json::dumps(index.to_value()), R"({"s": ["b.py", "a.py", "c.py"], "empty": [], "t": ["c.py"]})");
    EXPECT_EQ(index.render(), tv::json::dumps(index.to_value(), 2));
    // Removing a path found under no symbol reports false.
    EXPECT_FALSE(index.remove_path("nowhere.py"));
    index.remove_path("a.py");
    index.remove_path("c.py");
    EXPECT_EQ(index.render(), tv::json::dumps(index.to_value(), 2));
    EXPECT_EQ(tv::json::dumps(index.to_value()), R"({"s": ["b.py"], "empty": []})");
}

}  // namespace
