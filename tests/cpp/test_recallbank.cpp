// The memory store's engine: failed writes that lose nothing, one write per
// import, threads that share one root, and the one-pass listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "with_faulty_fs.hpp"
#include "memory/recallbank.hpp"
#include "temp_root.hpp"

using tv::Array;
using tv::Object;
using tv::Value;
using tv::memory::Recallbank;
namespace files = tv::files;
using tv::fakes::TempRoot;

namespace {

// Each test gets `tmp` and `faulty`. Writes to names ending in faulty->fail_suffix throw OSError,
// and writes_to counts the writes made to a name since forget_writes.
class RecallbankFaults : public tv::fakes::WithFaultyFs {};

// id and content are both the given text, so ids stay unique as long as the texts are.
Value memory(const std::string &content) {
    Object m;
    m.set("id", content);
    m.set("content", content);
    return Value(std::move(m));
}

}  // namespace

// Each mutating call must fail at its write and leave the file byte for byte as it was. Once
// faults are cleared, the count still shows only "kept", so no failed change lingers.
TEST_F(RecallbankFaults, FailedWriteKeepsTheOldFileAndReports) {
    Recallbank bank(tmp / "root");
    bank.append("a", "memories", memory("kept"));
    const std::string path = bank.agent_path("a") + "/memories.json";
    const std::string before = files::fs().read_bytes(path);
    faulty->fail_suffix = "memories.json";
    EXPECT_THROW(bank.append("a", "memories", memory("lost")), files::OSError);
    EXPECT_THROW(bank.remove("a", "memories", "kept"), files::OSError);
    Object changes;
    changes.set("content", "changed");
    EXPECT_THROW(bank.update_memory("a", "kept", changes), files::OSError);
    EXPECT_EQ(files::fs().read_bytes(path), before);
    faulty->fail_suffix.clear();
    EXPECT_EQ(bank.count("a", "memories", "memory_type", std::nullopt), 1);
}

// Fifty valid records plus one whose content is a number give imported 50, skipped 1, and a single
// write for the whole batch.
TEST_F(RecallbankFaults, ImportChecksEveryRecordAndWritesOnce) {
    Recallbank bank(tmp / "root");
    bank.ensure_agent("a");
    // ensure_agent's own writes are forgotten so only the import's writes are counted.
    faulty->forget_writes();
    Array records;
    for (int i = 0; i < 50; ++i) records.push_back(memory(std::to_string(i)));
    Object bad;
    bad.set("content", Value(3));
    records.push_back(Value(std::move(bad)));
    tv::memory::ImportResult r = bank.import_memories("a", records, false);
    EXPECT_EQ(r.imported, 50);
    EXPECT_EQ(r.skipped, 1);
    EXPECT_EQ(faulty->writes_to("memories.json"), 1);

    // A record that is not an object makes the import raise TypeError before anything is written.
    // This holds even with the third argument true, so the 50 stored memories survive.
    faulty->forget_writes();
    records.push_back(Value("not a record"));
    EXPECT_THROW(bank.import_memories("a", records, true), tv::TypeError);
    EXPECT_EQ(faulty->writes_to("memories.json"), 0);
    EXPECT_EQ(bank.count("a", "memories", "memory_type", std::nullopt), 50);
}

// Two stores on one root are shared by eight threads, which alternate between them and make 20
// appends each. Ids t*100+i are all distinct. Reaching 160 = 8 * 20 means no append overwrote
// another's read-modify-write, which needs both objects to serialise on one lock per root.
TEST(Recallbank, StoresOnOneRootShareTheirLock) {
    TempRoot tmp;
    Recallbank first(tmp / "root"), second(tmp / "root");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            Recallbank &bank = t % 2 ? first : second;
            for (int i = 0; i < 20; ++i) bank.append("a", "memories", memory(std::to_string(t * 100 + i)));
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(first.count("a", "memories", "memory_type", std::nullopt), 160);
}

