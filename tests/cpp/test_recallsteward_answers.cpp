// The session manager's answers over a recording store: which store calls
// each makes and in which order, and the finished record's keys, messages
// and counts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "memory/recallsteward_answers.hpp"

using tv::Array;
using tv::Object;
using tv::Value;
using tv::json::dumps;
using tv::json::parse;
namespace steward = tv::memory::steward;

namespace {

using Journal = std::vector<std::string>;

// Memories "m0" (newest) .. "m<n-1>", each of topic "t".
class FakeViews : public steward::ViewStore {
public:
    // Each store call is recorded as one string, the verb then the agent and its arguments, so a
    // test can compare both which calls a view made and their order.
    Journal journal;
    // Number of memories the fake holds; every answer is cut to at most this many.
    long long stored = 0;

    // Hands back the first `limit` memories; since "m0" is the newest, the list runs newest first.
    Value newest(const std::string &agent, int64_t limit) override {
        journal.push_back("newest " + agent + " " + std::to_string(limit));
        return all(limit);
    }
    // Recorded once as "all <agent>", however many memories follow. The refs point into
    // `memories`, which stays alive until `view` returns, and the view's answer is handed back
    // unchanged.
    Value with_all_newest(const std::string &agent, const View &view) override {
        journal.push_back("all " + agent);
        Value memories = all(stored);
        steward::MemoryRefs refs;
        for (const Value &m : memories.as_array()) refs.push_back(&m);
        return view(refs);
    }
    Value count(const std::string &agent) override {
        journal.push_back("count " + agent);
        return Value(stored);
    }
    // Ignores the query and hands back the first `top_k` memories. With 12 stored and `top_k` 10,
    // this gives m0..m9.
    Value search(const std::string &agent, const std::string &query, int64_t top_k) override {
        journal.push_back("search " + agent + " " + query + " " + std::to_string(top_k));
        return all(top_k);
    }

private:
    // Builds min(stored, limit) memories. For example, stored 12 and limit 3 give m0, m1 and m2,
    // each with content "memory <i>", topic "t" and one person.
    Value all(int64_t limit) const {
        Array out;
        for (long long i = 0; i < stored && i < limit; ++i)
            out.push_back(parse(R"({"id": "m)" + std::to_string(i) + R"(", "content": "memory )" +
                                std::to_string(i) + R"(", "topic": "t", "persons": ["Ada"]})"));
        return Value(std::move(out));
    }
};

// Collects the record's keys in the order the object yields them, so the expected key lists below
// check the record's layout, not just which keys it has.
std::vector<std::string> keys(const Value &record) {
    std::vector<std::string> out;
    for (const auto &[key, value] : record.as_object()) out.push_back(key);
    return out;
}

using Keys = std::vector<std::string>;

}  // namespace

