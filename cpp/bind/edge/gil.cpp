#include "bind/edge/gil.hpp"

#include <chrono>
#include <thread>

namespace tv::bind {

namespace {

// The interpreter is finalizing and ending this thread by unwinding it. The
// unwind is caught before it reaches a frame of ours and never let go on:
// leaving the handler would abort. The GIL is not held here.
[[noreturn]] void stop_thread() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void restore_thread(PyThreadState *state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // the C call throws nothing else; catching the unwind by its type binds a null reference
        stop_thread();
    }
}

PyGILState_STATE ensure_gil() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (...) {  // as above
        stop_thread();
    }
}

}  // namespace tv::bind
