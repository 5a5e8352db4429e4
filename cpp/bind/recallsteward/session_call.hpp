// The session lifecycle as one call of the binding: our own memory store is
// read natively, any other through its Python methods; checkpoints go
// through the store's create_checkpoint (whose history lives on the store's
// Python side) and the sessions are the manager's Python objects
// (adapters::PySessions).
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "bind/adapters/memory_store.hpp"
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

// The lifecycle of one call, over the collaborators the manager holds when
// the call begins. Made with the GIL held.
class SessionCall {
public:
    SessionCall(Held store, Held sessions, nb::handle module_dict, nb::object key_points = nb::none())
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
    Held store_, sessions_;  // held for the call: another thread may set the manager's meanwhile
    adapters::PyMemoryStore checkpoints_;  // the store's create_checkpoint, handed the caller's key points as given
    adapters::PySessions table_;
    Chosen<steward::SessionStore, steward::BankSessionStore, adapters::PyMemoryStore> store_link_;
};

}  // namespace tv::bind::recallsteward