// Each view reads the store once, in the order the view needs, and answers
// with its status first.
TEST(StewardAnswers, ViewsReadTheStoreAndLayTheirRecordsOut) {
    // `calls` is the exact journal a view must leave, and `keys` is the record's key order.
    struct Case {
        const char *name;
        std::function<Value(FakeViews &)> answer;
        Journal calls;
        Keys keys;
    };
    // The "known" view lists 50 and then counts. The check with no agent makes no store call at
    // all, yet it still answers with the full layout.
    const Case cases[] = {
        {"context", [](FakeViews &s) { return steward::answer_from_context(s, "a", "why"); }, {"search a why 10"},
         {"status", "context", "sources", "source_count"}},
        {"page",
         [](FakeViews &s) { return steward::list_page(s, "a", {}, Value(1), Value(2)); },
         {"all a"},
         {"status", "memories", "total", "offset", "limit"}},
        {"summary", [](FakeViews &s) { return steward::summarize(s, "a", std::nullopt, "short"); }, {"all a"},
         {"status", "summary", "topics", "total_memories"}},
        {"known", [](FakeViews &s) { return steward::what_is_known(s, "a"); }, {"newest a 50", "count a"},
         {"status", "total_memories", "known_persons", "topics", "recent_context"}},
        {"check", [](FakeViews &s) { return steward::missing_check(&s, "ok?", "a"); }, {"search a ok? 3"},
         {"status", "warnings", "has_issues"}},
        {"check, no agent", [](FakeViews &s) { return steward::missing_check(&s, "ok?", ""); }, {},
         {"status", "warnings", "has_issues"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per case keeps one view's calls out of the next case's journal.
        FakeViews store;
        store.stored = 12;
        Value out = c.answer(store);
        EXPECT_EQ(store.journal, c.calls);
        EXPECT_EQ(keys(out), c.keys);
        // A case can pass its journal and key checks yet still fail here if its status is anything
        // but "OK".
        EXPECT_EQ(*out.get("status"), Value("OK"));
    }
}

TEST(StewardAnswers, ViewsCountWhatTheyShow) {
    FakeViews store;
    store.stored = 12;
    // Offset 10 with limit 5 over 12 memories leaves only m10 and m11. The page shows those 2,
    // while "total" still counts all 12.
    Value page = steward::list_page(store, "a", {}, Value(10), Value(5));
    EXPECT_EQ(page.get("memories")->as_array().size(), 2u);
    EXPECT_EQ(*page.get("total"), Value(12LL));
    EXPECT_EQ(*page.get("offset"), Value(10));
    EXPECT_EQ(*page.get("limit"), Value(5));
    Value known = steward::what_is_known(store, "a"), context = steward::answer_from_context(store, "a", "q"),
          check = steward::missing_check(&store, "fine.", "a");
    EXPECT_EQ(*known.get("total_memories"), Value(12LL));
    // The context view searches with a `top_k` of 10, and the fake hands back that many of the 12
    // memories.
    EXPECT_EQ(*context.get("source_count"), Value(10LL));
    // The check searches with `top_k` 3, and the warning's text carries the 3 memories that came
    // back.
    EXPECT_EQ(dumps(*check.get("warnings")), R"(["Found 3 potentially relevant memories - consider referencing them"])");
}

// A store that only lists: the views read its whole listing.
TEST(StewardAnswers, AStoreThatOnlyListsIsReadWhole) {
    // Falls back to the base class's `with_all_newest`. The journal shows that this default reads
    // the whole listing through `newest` with the largest int64 as its limit.
    struct ListingOnly : FakeViews {
        using FakeViews::newest;
        Value with_all_newest(const std::string &agent, const View &view) override {
            return steward::ViewStore::with_all_newest(agent, view);
        }
    } store;
    store.stored = 6;
    // Offset 4 with limit 5 over 6 memories leaves m4 and m5.
    Value page = steward::list_page(store, "a", {}, Value(4), Value(5));
    EXPECT_EQ(store.journal, (Journal{"newest a 9223372036854775807"}));
    std::vector<std::string> ids;
    for (const Value &m : page.get("memories")->as_array()) ids.push_back(m.get("id")->as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"m4", "m5"}));
    EXPECT_EQ(*page.get("total"), Value(6LL));
}

