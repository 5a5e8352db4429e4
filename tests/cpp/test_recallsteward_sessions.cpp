// The session lifecycle over a recording store and session table: what a
// session starts with and in which order, what its end keeps, the window of
// its recent queries, and what a failing collaborator leaves behind.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory/recallbank.hpp"
#include "core/json.hpp"
#include "memory/recallsteward_answers.hpp"
#include "memory/recallsteward_sessions.hpp"
#include "temp_root.hpp"

using tv::Array;
using tv::Object;
using tv::Value;
using tv::memory::Recallbank;
using tv::memory::steward::BankSessionStore;
using tv::memory::steward::newest_from;
using tv::memory::steward::OpenSession;
using tv::memory::steward::SessionCheckpoint;
using tv::memory::steward::Sessions;

namespace {

// Every collaborator call lands in one journal, so tests see their order.
using Journal = std::vector<std::string>;

// Records into a journal shared with the checkpoint and table fakes, so the cross-collaborator
// order of a start is visible.
class FakeStore : public tv::memory::steward::SessionStore {
public:
    explicit FakeStore(Journal &journal) : journal_(journal) {}
    // Memories are plain integers here, and the newest memory is the highest number.
    long long stored = 0;  // memories 0 .. stored-1, the newest last
    bool listing_fails = false;

    void ensure_agent(const std::string &agent) override { journal_.push_back("ensure " + agent); }
    // Journals before it can fail, so a failing listing still shows as the last call.
    Value newest(const std::string &agent, int64_t limit) override {
        journal_.push_back("newest " + agent + " " + std::to_string(limit));
        if (listing_fails) throw std::runtime_error("store down");
        Array out;
        // Counts down from the newest: with 12 stored and limit 10, it yields 11 down to 2.
        for (long long i = stored - 1; i >= 0 && static_cast<int64_t>(out.size()) < limit; --i) out.emplace_back(i);
        return Value(std::move(out));
    }
    void log_session_start(const std::string &agent, const std::string &session_id) override {
        journal_.push_back("log " + agent + " " + session_id);
    }

private:
    Journal &journal_;
};

class FakeCheckpoints : public tv::memory::steward::SessionCheckpoints {
public:
    explicit FakeCheckpoints(Journal &journal) : journal_(journal) {}
    std::vector<SessionCheckpoint> made;
    bool fails = false;

    // Journals before it can fail. A successful call returns "cp-<n>" with n the number made so
    // far, so the first checkpoint is "cp-1".
    Value create(const std::string &agent, const SessionCheckpoint &checkpoint) override {
        journal_.push_back("checkpoint " + agent);
        if (fails) throw std::runtime_error("disk full");
        made.push_back(checkpoint);
        return Value("cp-" + std::to_string(made.size()));
    }

private:
    Journal &journal_;
};

struct FakeSession : OpenSession {
    std::string session_id;
    // Starts as an empty array, so a start that preloads nothing or fails keeps it empty.
    Value working_memory = Value(Array{});
    std::vector<std::string> queries, grown;
    std::string last_activity;

    Value id() override { return Value(session_id); }
    void set_working_memory(Value memories) override { working_memory = std::move(memories); }
    // Builds the grown list beside `queries` and returns its length without changing `queries`.
    // Only `keep_queries_from` then stores a suffix of it, so the manager must call the two in
    // that order.
    size_t add_query(const std::string &query) override {
        grown = queries;
        grown.push_back(query);
        return grown.size();
    }
    // After 11 queries, `grown` holds 11 and a first index of 1 keeps q1..q10.
    void keep_queries_from(size_t first) override { queries.assign(grown.begin() + first, grown.end()); }
    void set_last_activity(const std::string &stamp) override { last_activity = stamp; }
};

class FakeTable : public tv::memory::steward::SessionTable {
public:
    explicit FakeTable(Journal &journal) : journal_(journal) {}
    std::map<std::string, FakeSession> sessions;

