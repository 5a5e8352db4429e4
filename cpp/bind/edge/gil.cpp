#include "bind/edge/gil.hpp"

namespace tv::bind {

namespace {

// The state the calling thread's innermost ReleasedGil let go of; nullptr
// outside any.
thread_local PyThreadState *released_state = nullptr;

// PyEval_RestoreThread(state), or the thread stops when the interpreter
// ended it: during finalization, and after it with `state` freed.
void restore_thread(PyThreadState *state) {
    ParkIfEnded parks;
    PyEval_RestoreThread(state);
    parks.disarm();
}

// A thread that no longer holds the GIL it took (the interpreter ended it)
// stops instead of giving it back.
void stop_unless_holding() noexcept {
    if (!PyThreadState_GetUnchecked()) lifetime::park_thread();
}

}  // namespace

ReleasedGil::ReleasedGil() : state_(PyEval_SaveThread()), outer_(released_state) {
    released_state = state_;
}

ReleasedGil::~ReleasedGil() {
    restore_thread(state_);
    released_state = outer_;
}

HeldGil::HeldGil() {
    if (PyThreadState_GetUnchecked()) return;
    if (released_state) {
        restore_thread(released_state);
        way_ = Way::restored;
        return;
    }
    if (Py_IsFinalizing()) lifetime::park_thread();  // the host would end a new state at once
    ParkIfEnded parks;
    state_ = PyGILState_Ensure();
    parks.disarm();
    way_ = Way::ensured;
}

HeldGil::~HeldGil() {
    if (way_ == Way::already_held) return;
    stop_unless_holding();
    if (way_ == Way::restored)
        PyEval_SaveThread();
    else
        PyGILState_Release(state_);
}

}  // namespace tv::bind
