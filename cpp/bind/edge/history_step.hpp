// One agent's step on an object store. A caller's store may keep its selected
// agent as state of the object (ours keeps one per thread), so "select, then
// stage / commit / read" is a sequence that threads sharing the object must
// not interleave, or one agent's entries and commits land in another's
// chain. A step holds a re-entrant mutex across the whole sequence: the
// store's own when the object is one of our object stores (a Python subclass
// included), else one mutex shared by every other object, whose methods we
// cannot see into.
#pragma once

#include <nanobind/nanobind.h>

#include <mutex>
#include <string>

namespace tv::bind {

namespace nb = nanobind;

// The mutex a step on `dag` holds. Call with the GIL held; lock it without.
std::recursive_mutex &history_step_mutex(nb::handle dag);

// Called with the GIL held: waits for the step without it, then selects
// `agent_id` on `dag` through its Python `set_agent`.
class HistoryStep {
public:
    HistoryStep(nb::handle dag, const std::string &agent_id);

    const nb::object &dag() const { return dag_; }

private:
    nb::object dag_;
    std::unique_lock<std::recursive_mutex> held_;
};

}  // namespace tv::bind