    // Replaces any session already open for the agent with a fresh one, so a second start drops
    // the first session's queries.
    OpenSession &open(const std::string &agent, const std::string &session_id) override {
        journal_.push_back("open " + agent);
        sessions[agent] = FakeSession{};
        sessions[agent].session_id = session_id;
        return sessions[agent];
    }
    // Does not journal, so lookups stay out of the lifecycle order checks.
    OpenSession *find(const std::string &agent) override {
        auto it = sessions.find(agent);
        return it == sessions.end() ? nullptr : &it->second;
    }
    void close(const std::string &agent) override {
        journal_.push_back("close " + agent);
        sessions.erase(agent);
    }

private:
    Journal &journal_;
};

class Lifecycle : public ::testing::Test {
protected:
    // Declared before the fakes that keep a reference to it, and `sessions` comes last, so each
    // member is built after what it uses.
    Journal journal;
    FakeStore store{journal};
    FakeCheckpoints checkpoints{journal};
    FakeTable table{journal};
    Sessions sessions{store, checkpoints, table};
};

}  // namespace

// The session is registered first, the store ensured, then listed (10 asked,
// the first 5 kept), and the start logged last.
TEST_F(Lifecycle, AStartRegistersEnsuresPreloadsThenLogs) {
    struct Case {
        long long stored;
        size_t loaded;
    };
    // 0, 3 and 12 stored give 0, 3 and 5 loaded. At most 5 are kept even though 10 are listed.
    for (Case c : {Case{0, 0}, Case{3, 3}, Case{12, 5}}) {
        SCOPED_TRACE(c.stored);
        // The fixture is shared across cases, so the journal is cleared and each start reopens "a"
        // in place.
        journal.clear();
        store.stored = c.stored;
        Sessions::Started started = sessions.start("a", true);
        EXPECT_EQ(journal, (Journal{"open a", "ensure a", "newest a 10", "log a " + started.session_id}));
        ASSERT_EQ(started.context_loaded, c.loaded);
        const Array &working = table.sessions.at("a").working_memory.as_array();
        ASSERT_EQ(working.size(), c.loaded);
        // The working memory runs newest first: for 12 stored it holds 11, 10, 9, 8 and 7.
        for (size_t i = 0; i < c.loaded; ++i) EXPECT_EQ(working[i], Value(c.stored - 1 - static_cast<long long>(i)));
        EXPECT_EQ(table.sessions.at("a").session_id, started.session_id);
    }
}

TEST_F(Lifecycle, AStartWithoutContextListsNothingYetEnsuresAndLogs) {
    store.stored = 4;
    Sessions::Started started = sessions.start("a", false);
    // Without context, no listing is made, but the store is still ensured and the start logged.
    EXPECT_EQ(journal, (Journal{"open a", "ensure a", "log a " + started.session_id}));
    EXPECT_EQ(started.context_loaded, 0u);
    EXPECT_TRUE(table.sessions.at("a").working_memory.as_array().empty());
}

TEST_F(Lifecycle, AFailingListingLeavesTheNewSessionRegisteredAndUnlogged) {
    store.listing_fails = true;
    EXPECT_THROW(sessions.start("a", true), std::runtime_error);
    ASSERT_EQ(table.sessions.count("a"), 1u);
    EXPECT_TRUE(table.sessions.at("a").working_memory.as_array().empty());
    // The log step never ran, because the listing was the last call made.
    EXPECT_EQ(journal.back(), "newest a 10");
}

TEST_F(Lifecycle, TwoStartsMakeTwoSessionsTheSecondInPlace) {
    std::string first = sessions.start("a", true).session_id;
    sessions.note_query("a", "lost");
    std::string second = sessions.start("a", true).session_id;
    EXPECT_NE(first, second);
    EXPECT_EQ(table.sessions.at("a").session_id, second);
    // The query noted on the first session is gone after the second start.
    EXPECT_TRUE(table.sessions.at("a").queries.empty());
}

