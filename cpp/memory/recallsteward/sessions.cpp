// The session lifecycle over the memory store and the manager's session table.
#include <algorithm>

#include "core/clock.hpp"
#include "core/ids.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallsteward_sessions.hpp"

namespace tv::memory::steward {

// The index of the first of the newest `keep` entries: 12 entries with keep 10 give 2, and 7
// entries give 0.
size_t newest_from(size_t count, size_t keep) { return count > keep ? count - keep : 0; }

// The session is registered in the table before any store call, so a failing store call leaves it
// registered; the start is logged last.
Sessions::Started Sessions::start(const std::string &agent_id, bool pull_context) {
    Started started{ids::uuid4(), 0};
    OpenSession &session = table.open(agent_id, started.session_id);
    store.ensure_agent(agent_id);
    if (pull_context) {
        Value newest = store.newest(agent_id, kPreloadListed);
        const Array &listed = newest.as_array();
        // Up to kPreloadListed memories are listed and the first kPreloaded are kept: 8 listed
        // gives 5 and 3 listed gives 3, which context_loaded reports.
        Array working(listed.begin(), listed.begin() + std::min(listed.size(), kPreloaded));
        started.context_loaded = working.size();
        session.set_working_memory(Value(std::move(working)));
    }
    store.log_session_start(agent_id, started.session_id);
    return started;
}

bool Sessions::end(const std::string &agent_id, const std::optional<std::string> &summary, size_t key_points) {
    bool has_summary = summary && !summary->empty();
    bool created = false;
    // A checkpoint needs both an open session and either a non-empty summary or at least one key
    // point; the table is closed in every case, even without a session.
    if (OpenSession *session = table.find(agent_id); session && (has_summary || key_points > 0)) {
        checkpoints.create(agent_id, SessionCheckpoint{session_end_name(), has_summary ? *summary : "",
                                                       key_points > 0, session->id()});
        created = true;
    }
    table.close(agent_id);
    return created;
}

Value Sessions::checkpoint(const std::string &agent_id, const std::string &summary, size_t key_points) {
    // Unlike end, this works without an open session and carries no session id.
    return checkpoints.create(agent_id, SessionCheckpoint{conversation_name(), summary, key_points > 0, std::nullopt});
}

void Sessions::note_query(const std::string &agent_id, const std::string &query) {
    OpenSession *session = table.find(agent_id);
    if (!session) return;
    // add_query returns the new count, so the 11th query trims the list to its newest 10 by
    // keeping entries from index 1.
    session->keep_queries_from(newest_from(session->add_query(query), kRecentQueries));
    session->set_last_activity(clock::now_iso());
}

std::string Sessions::session_end_name() { return "Session_" + clock::now_strftime("%Y%m%d_%H%M%S"); }

std::string Sessions::conversation_name() { return "Checkpoint_" + clock::now_strftime("%H%M%S"); }

MutationFields session_start_record(const std::string &agent_id, const std::string &session_id) {
    return {agent_id, "access", "session_start", "session", session_id, "system", "system"};
}

void BankSessionStore::ensure_agent(const std::string &agent_id) { bank_.ensure_agent(agent_id); }

Value BankSessionStore::newest(const std::string &agent_id, int64_t limit) {
    // The listing window is offset 0 and `limit` entries.
    return bank_.list_newest(agent_id, "memories", "memory_type", std::nullopt, {Value(0), Value(limit)});
}

void BankSessionStore::log_session_start(const std::string &agent_id, const std::string &session_id) {
    // The fields come from session_start_record, so this store logs the same start record that
    // every store logs.
    MutationFields f = session_start_record(agent_id, session_id);
    bank_.append_log(agent_id, log_record(f.agent_id, f.log_type, f.action, f.resource_type, f.resource_id,
                                          f.actor_type, f.actor_id, Value()));
}

}  // namespace tv::memory::steward