TEST(StewardAnswers, AutoRememberHandsOnTheFactsOnlyWhenThereAreAny) {
    struct Case {
        const char *message;
        bool answered;  // what the manager's add_memory gives
        // `calls` is how often the callback must run, and `facts` is the expected
        // "extracted_facts" count.
        size_t calls, facts;
        bool stored;
    };
    // An empty message never reaches the callback, so "stored" is false even though the callback
    // would answer true. The sample sentence yields 2 facts, and "stored" follows the callback's
    // answer.
    const Case cases[] = {
        {"", true, 0, 0, false},
        {"I love tea and my name is Ada", true, 1, 2, true},
        {"I love tea and my name is Ada", false, 1, 2, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        size_t calls = 0;
        Value handed;
        // The callback counts its calls and keeps the facts it was handed for comparison with the
        // record.
        Value out = steward::auto_remember(c.message, [&](const Value &facts) {
            ++calls;
            handed = facts;
            return c.answered;
        });
        EXPECT_EQ(keys(out), (Keys{"status", "extracted_facts", "facts", "stored"}));
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(*out.get("extracted_facts"), Value(static_cast<long long>(c.facts)));
        EXPECT_EQ(*out.get("stored"), Value(c.stored));
        if (calls) {
            // When the callback ran, what it received serializes the same as the record's "facts".
            EXPECT_EQ(dumps(handed), dumps(*out.get("facts")));
        }
    }
}

TEST(StewardAnswers, SearchRemembersTheQueryAfterSearching) {
    // A single object plays store, checkpoints and table. Only `find` journals, and `open` throws,
    // so any attempt by search to open a session would end the test with an exception.
    struct Journaled : steward::SessionStore, steward::SessionCheckpoints, steward::SessionTable {
        // Shares the store's journal, so search calls and session lookups land in one ordered
        // list.
        Journal &journal;
        explicit Journaled(Journal &j) : journal(j) {}
        void ensure_agent(const std::string &) override {}
        Value newest(const std::string &, int64_t) override { return Value(Array{}); }
        void log_session_start(const std::string &, const std::string &) override {}
        Value create(const std::string &, const steward::SessionCheckpoint &) override { return Value(); }
        steward::OpenSession &open(const std::string &, const std::string &) override { throw std::logic_error(""); }
        steward::OpenSession *find(const std::string &agent) override {
            journal.push_back("find " + agent);
            return nullptr;
        }
        void close(const std::string &) override {}
    };
    FakeViews store;
    store.stored = 4;
    Journaled collaborators(store.journal);
    steward::Sessions sessions{collaborators, collaborators, collaborators};
    Value out = steward::search(store, sessions, "a", "deploy", 3);
    // The search comes first and the session lookup second. Because `find` answers no session, the
    // query is kept nowhere.
    EXPECT_EQ(store.journal, (Journal{"search a deploy 3", "find a"}));
    EXPECT_EQ(keys(out), (Keys{"status", "results", "count", "query"}));
    // With 4 stored and `top_k` 3, the fake returns 3 results.
    EXPECT_EQ(*out.get("count"), Value(3LL));
    EXPECT_EQ(*out.get("query"), Value("deploy"));
}

TEST(StewardAnswers, RecordsOfTheirInputs) {
    struct Case {
        const char *name;
        Value out;
        const char *expected;
    };
    // With a memory total of 0, hints gives the "no memories stored yet" suggestion and repeats
    // the stats unchanged.
    Value stats = parse(R"({"memories": {"total": 0, "semantic": 0, "episodic": 0}, "checkpoints": 1})");
    // For a found file, the answer's own "status" takes the first slot, "path" comes next from the
    // caller, and the answer's other keys follow.
    const Case cases[] = {
        {"added", steward::added(parse(R"(["x", "y"])")), R"({"status": "OK", "entry_ids": ["x", "y"], "count": 2})"},
        {"listing", steward::listing(Value("p"), parse(R"([{"name": "n"}])")),
         R"({"status": "OK", "path": "p", "nodes": [{"name": "n"}], "count": 1})"},
        {"no file", steward::file_answer(Value("p"), Value()), R"({"status": "ERROR", "error": "File not found"})"},
        {"file", steward::file_answer(Value("p"), parse(R"({"content": "c", "status": "mine"})")),
         R"({"status": "mine", "path": "p", "content": "c"})"},
        {"hints", steward::hints(stats),
         R"({"status": "OK", "suggestions": ["No memories stored yet - start by remembering user preferences"], )"
         R"("stats": {"memories": {"total": 0, "semantic": 0, "episodic": 0}, "checkpoints": 1}})"},
        // The length is counted in characters, not bytes.
        {"pre-response", steward::pre_response_check("Actually, \xc3\xa9?"),
         R"({"status": "OK", "reminders": ["User might be correcting previous information - update memory if )"
         R"(needed"], "check_memory": true, "user_message_length": 12})"},
        {"no agent", steward::missing_check(nullptr, "done", std::nullopt),
         R"({"status": "OK", "warnings": [], "has_issues": false})"},
    };
    // Comparing exact serialized text checks key order and values together.
    for (const Case &c : cases) EXPECT_EQ(dumps(c.out), c.expected) << c.name;
}

// A caller's folder view may answer a listing of another kind: it is counted
// as the host's len() counts it, or fails as len() fails.
TEST(StewardAnswers, AListingIsCountedAsTheHostCountsIt) {
    struct Case {
        const char *nodes;
        long long count;  // -1: TypeError
    };
    const Case cases[] = {{R"([1, 2])", 2}, {R"({"a": 1})", 1}, {R"("t\u00e9xt")", 4}, {"null", -1}, {"3", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nodes);
        if (c.count < 0) {
            // A failing case must throw before any record is built.
            EXPECT_THROW(steward::listing(Value(""), parse(c.nodes)), tv::TypeError);
            continue;
        }
        Value out = steward::listing(Value(""), parse(c.nodes));
        EXPECT_EQ(*out.get("count"), Value(c.count));
    }
}