// An open session leaves a checkpoint only with a non-empty summary or key
// points; the session is removed either way, and only after the checkpoint.
TEST_F(Lifecycle, AnEndCheckpointsOnlyWithSomethingToKeep) {
    struct Case {
        std::optional<std::string> summary;
        size_t key_points;
        bool open, made;
    };
    // An empty summary counts as nothing to keep. With no open session, nothing is checkpointed
    // even when a summary is given, yet close is still called.
    const Case cases[] = {
        {"summary", 0, true, true},       {std::nullopt, 2, true, true}, {"", 0, true, false},
        {std::nullopt, 0, true, false},   {"summary", 1, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.summary.value_or("<none>") + " " + std::to_string(c.key_points) + " " +
                     std::to_string(c.open));
        checkpoints.made.clear();
        std::string id;
        if (c.open) id = sessions.start("a", false).session_id;
        // Clears the start's own calls, so the journal holds only what the end did.
        journal.clear();
        EXPECT_EQ(sessions.end("a", c.summary, c.key_points), c.made);
        EXPECT_EQ(table.sessions.count("a"), 0u);
        EXPECT_EQ(journal, c.made ? (Journal{"checkpoint a", "close a"}) : (Journal{"close a"}));
        if (!c.made) continue;
        const SessionCheckpoint &cp = checkpoints.made.at(0);
        // The name carries an eight-digit and a six-digit number after "Session_".
        EXPECT_TRUE(std::regex_match(cp.name, std::regex(R"(Session_\d{8}_\d{6})"))) << cp.name;
        EXPECT_EQ(cp.description, c.summary.value_or(""));
        // Only whether key points were given is recorded, not how many.
        EXPECT_EQ(cp.given_key_points, c.key_points > 0);
        EXPECT_EQ(cp.session_id, Value(id));
    }
}

TEST_F(Lifecycle, AFailingCheckpointLeavesTheSessionOpen) {
    sessions.start("a", false);
    checkpoints.fails = true;
    EXPECT_THROW(sessions.end("a", "summary", 0), std::runtime_error);
    // A checkpoint that throws keeps close from running, so the session stays registered.
    EXPECT_EQ(table.sessions.count("a"), 1u);
}

TEST_F(Lifecycle, AConversationCheckpointNeedsNoSessionAndCarriesNoId) {
    EXPECT_EQ(sessions.checkpoint("a", "", 0), Value("cp-1"));
    EXPECT_EQ(sessions.checkpoint("a", "talked", 1), Value("cp-2"));
    EXPECT_TRUE(table.sessions.empty());
    for (const SessionCheckpoint &cp : checkpoints.made) {
        EXPECT_TRUE(std::regex_match(cp.name, std::regex(R"(Checkpoint_\d{6})"))) << cp.name;
        // A conversation checkpoint has no session to name, so it carries no id.
        EXPECT_FALSE(cp.session_id.has_value());
    }
    EXPECT_EQ(checkpoints.made[0].description, "");
    EXPECT_FALSE(checkpoints.made[0].given_key_points);
    EXPECT_EQ(checkpoints.made[1].description, "talked");
    EXPECT_TRUE(checkpoints.made[1].given_key_points);
}

// An open session keeps its 10 newest queries, oldest first, and the time of the last.
TEST_F(Lifecycle, AnOpenSessionKeepsItsTenNewestQueries) {
    // Noting a query with no open session creates no table entry.
    sessions.note_query("a", "before any session");
    EXPECT_TRUE(table.sessions.empty());
    sessions.start("a", false);
    // Eleven queries push out the first one, q0.
    for (int i = 0; i < 11; ++i) sessions.note_query("a", "q" + std::to_string(i));
    const FakeSession &session = table.sessions.at("a");
    std::vector<std::string> expected;
    for (int i = 1; i < 11; ++i) expected.push_back("q" + std::to_string(i));
    EXPECT_EQ(session.queries, expected);
    EXPECT_FALSE(session.last_activity.empty());
}

// The session record shows the 5 newest of the queries a session holds.
TEST(SessionRecord, ShowsTheFiveNewestQueries) {
    struct Case {
        size_t held, first;
    };
    // The first shown index is held minus 5, but never below 0: 6 held gives 1, 12 held gives 7.
    for (Case c : {Case{0, 0}, Case{3, 0}, Case{5, 0}, Case{6, 1}, Case{12, 7}})
        EXPECT_EQ(newest_from(c.held, Sessions::kShownQueries), c.first) << c.held;
}

