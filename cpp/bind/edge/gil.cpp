#include "bind/edge/gil.hpp"

#include <chrono>
#include <thread>

namespace tv::bind {

void park_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

void release_gil(PyGILState_STATE state) noexcept {
    if (!PyThreadState_GetUnchecked()) park_thread();
    PyGILState_Release(state);
}

void restore_thread(PyThreadState *state) noexcept {
    try {
        PyEval_RestoreThread(state);
    } catch (...) {  // the C call throws nothing else; catching the unwind by its type binds a null reference
        park_thread();
    }
}

PyGILState_STATE ensure_gil() noexcept {
    try {
        return PyGILState_Ensure();
    } catch (...) {  // as above
        park_thread();
    }
}

}  // namespace tv::bind
