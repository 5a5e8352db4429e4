// The session lifecycle as one call of the binding: our own memory store is
// read natively, any other through its Python methods; checkpoints go
// through the store's create_checkpoint (whose history lives on the store's
// Python side) and the sessions are the manager's Python objects
// (adapters::PySessions).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "bind/adapters/sessions.hpp"
#include "bind/edge/args.hpp"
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

// A caller's memory store, or a subclass of ours.
class PySessionStore final : public steward::SessionStore {
public:
    explicit PySessionStore(nb::handle store) : store_(store) {}

    void ensure_agent(const std::string &agent_id) override {
        call_foreign([&] { call_method(store_, "_ensure_agent", to_py_str(agent_id)); });
    }
    Value newest(const std::string &agent_id, int64_t limit) override {
        return call_foreign([&] {
            return from_foreign(
                call_method(result::list, store_, "list_memories", to_py_str(agent_id), "limit"_a = limit));
        });
    }
    void log_session_start(const std::string &agent_id, const std::string &session_id) override {
        call_foreign([&] {
            call_method(store_, "_log_activity", to_py_str(agent_id), "access", "session_start", "session",
                        to_py_str(session_id), "system", "system");
        });
    }

private:
    nb::handle store_;  // held by the call
};

// The store's create_checkpoint, handed the caller's key point list as given.
class PySessionCheckpoints final : public steward::SessionCheckpoints {
public:
    PySessionCheckpoints(nb::handle store, nb::handle key_points) : store_(store), key_points_(key_points) {}

    Value create(const std::string &agent_id, const steward::SessionCheckpoint &checkpoint) override {
        return call_foreign([&] {
            nb::dict metadata;
            metadata["key_points"] = checkpoint.given_key_points ? nb::borrow(key_points_) : nb::object(nb::list());
            if (checkpoint.session_id) metadata["session_id"] = to_python(*checkpoint.session_id);
            return from_foreign(call_method(store_, "create_checkpoint", "agent_id"_a = to_py_str(agent_id),
                                            "name"_a = to_py_str(checkpoint.name), "checkpoint_type"_a = kType,
                                            "description"_a = to_py_str(checkpoint.description),
                                            "metadata"_a = metadata));
        });
    }

private:
    nb::handle store_, key_points_;  // held by the call
};

// The lifecycle of one call, over the collaborators the manager holds when
// the call begins. Made with the GIL held.
class SessionCall {
public:
    SessionCall(nb::object store, nb::object sessions, nb::handle module_dict, nb::object key_points = nb::none())
        : store_(std::move(store)),
          sessions_(std::move(sessions)),
          key_points_(std::move(key_points)),
          checkpoints_(store_, key_points_),
          table_(sessions_, module_dict) {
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
    nb::object store_, sessions_, key_points_;  // held for the call: another thread may set the manager's meanwhile
    PySessionCheckpoints checkpoints_;
    adapters::PySessions table_;
    Chosen<steward::SessionStore, steward::BankSessionStore, PySessionStore> store_link_;
};

}  // namespace tv::bind::recallsteward
