#include "bind/edge/ended_threads.hpp"

#include <nanobind/nanobind.h>

#include <atomic>
#include <thread>

#include "bind/edge/py_call.hpp"
#include "core/lifetime.hpp"

namespace tv::bind {

namespace nb = nanobind;

namespace {

// The thread that ran the host's exit handlers: the one that finalizes next.
// Once the interpreter has finalized it holds no thread state either, and a
// terminate there is no unwind of the host's.
std::atomic<std::thread::id> g_finalizing;

// The host ends a thread in take_gil before the thread state is attached
// again, so the thread it ends has none; the finalizing thread keeps its own
// until the interpreter is gone.
bool ended_by_host() noexcept {
    return Py_IsFinalizing() && !PyThreadState_GetUnchecked() &&
           std::this_thread::get_id() != g_finalizing.load(std::memory_order_relaxed);
}

}  // namespace

void park_threads_the_host_ends() {
    if (!lifetime::park_ended_threads(&ended_by_host)) return;
    call_method(nb::module_::import_("atexit"), "register",
                nb::cpp_function([] { g_finalizing.store(std::this_thread::get_id(), std::memory_order_relaxed); }));
}

}  // namespace tv::bind
