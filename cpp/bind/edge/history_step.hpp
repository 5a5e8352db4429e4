// One agent's step on an object store reached through Python: select the
// agent, then stage / commit / read, then give the calling thread back the
// selection it had.
//
// Our object store (a Python subclass included) keeps a selection per
// thread, so while its `set_agent` is its own the step selects natively
// (layers::ObjectStore::StepSelection) and holds no lock across the
// object's methods: those may hand work to another thread that uses the
// store again. Any other object (a caller's stand-in, or our subclass with
// its own `set_agent`) may keep its selected agent as state of the object,
// so "select, then act" must not interleave with another thread's step on
// it: the step holds a re-entrant mutex of that object across the whole
// sequence, selects through its `set_agent`, and at the end selects again
// through `set_agent` the agent its `agent_id` attribute reported before the
// step (nothing, when it reports no text). Our subclass's own per-thread
// selection is put back exactly as well ("none of its own" included).
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>

#include "layers/object_store.hpp"

namespace tv::bind {

namespace nb = nanobind;

class ObjectStepLock;

class HistoryStep {
public:
    // Called with the GIL held; waits without it.
    HistoryStep(nb::handle dag, const std::string &agent_id);
    // With or without the GIL. A step that ends without finish() (an error
    // left it) gives the selection back here, and an error of the stand-in's
    // `set_agent` then goes to the host's unraisable hook.
    ~HistoryStep();
    HistoryStep(const HistoryStep &) = delete;
    HistoryStep &operator=(const HistoryStep &) = delete;

    const nb::object &dag() const { return dag_; }

    // Gives the stand-in its earlier selection back now, with the GIL held:
    // an error of its `set_agent` (an interrupt included) reaches the caller.
    void finish();

    // `act(dag)` as the step, then finish(), also when `act` fails, as a
    // `finally` would: what finishing raises stands in place of its error.
    template <class Act>
    auto run(Act &&act) {
        try {
            auto result = act(dag_);
            finish();
            return result;
        } catch (...) {
            finish();
            throw;
        }
    }

private:
    // Puts back the selection and lets the object go; called with the GIL.
    void release() noexcept;

    nb::object dag_;
    std::unique_ptr<ObjectStepLock> held_;  // for an object whose selection may be its own state
    nb::object reported_;                   // what such an object's agent_id said before the step
    std::optional<layers::ObjectStore::StepSelection> selection_;  // when the object is one of ours
};

}  // namespace tv::bind