// A folder view's answer to a file read as the engine reads it: a value, with
// the host's truth, and a mapping only when it is an object.
class ValueRead final : public steward::FileRead {
public:
    // Holds the parsed answer and serves every question about it from that value.
    explicit ValueRead(Value answer) : answer_(std::move(answer)) {}
    bool truthy() override { return answer_.truthy(); }
    bool is_mapping() override { return answer_.is_object(); }
    // Counts its calls, so a test can check that an answer which is no mapping is never read as
    // one.
    Object items() override {
        ++items_read;
        return answer_.as_object();
    }
    // Gives the host's type name only for the two kinds the failing cases use, a list and a
    // number.
    std::string type_name() override { return answer_.is_array() ? "list" : "int"; }
    int items_read = 0;

private:
    Value answer_;
};

// A false answer found nothing, whatever its kind; a true one must be a
// mapping, whose keys follow "status" and "path" (one of them its own
// replaces ours in place); any other is the host's TypeError.
TEST(StewardAnswers, AFileReadTakesTheViewsAnswerAsTheHostWould) {
    const char *not_found = R"({"status": "ERROR", "error": "File not found"})";
    struct Case {
        const char *answer, *expected;  // expected nullptr: TypeError
    };
    // null, {}, 0, "" and [] are all false and mean not found. The object's own "path" "mine"
    // replaces "p" in the second slot. [1] and 5 are true but no mapping.
    const Case cases[] = {
        {"null", not_found},
        {"{}", not_found},
        {"0", not_found},
        {R"("")", not_found},
        {"[]", not_found},
        {R"({"content": "c", "path": "mine"})", R"({"status": "OK", "path": "mine", "content": "c"})"},
        {R"([1])", nullptr},
        {"5", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        ValueRead answer(parse(c.answer));
        if (!c.expected) {
            try {
                steward::file_read(Value("p"), answer);
                ADD_FAILURE() << "no TypeError";
            } catch (const tv::TypeError &e) {
                // The message names the answer's type, e.g. "'list' object is not a mapping" for
                // [1].
                EXPECT_EQ(std::string(e.what()), std::string("'") + answer.type_name() + "' object is not a mapping");
            }
            // A failed read must reject the answer before taking its items.
            EXPECT_EQ(answer.items_read, 0);
            continue;
        }
        EXPECT_EQ(dumps(steward::file_read(Value("p"), answer)), c.expected);
    }
}

// The getter keeps its manager unless a root is given that it does not work
// on; with none given it builds on the default root only when it has none.
TEST(StewardManagerPolicy, WhichManagerTheGetterHandsOut) {
    // The absolute form of "data", which stands as the current manager's root, so relative
    // spellings of the same folder can be seen to match it.
    std::string here = tv::paths::abspath("data");
    struct Case {
        // `given` is the root passed to the getter, `current_root` is the root of the manager
        // already held (nullopt when it has none), and `built` is the root a new manager is built
        // on, with nullopt meaning keep the current one.
        std::optional<std::string> given;
        bool has_current;
        std::optional<std::string> current_root, built;
    };
    // "data" and "./data" resolve to `here` and keep the manager. "other" differs and builds anew.
    // A current object with no root gets replaced when a root is given.
    const Case cases[] = {
        {std::nullopt, false, std::nullopt, steward::kDefaultRoot},
        {"", false, std::nullopt, steward::kDefaultRoot},
        {std::nullopt, true, here, std::nullopt},
        {"", true, std::nullopt, std::nullopt},  // an object that is no manager stays too
        {"data", true, here, std::nullopt},
        {"./data", true, here, std::nullopt},
        {"other", true, here, "other"},
        {"data", true, std::nullopt, "data"},
        {"data", false, std::nullopt, "data"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(steward::manager_to_build(c.given, c.has_current, c.current_root), c.built)
            << c.given.value_or("<none>") << " " << c.has_current;
}
