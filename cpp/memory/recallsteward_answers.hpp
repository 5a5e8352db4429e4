// The session manager's answers: each operation of the manager as one call
// that returns the finished record (its keys in their order, messages and
// counts), over the store the manager reads and its session lifecycle.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/value.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallsteward.hpp"
#include "memory/recallsteward_sessions.hpp"

namespace tv::memory::steward {

// What the manager's views read of the memory store.
class ViewStore {
public:
    virtual ~ViewStore() = default;
    // The agent's memories, newest first, at most `limit`.
    virtual Value newest(const std::string &agent_id, int64_t limit) = 0;
    // What `view` makes of all the agent's memories, newest first; by
    // default over the whole listing of newest().
    using View = std::function<Value(const MemoryRefs &)>;
    virtual Value with_all_newest(const std::string &agent_id, const View &view);
    // The number of the agent's memories (another store's count as it gives it).
    virtual Value count(const std::string &agent_id) = 0;
    // The store's keyword search, best first.
    virtual Value search(const std::string &agent_id, const std::string &query, int64_t top_k) = 0;
};

// Our own memory store, read in place.
class BankViewStore final : public ViewStore {
public:
    BankViewStore(Recallbank &bank, StopWords stopwords) : bank_(bank), stopwords_(std::move(stopwords)) {}
    Value newest(const std::string &agent_id, int64_t limit) override;
    Value with_all_newest(const std::string &agent_id, const View &view) override;
    Value count(const std::string &agent_id) override;
    Value search(const std::string &agent_id, const std::string &query, int64_t top_k) override;

private:
    Recallbank &bank_;
    StopWords stopwords_;
};

// --- sessions ---

// {"status", "session_id", "agent_id", "context_loaded", "message"}.
Value start_session(Sessions &sessions, const std::string &agent_id, bool pull_context);
// {"status", "message", "checkpoint_created"}.
Value end_session(Sessions &sessions, const std::string &agent_id, const std::optional<std::string> &summary,
                  size_t key_points);
// {"status", "checkpoint_id"}.
Value checkpoint_conversation(Sessions &sessions, const std::string &agent_id, const std::string &summary,
                              size_t key_points);

// --- memory operations ---

// {"status", "entry_ids", "count"} of the ids the store gave.
Value added(const Value &entry_ids);
// Searches the store, then remembers the query in the agent's open session:
// {"status", "results", "count", "query"}.
Value search(ViewStore &store, Sessions &sessions, const std::string &agent_id, const std::string &query,
             int64_t top_k);
// {"status", "context", "sources", "source_count"} of the best kContextHits hits.
Value answer_from_context(ViewStore &store, const std::string &agent_id, const std::string &question);
// {"status", "memories", "total", "offset", "limit"}.
Value list_page(ViewStore &store, const std::string &agent_id, const PageFilter &filter, const Value &offset,
                const Value &limit);
// {"status", "summary", "topics", "total_memories"}.
Value summarize(ViewStore &store, const std::string &agent_id, const std::optional<std::string> &focus_topic,
                const std::string &summary_length);

// --- message heuristics ---

// Extracts the message's facts and, when there are any, hands them to
// `remember` (the manager's add_memory; whether it gave an answer):
// {"status", "extracted_facts", "facts", "stored"}.
Value auto_remember(const std::string &message, const std::function<bool(const Value &facts)> &remember);
// {"status", "reminders", "check_memory", "user_message_length"}.
Value pre_response_check(const std::string &user_message);
// The check before sending a reply; the store is searched only for a named
// agent: {"status", "warnings", "has_issues"}.
Value missing_check(ViewStore *store, const std::string &about_to_say, const std::optional<std::string> &agent_id);

// --- knowledge views and folder access ---

// {"status", "suggestions", "stats"} of the store's statistics record.
Value hints(const Value &stats);
// {"status", "total_memories", "known_persons", "topics", "recent_context"}.
Value what_is_known(ViewStore &store, const std::string &agent_id);
// {"status", "path", "nodes", "count"} of a folder listing: its length as
// the host's len() gives it, whatever kind a caller's view answered.
Value listing(const Value &path, const Value &nodes);
// The folder view's file record after {"status", "path"} (a key of its own
// takes that key's place); the error record when it found nothing (null).
Value file_answer(const Value &path, const Value &content);

// A folder view's answer to a file read, as the manager reads it: our own
// view's record, or whatever a caller's view gave.
class FileRead {
public:
    virtual ~FileRead() = default;
    virtual bool truthy() = 0;      // its truth, as the host tests it
    virtual bool is_mapping() = 0;  // a dict, or any object with keys()
    virtual Object items() = 0;     // a mapping's keys and values, as dict(answer) holds them
    virtual std::string type_name() = 0;
};
// The read's answer: a false one (null, an empty mapping, anything the host
// takes as false) found nothing, any other must be a mapping (else the
// host's TypeError "'list' object is not a mapping"), read as file_answer
// reads a record.
Value file_read(const Value &path, FileRead &answer);

// --- the process-wide manager ---

inline constexpr const char *kDefaultRoot = "./.brisol_data";

// Which manager the getter hands out: the current one (nullopt) or a new one
// on the returned root. The current manager stays unless a root is given
// (non-empty) that is not the one it works on (`current_root`, absolute; none
// for an object that is no manager); with no root given a manager is built
// on the default root only when there is none.
std::optional<std::string> manager_to_build(const std::optional<std::string> &given, bool has_current,
                                            const std::optional<std::string> &current_root);

}  // namespace tv::memory::steward
