// The GIL let go around native work and taken back after it, and taken by
// native code that runs without it (a log line, a caller's client). Use these
// instead of nanobind's gil_scoped_release and gil_scoped_acquire.
//
// While the interpreter finalizes, Python 3.13 ends any other thread that
// asks for the GIL by unwinding its stack (pthread_exit). A thread that asks
// for the GIL here then stops where it asked, for good, before any frame of
// ours is unwound (see edge/ended_threads.hpp); the process exits without it.
//
// Once the interpreter has finalized, the process may still run for a while
// (the C exit handlers) with a daemon thread in native work. Its thread state
// is freed and the host has forgotten which state was whose:
// PyGILState_Ensure would then build a state for an interpreter that is gone
// and crash. So a thread inside a ReleasedGil takes the GIL back through the
// state that ReleasedGil let go of (PyEval_RestoreThread), the one way the
// host ends such a thread without reading the freed state.
#pragma once

#include <Python.h>

#include "core/lifetime.hpp"

namespace tv::bind {

// Parks the thread when a C call of the interpreter is left by the unwind
// that ends the thread: declared right before the call and disarmed right
// after it, so nothing of ours is unwound, and the unwind never meets a
// catch-all of ours or nanobind's (which would end the process). A cleanup
// rather than a catch: catching that unwind while another error is being
// handled (a call made from an error's handler) would end the process.
class ParkIfEnded {
public:
    ParkIfEnded() = default;
    ~ParkIfEnded() {
        if (armed_) lifetime::park_thread();
    }
    ParkIfEnded(const ParkIfEnded &) = delete;
    ParkIfEnded &operator=(const ParkIfEnded &) = delete;
    void disarm() { armed_ = false; }

private:
    bool armed_ = true;
};

// Lets go of the GIL and notes the state let go of as the calling thread's,
// for a HeldGil inside; takes it back when it ends, or the thread stops
// there when the interpreter ended it.
class ReleasedGil {
public:
    ReleasedGil();
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil &) = delete;
    ReleasedGil &operator=(const ReleasedGil &) = delete;

private:
    PyThreadState *state_;
    PyThreadState *outer_;  // the state an enclosing ReleasedGil of this thread noted
};

// Holds the GIL while it lives: nothing to do when the thread holds it
// already; inside a ReleasedGil, taken back through the state it let go of;
// else (a thread the interpreter never ran) through PyGILState_Ensure. A
// thread the interpreter ended stops where it asked.
class HeldGil {
public:
    HeldGil();
    ~HeldGil();
    HeldGil(const HeldGil &) = delete;
    HeldGil &operator=(const HeldGil &) = delete;

private:
    enum class Way { already_held, restored, ensured };
    Way way_ = Way::already_held;
    PyGILState_STATE state_ = PyGILState_LOCKED;
};

}  // namespace tv::bind
