// The session lifecycle as one call of the binding: our own memory store is
// read natively, any other through its Python methods; checkpoints go
// through the store's create_checkpoint (whose history lives on the store's
// Python side) and the sessions are the manager's Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "bind/adapters/memory_store.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/store.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallsteward_sessions.hpp"

namespace tv::bind::recallsteward {

namespace nb = nanobind;
using namespace nb::literals;
namespace steward = memory::steward;

// A session object of the manager's table.
class PyOpenSession final : public steward::OpenSession {
public:
    // With the GIL held.
    void hold(nb::object session) {
        session_ = std::move(session);
        queries_ = nb::object();
    }

    Value id() override { return call_foreign([&] { return from_foreign(session_.attr("session_id")); }); }
    void set_working_memory(Value memories) override {
        call_foreign([&] { session_.attr("working_memory") = to_python(memories); });
    }
    size_t add_query(const std::string &query) override {
        return call_foreign([&] {
            queries_ = session_.attr("recent_queries");
            call_method(queries_, "append", to_py_str(query));
            return nb::len(queries_);
        });
    }
    void keep_queries_from(size_t first) override {
        call_foreign([&] {
            nb::object from = nb::steal(PySlice_New(nb::int_(first).ptr(), nullptr, nullptr));
            session_.attr("recent_queries") = queries_[from];
        });
    }
    void set_last_activity(const std::string &stamp) override {
        call_foreign([&] { session_.attr("last_activity") = to_py_str(stamp); });
    }

private:
    nb::object session_, queries_;
};

// The manager's `_sessions` mapping; new sessions are built by the module's
// SessionContext as it is when a session opens.
class PySessionTable final : public steward::SessionTable {
public:
    PySessionTable(nb::handle sessions, nb::handle module_dict) : sessions_(sessions), module_dict_(module_dict) {}

    steward::OpenSession &open(const std::string &agent_id, const std::string &session_id) override {
        return call_foreign([&]() -> steward::OpenSession & {
            nb::object agent = to_py_str(agent_id);
            nb::object built = call_object(nb::object(module_dict_["SessionContext"]), "agent_id"_a = agent,
                                           "session_id"_a = to_py_str(session_id));
            sessions_[agent] = built;
            session_.hold(std::move(built));
            return session_;
        });
    }
    steward::OpenSession *find(const std::string &agent_id) override {
        return call_foreign([&]() -> steward::OpenSession * {
            nb::object found = call_method(sessions_, "get", to_py_str(agent_id));
            if (found.is_none()) return nullptr;
            session_.hold(std::move(found));
            return &session_;
        });
    }
    void close(const std::string &agent_id) override {
        call_foreign([&] {
            nb::object agent = to_py_str(agent_id);
            int open = PySequence_Contains(sessions_.ptr(), agent.ptr());
            if (open < 0) throw nb::python_error();
            if (open) call_method(sessions_, "__delitem__", agent);
        });
    }

private:
    nb::handle sessions_, module_dict_;  // held by the call and the module
    PyOpenSession session_;
};

// The lifecycle of one call, over the collaborators the manager holds when
// the call begins. Made with the GIL held.
class SessionCall {
public:
    SessionCall(nb::object store, nb::object sessions, nb::handle module_dict, nb::object key_points = nb::none())
        : store_(std::move(store)),
          sessions_(std::move(sessions)),
          checkpoints_(store_),
          table_(sessions_, module_dict) {
        checkpoints_.key_points = std::move(key_points);
        store_link_.choose<memory::Recallbank>(store_, {"_ensure_agent", "list_memories", "_log_activity"});
    }
    SessionCall(const SessionCall &) = delete;
    SessionCall &operator=(const SessionCall &) = delete;

    // Runs the lifecycle step with the GIL released; the adapters take it back.
    template <class F>
    auto run(F &&work) {
        steward::Sessions sessions{*store_link_, checkpoints_, table_};
        return without_gil([&] { return work(sessions); });
    }

private:
    nb::object store_, sessions_;  // held for the call: another thread may set the manager's meanwhile
    adapters::PyMemoryStore checkpoints_;  // the store's create_checkpoint, handed the caller's key points as given
    PySessionTable table_;
    Chosen<steward::SessionStore, steward::BankSessionStore, adapters::PyMemoryStore> store_link_;
};

}  // namespace tv::bind::recallsteward
