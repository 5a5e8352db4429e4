// The manager's `_sessions` mapping and its session objects as the session
// lifecycle calls them. New sessions are built by the module's
// SessionContext as it is when a session opens. The table hands out one
// session at a time: itself, over the session object it found or built last.
//
// Made with the GIL held; every call takes it back inside call_foreign.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <string>

#include "bind/edge/held.hpp"
#include "core/value.hpp"
#include "memory/recallsteward_sessions.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

class PySessions final : public memory::steward::SessionTable, public memory::steward::OpenSession {
public:
    // Over the mapping, held for as long as this lives; `module_dict` is the
    // manager module's, which outlives every call.
    PySessions(nb::handle sessions, nb::handle module_dict);

    // The table.
    memory::steward::OpenSession &open(const std::string &agent_id, const std::string &session_id) override;
    memory::steward::OpenSession *find(const std::string &agent_id) override;
    void close(const std::string &agent_id) override;

    // The session found or built last.
    Value id() override;
    void set_working_memory(Value memories) override;
    size_t add_query(const std::string &query) override;
    void keep_queries_from(size_t first) override;
    void set_last_activity(const std::string &stamp) override;

private:
    Held sessions_;
    nb::handle module_dict_;
    Held session_;  // the session object in use
    Held queries_;  // its recent queries as add_query grew them
};

}  // namespace tv::bind::adapters
