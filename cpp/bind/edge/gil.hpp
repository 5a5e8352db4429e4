// The GIL let go around native work and taken back after it, and taken by
// native code that runs without it (a log line, a caller's client). Use these
// instead of nanobind's gil_scoped_release and gil_scoped_acquire.
//
// While the interpreter finalizes, Python 3.13 ends any other thread that
// asks for the GIL by unwinding its stack (pthread_exit). Our frames cannot
// be unwound that way: a guard's destructor is noexcept, so the process
// aborts. A thread that asks for the GIL then stops where it asked, for good,
// as later interpreters stop such threads themselves; the process exits
// without it.
#pragma once

#include <Python.h>

namespace tv::bind {

// Stops the calling thread for good: the interpreter is finalizing and ended
// it by unwinding its stack. The GIL is not held.
[[noreturn]] void park_thread() noexcept;

// Parks the thread when a C call of the interpreter is left by the unwind
// that ends the thread: declared right before the call and disarmed right
// after it, so nothing of ours is unwound. A cleanup rather than a catch:
// catching that unwind while another error is being handled (a call made
// from an error's handler) would end the process.
class ParkIfEnded {
public:
    ParkIfEnded() = default;
    ~ParkIfEnded() {
        if (armed_) park_thread();
    }
    ParkIfEnded(const ParkIfEnded &) = delete;
    ParkIfEnded &operator=(const ParkIfEnded &) = delete;
    void disarm() { armed_ = false; }

private:
    bool armed_ = true;
};

// PyGILState_Release(state); a thread that no longer has a thread state
// (the interpreter ended it) stops instead of releasing a GIL it lost.
void release_gil(PyGILState_STATE state) noexcept;

// PyEval_RestoreThread(state), or the thread stops when the interpreter is finalizing.
void restore_thread(PyThreadState *state);
// PyGILState_Ensure(), or the thread stops when the interpreter is finalizing.
PyGILState_STATE ensure_gil();

class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { restore_thread(state_); }
    ReleasedGil(const ReleasedGil &) = delete;
    ReleasedGil &operator=(const ReleasedGil &) = delete;

private:
    PyThreadState *state_;
};

class HeldGil {
public:
    HeldGil() : state_(ensure_gil()) {}
    ~HeldGil() { release_gil(state_); }
    HeldGil(const HeldGil &) = delete;
    HeldGil &operator=(const HeldGil &) = delete;

private:
    PyGILState_STATE state_;
};

}  // namespace tv::bind