// After 1003 appends, the front id "3" and back id "1002" show that the cap drops the three oldest
// entries and keeps insertion order.
TEST(Recallbank, LogKeepsTheNewestThousand) {
    TempRoot tmp;
    Recallbank bank(tmp / "root");
    for (int i = 0; i < 1003; ++i) bank.append_log("a", memory(std::to_string(i)));
    Value logs = bank.load_agent_data("a", "logs");
    ASSERT_EQ(logs.as_array().size(), tv::memory::kMaxLogs);
    EXPECT_EQ(logs.as_array().front().get("id")->as_string(), "3");
    EXPECT_EQ(logs.as_array().back().get("id")->as_string(), "1002");
}

namespace {

// created_at is taken as a Value so cases can give either ISO text or a number.
Value stored(const std::string &id, const std::string &type, Value created_at) {
    Object m;
    m.set("id", id);
    m.set("memory_type", type);
    m.set("created_at", std::move(created_at));
    return Value(std::move(m));
}

// The ids a listing shows, sorted, or the text of the error it raised.
template <class List>
std::vector<std::string> shown(List &&list) {
    std::vector<std::string> ids;
    try {
        // Records that are not objects are shown as "-" so they still count in the comparison.
        list([&](const Value &record) { ids.push_back(record.is_object() ? record.get("id")->as_string() : "-"); });
    } catch (const std::exception &e) {
        // An error becomes a single entry, so two listings match only if they fail with the same
        // message or show the same ids.
        return {std::string("error: ") + e.what()};
    }
    // Sorting removes order, so the visit need not follow the newest-first order of the listing.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// name labels failures, records are saved verbatim, and filter selects one memory_type, or every
// record when nullopt.
struct ListingCase {
    const char *name;
    std::vector<Value> records;
    std::optional<std::string> filter;
};

}  // namespace

// The one-pass visit shows exactly the records of the sorted listing, and
// fails where the listing's sort fails.
TEST(Recallbank, VisitListedShowsWhatTheNewestListingShows) {
    const Value at("2024-05-01T10:00:00"), number(5);
    const std::vector<ListingCase> cases = {
        {"one type of two", {stored("a", "episodic", at), stored("b", "semantic", at), stored("c", "episodic", at)},
         "episodic"},
        {"every record", {stored("a", "episodic", at), stored("b", "semantic", at)}, std::nullopt},
        {"one record needs no ordered time", {stored("a", "episodic", number)}, "episodic"},
        {"a time that cannot be ordered", {stored("a", "episodic", at), stored("b", "episodic", number)}, "episodic"},
        {"an unordered time outside the filter", {stored("a", "episodic", at), stored("b", "semantic", number)},
         "episodic"},
        {"a record that is no dict, alone", {Value("text")}, std::nullopt},
        {"a record that is no dict among others", {stored("a", "episodic", at), Value("text")}, std::nullopt},
    };
    for (const ListingCase &c : cases) {
        TempRoot tmp;
        Recallbank bank(tmp / "root");
        // save_agent_data stores the array as given, so records that are not objects and numeric
        // times reach the listing unchecked.
        bank.save_agent_data("a", "memories", Value(Array(c.records.begin(), c.records.end())));
        auto newest = [&](auto &&visit) {
            Value listed = bank.list_newest("a", "memories", "memory_type", c.filter, tv::memory::Page{0, 1000});
            for (const Value &record : listed.as_array()) visit(record);
        };
        auto visited = [&](auto &&visit) { bank.visit_listed("a", "memories", "memory_type", c.filter, visit); };
        // Two episodic records, one with a numeric time, must fail in both paths. A single record,
        // or a numeric time outside the filter, needs no comparison and must not fail.
        EXPECT_EQ(shown(visited), shown(newest)) << c.name;
    }
}

namespace {

// Keys come in the object's own iteration order, so the checks below test order as well as
// presence.
std::vector<std::string> keys_of(const Value &v) {
    std::vector<std::string> keys;
    for (const auto &[key, value] : v.as_object()) keys.push_back(key);
    return keys;
}

}  // namespace

// The "unknown" memory counts toward total (4) but has no key of its own; episodic and procedural
// report 0. The history callback must run exactly once, and its first result, 1 * 7, becomes
// dag_history.
TEST(RecallbankAnswers, AgentStatsCountEachListThenTheHistory) {
    TempRoot tmp;
    Recallbank bank(tmp / "root");
    for (const char *kind : {"semantic", "semantic", "working", "unknown"}) {
        // The id joins the kind and the current count ("semantic0", "semantic1", ...), so the two
        // semantic memories do not share an id.
        Value m = memory(std::string(kind) + std::to_string(bank.count("a", "memories", "memory_type", std::nullopt)));
        m.as_object().set("memory_type", kind);
        bank.append("a", "memories", std::move(m));
    }
    bank.append("a", "documents", memory("doc"));
    bank.append_log("a", memory("log"));
    int asked = 0;
    Value stats = bank.agent_stats("a", [&] { return static_cast<int64_t>(++asked * 7); });
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(keys_of(stats),
              (std::vector<std::string>{"agent_id", "memories", "documents", "checkpoints", "logs", "dag_history"}));
    EXPECT_EQ(*stats.get("agent_id"), Value("a"));
    const Value &memories = *stats.get("memories");
    EXPECT_EQ(keys_of(memories), (std::vector<std::string>{"total", "episodic", "semantic", "procedural", "working"}));
    const std::pair<const char *, int64_t> expected_memories[] = {
        {"total", 4}, {"episodic", 0}, {"semantic", 2}, {"procedural", 0}, {"working", 1}};
    for (const auto &[key, n] : expected_memories) EXPECT_EQ(*memories.get(key), Value(n)) << key;
    const std::pair<const char *, int64_t> expected[] = {
        {"documents", 1}, {"checkpoints", 0}, {"logs", 1}, {"dag_history", 7}};
    for (const auto &[key, n] : expected) EXPECT_EQ(*stats.get(key), Value(n)) << key;
}

// A documents list that is not JSON makes agent_stats throw before the history callback is
// reached.
TEST(RecallbankAnswers, AgentStatsAskNoHistoryWhenAListFails) {
    TempRoot tmp;
    Recallbank bank(tmp / "root");
    bank.ensure_agent("a");
    files::fs().write_atomic(bank.agent_path("a") + "/documents.json", "not json");
    bool asked = false;
    EXPECT_ANY_THROW(bank.agent_stats("a", [&] { asked = true; return int64_t{0}; }));
    EXPECT_FALSE(asked);
}

// Only the exact text "replace" replaces; "Replace", "", "append" and "merge" keep the earlier
// memory. Every mode gives the same answer: two imported, the numeric-content record skipped.
TEST(RecallbankAnswers, ImportModesAndTheirAnswer) {
    struct Case {
        const char *mode;
        bool replaces;
        int64_t kept_after;  // of the one memory there before the import
    };
    for (const Case &c : {Case{"replace", true, 0}, Case{"append", false, 1}, Case{"merge", false, 1},
                          Case{"", false, 1}, Case{"Replace", false, 1}}) {
        TempRoot tmp;
        Recallbank bank(tmp / "root");
        bank.append("a", "memories", memory("before"));
        Object bad;
        bad.set("content", Value(3));
        Array records{memory("x"), memory("y"), Value(std::move(bad))};
        EXPECT_EQ(tv::memory::import_replaces(c.mode), c.replaces) << c.mode;
        Value answer = bank.import_answer("a", records, c.mode);
        EXPECT_EQ(answer, Value(Object{{"status", Value("success")}, {"imported", Value(2)}, {"skipped", Value(1)}}))
            << c.mode;
        EXPECT_EQ(bank.count("a", "memories", "memory_type", std::nullopt), 2 + c.kept_after) << c.mode;
    }
}

TEST(RecallbankAnswers, VectorStatsWhileVectorsAreOff) {
    EXPECT_EQ(tv::memory::vectors_off_stats(), Value(Object{{"error", Value("Vectors not enabled")}}));
}
