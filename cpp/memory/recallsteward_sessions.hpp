// The session manager's session lifecycle: what a session starts with, what
// its end keeps, and which of its searches it remembers.
//
// The collaborators are small interfaces: our own memory store is read
// natively, any other store, the store's checkpoints (whose history lives on
// the store's Python side) and the manager's table of session objects
// through the binding's adapters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::memory {

class Recallbank;

namespace steward {

// What the lifecycle reads and writes in the memory store.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    // Makes the agent's folder and files.
    virtual void ensure_agent(const std::string &agent_id) = 0;
    // The agent's memories of every type, newest first, at most `limit`.
    virtual Value newest(const std::string &agent_id, int64_t limit) = 0;
    // The "access" activity record of a session's start.
    virtual void log_session_start(const std::string &agent_id, const std::string &session_id) = 0;
};

// The "access" record of a session's start, as every store logs it.
MutationFields session_start_record(const std::string &agent_id, const std::string &session_id);

// Our own memory store, read natively.
class BankSessionStore final : public SessionStore {
public:
    explicit BankSessionStore(Recallbank &bank) : bank_(bank) {}
    void ensure_agent(const std::string &agent_id) override;
    Value newest(const std::string &agent_id, int64_t limit) override;
    void log_session_start(const std::string &agent_id, const std::string &session_id) override;

private:
    Recallbank &bank_;
};

// A checkpoint of type "session" as the lifecycle asks the store for it. The
// key points stay the caller's: the adapter hands on the list it was given.
struct SessionCheckpoint {
    std::string name;
    std::string description;
    bool given_key_points = false;     // "key_points": the given list, else a new empty one
    std::optional<Value> session_id;  // follows the key points in the metadata when set
};

// Where the lifecycle's checkpoints go.
class SessionCheckpoints {
public:
    virtual ~SessionCheckpoints() = default;
    static constexpr const char *kType = "session";
    // Stores the checkpoint (of type kType); the id the store gives.
    virtual Value create(const std::string &agent_id, const SessionCheckpoint &checkpoint) = 0;
};

// One session object of the manager's table.
class OpenSession {
public:
    virtual ~OpenSession() = default;
    virtual Value id() = 0;
    virtual void set_working_memory(Value memories) = 0;
    // Appends the query to the session's recent queries; how many it holds now.
    virtual size_t add_query(const std::string &query) = 0;
    // Keeps the recent queries from index `first` on (of the list add_query grew).
    virtual void keep_queries_from(size_t first) = 0;
    virtual void set_last_activity(const std::string &stamp) = 0;
};

// The manager's sessions, at most one per agent. A returned session stays
// valid until the table's next call.
class SessionTable {
public:
    virtual ~SessionTable() = default;
    // Builds a session and puts it in place of any session of the agent.
    virtual OpenSession &open(const std::string &agent_id, const std::string &session_id) = 0;
    // The agent's session; nullptr when it has none.
    virtual OpenSession *find(const std::string &agent_id) = 0;
    // Removes the agent's session when there is one.
    virtual void close(const std::string &agent_id) = 0;
};

// Where the newest `keep` of `count` entries start.
size_t newest_from(size_t count, size_t keep);

// A session object's fields, in order, and what each holds when not given.
struct SessionField {
    enum class Kind { Text, List };
    enum class Start { Given, Now, Empty };  // required; the time it is made; "" or a new list
    const char *name;
    Kind kind;
    Start start;
};
inline constexpr SessionField kSessionFields[] = {
    {"agent_id", SessionField::Kind::Text, SessionField::Start::Given},
    {"session_id", SessionField::Kind::Text, SessionField::Start::Given},
    {"started_at", SessionField::Kind::Text, SessionField::Start::Now},
    {"last_activity", SessionField::Kind::Text, SessionField::Start::Now},
    {"working_memory", SessionField::Kind::List, SessionField::Start::Empty},
    {"recent_queries", SessionField::Kind::List, SessionField::Start::Empty},
    {"conversation_summary", SessionField::Kind::Text, SessionField::Start::Empty},
    {"key_points", SessionField::Kind::List, SessionField::Start::Empty},
};
inline constexpr const char *kSessionDoc = "Current session state.";

// A session's record (its to_dict), key by key in order: the field as it is,
// its length, or its newest `Sessions::kShownQueries` entries.
struct SessionRecordKey {
    enum class Shows { Field, Count, Newest };
    const char *key;
    const char *field;
    Shows shows;
};
inline constexpr SessionRecordKey kSessionRecord[] = {
    {"agent_id", "agent_id", SessionRecordKey::Shows::Field},
    {"session_id", "session_id", SessionRecordKey::Shows::Field},
    {"started_at", "started_at", SessionRecordKey::Shows::Field},
    {"last_activity", "last_activity", SessionRecordKey::Shows::Field},
    {"working_memory_count", "working_memory", SessionRecordKey::Shows::Count},
    {"recent_queries", "recent_queries", SessionRecordKey::Shows::Newest},
    {"conversation_summary", "conversation_summary", SessionRecordKey::Shows::Field},
    {"key_points", "key_points", SessionRecordKey::Shows::Field},
};

// The lifecycle over one store and one session table. Errors of the
// collaborators reach the caller: a session registered before a failing
// store call stays registered, a session whose checkpoint fails stays open.
struct Sessions {
    SessionStore &store;
    SessionCheckpoints &checkpoints;
    SessionTable &table;

    // A new session lists this many of the newest memories and keeps the first kPreloaded.
    static constexpr int64_t kPreloadListed = 10;
    static constexpr size_t kPreloaded = 5;
    // A session holds this many of its newest queries; its record shows kShownQueries of them.
    static constexpr size_t kRecentQueries = 10;
    static constexpr size_t kShownQueries = 5;

    struct Started {
        std::string session_id;
        size_t context_loaded = 0;
    };
    // Registers a new session (replacing the agent's open one), ensures the
    // agent's files, preloads the newest memories when `pull_context`, then
    // logs the start.
    Started start(const std::string &agent_id, bool pull_context);

    // Ends the agent's session: an open session leaves a checkpoint when the
    // summary is a non-empty text or there are key points; the session is
    // removed after. Whether a checkpoint was made.
    bool end(const std::string &agent_id, const std::optional<std::string> &summary, size_t key_points);

    // A checkpoint of the conversation, with or without a session; its id.
    Value checkpoint(const std::string &agent_id, const std::string &summary, size_t key_points);

    // Remembers a search's query in the agent's open session, if any.
    void note_query(const std::string &agent_id, const std::string &query);

    // Checkpoint names, from the local time.
    static std::string session_end_name();   // "Session_20240501_102030"
    static std::string conversation_name();  // "Checkpoint_102030"
};

}  // namespace steward
}  // namespace tv::memory
