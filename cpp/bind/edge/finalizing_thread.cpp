#include "bind/edge/finalizing_thread.hpp"

// The runtime state's layout is internal to the interpreter.
#define Py_BUILD_CORE 1
#include <Python.h>
#include <pthread.h>

#include <cstddef>

#include "internal/pycore_runtime.h"

namespace tv::bind {

bool on_finalizing_thread() noexcept {
    // The note holds the thread's PyThread_get_thread_ident(): its pthread_t.
    const unsigned long id = _PyRuntimeState_GetFinalizingID(&_PyRuntime);
    return id != 0 && pthread_equal(static_cast<pthread_t>(id), pthread_self());
}

bool finalizing_note_readable() noexcept {
    // The interpreter publishes where its fields are for debuggers.
    return _PyRuntime.debug_offsets.runtime_state.finalizing == offsetof(_PyRuntimeState, _finalizing);
}

}  // namespace tv::bind
