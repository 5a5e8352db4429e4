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

void restore_thread(PyThreadState *state) {
    ParkIfEnded parks;
    PyEval_RestoreThread(state);
    parks.disarm();
}

PyGILState_STATE ensure_gil() {
    ParkIfEnded parks;
    PyGILState_STATE state = PyGILState_Ensure();
    parks.disarm();
    return state;
}

}  // namespace tv::bind