// Our own store, read natively: the 5 newest memories, and the start's log record.
TEST(BankSessionStore, PreloadsTheNewestAndLogsTheStart) {
    tv::fakes::TempRoot tmp;
    Recallbank bank{tmp / "root"};
    BankSessionStore store{bank};
    Journal journal;
    FakeCheckpoints checkpoints{journal};
    FakeTable table{journal};
    Sessions sessions{store, checkpoints, table};
    bank.ensure_agent("a");
    for (int i = 0; i < 7; ++i) {
        Object memory;
        memory.set("id", "m" + std::to_string(i));
        // The seconds 0..6 in the stamps order the memories, so m6 is the newest.
        memory.set("created_at", "2024-05-01T10:00:0" + std::to_string(i));
        bank.append("a", "memories", Value(std::move(memory)));
    }
    Sessions::Started started = sessions.start("a", true);
    const Array &working = table.sessions.at("a").working_memory.as_array();
    ASSERT_EQ(working.size(), 5u);
    // The working memory runs newest first, m6 down to m2.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(*working[i].get("id"), Value("m" + std::to_string(6 - i)));
    Value logs = bank.list_newest("a", "logs", "log_type", std::nullopt, {Value(0), Value(10)});
    ASSERT_EQ(logs.as_array().size(), 1u);
    const Value &log = logs.as_array()[0];
    EXPECT_EQ(*log.get("action"), Value("session_start"));
    EXPECT_EQ(*log.get("resource_id"), Value(started.session_id));
    EXPECT_EQ(*log.get("actor_type"), Value("system"));
}

// --- the lifecycle's answers ---

using tv::json::dumps;

TEST_F(Lifecycle, TheSessionAnswersInTheirLayout) {
    store.stored = 7;
    // With 7 stored, the start preloads 5, and the record reports "context_loaded" 5.
    Value started = tv::memory::steward::start_session(sessions, "ada", true);
    std::string id = started.get("session_id")->as_string();
    EXPECT_EQ(dumps(started), dumps(tv::json::parse(R"({"status": "OK", "session_id": ")" + id +
                                                    R"(", "agent_id": "ada", "context_loaded": 5, )"
                                                    R"("message": "Session started for agent ada"})")));
    // It is the fixture's first checkpoint, so the id is "cp-1".
    EXPECT_EQ(dumps(tv::memory::steward::checkpoint_conversation(sessions, "ada", "talked", 0)),
              R"({"status": "OK", "checkpoint_id": "cp-1"})");
    struct Case {
        std::optional<std::string> summary;
        bool created;
    };
    // A summary of "kept" leaves a checkpoint. No summary with 0 key points leaves none, and
    // "checkpoint_created" reports which case happened.
    for (const Case &c : {Case{"kept", true}, Case{std::nullopt, false}}) {
        sessions.start("ada", false);
        EXPECT_EQ(dumps(tv::memory::steward::end_session(sessions, "ada", c.summary, 0)),
                  std::string(R"({"status": "OK", "message": "Session ended for agent ada", "checkpoint_created": )") +
                      (c.created ? "true}" : "false}"));
    }
}

// What a session holds and shows: every record key reads a field of the
// session, and only the two given fields have no start value.
TEST(SessionFields, TheRecordReadsTheFieldsInOrder) {
    using tv::memory::steward::kSessionFields;
    using tv::memory::steward::kSessionRecord;
    using Start = tv::memory::steward::SessionField::Start;
    std::vector<std::string> given, fields;
    for (const auto &f : kSessionFields) {
        fields.push_back(f.name);
        if (f.start == Start::Given) given.push_back(f.name);
    }
    // Every other field has a start value of its own.
    EXPECT_EQ(given, (std::vector<std::string>{"agent_id", "session_id"}));
    std::vector<std::string> read, keys;
    for (const auto &k : kSessionRecord) {
        read.push_back(k.field);
        keys.push_back(k.key);
    }
    // The record reads the session's fields in exactly the order they are declared.
    EXPECT_EQ(read, fields);
    EXPECT_EQ(keys[4], "working_memory_count");
}
