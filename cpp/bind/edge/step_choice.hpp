// Whether an object of our class runs its own steps, or one that a subclass
// or the instance replaced (own_step), asked at each call: a caller may set a
// step on the instance, or on a class, after the object was made.
//
// The answer is kept while nothing it rests on changed: the interpreter tells
// of every change to a class of the object's type (a type watcher) and of a
// step's name set on or taken off the instance (a dict watcher), and the
// object's type and instance dict are the ones the answer was made with (the
// interpreter tells nobody of `__class__` or `__dict__` set on the object).
// Asking thus needs the GIL only after such a change, so the engine asks at
// each load or save without it. Where the interpreter cannot watch (no
// watcher free, a type it gives no version), every question is answered
// afresh with the GIL.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tv::bind {

namespace nb = nanobind;

class StepChoice {
public:
    // Made with the GIL held. `self` outlives this (it owns the engine that
    // owns it); `ours` is our class.
    StepChoice(nb::handle self, nb::handle ours, std::initializer_list<const char *> steps);

    // Whether any of the steps is replaced. With or without the GIL; an
    // error of asking the object (one that is no Exception: the others count
    // as replaced) leaves as layers::ForeignError.
    bool replaced();

private:
    bool check();  // with the GIL

    nb::handle self_, ours_;
    std::vector<std::string> steps_;
    bool watched_ = false;           // changes are told: an unchanged answer may be kept
    std::atomic<uint64_t> seen_{0};  // the count of told changes the answer was made at
    std::atomic<bool> replaced_{false};
    PyObject **dict_slot_ = nullptr;  // where the object keeps its instance dict
    // The type and dict the answer was made with; compared, never followed, without the GIL.
    std::atomic<PyTypeObject *> type_{nullptr};
    std::atomic<PyObject *> dict_{nullptr};
};

}  // namespace tv::bind
