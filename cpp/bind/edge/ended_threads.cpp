#include "bind/edge/ended_threads.hpp"

#include <nanobind/nanobind.h>
#include <pthread.h>

#include <atomic>

#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "core/lifetime.hpp"

namespace tv::bind {

namespace nb = nanobind;

namespace {

// The thread that finalizes the interpreter: the main thread, unless the
// host's exit handlers (which run on the finalizing thread) say another. A
// caller may clear those handlers, so the main thread is the first answer.
std::atomic<pthread_t> g_finalizing;
std::atomic<bool> g_exit_handlers_ran{false};

// Threads still running when the interpreter finalizes are abandoned with
// whatever they hold (a parked thread too), and nanobind would report those
// objects as leaked "likely caused by a reference counting issue". The report
// stays on for a process that ends with no such thread, which our own tests
// rely on. Non-daemon threads were joined before the exit handlers run,
// unless an interrupt cut that short; _count() sees threads started through
// _thread as well.
void at_host_exit() {
    g_finalizing.store(pthread_self(), std::memory_order_relaxed);
    g_exit_handlers_ran.store(true, std::memory_order_relaxed);
    if (as_long_long(call_method(import_module("_thread"), "_count")) > 0) nb::set_leak_warnings(false);
}

// Runs once the interpreter is gone, before nanobind's own check (the C exit
// handlers run last registered first): when a caller cleared the exit
// handlers, nobody looked at the threads, and no report is better than a
// false one.
void after_finalizing() {
    if (!g_exit_handlers_ran.load(std::memory_order_relaxed)) nb::set_leak_warnings(false);
}

// The host ends only a thread that runs Python, in take_gil, before it
// attaches the thread's state again: so the thread has a state bound to it
// (the host's threads, and any made a Python one through PyGILState_Ensure)
// or went through our frames' GIL and calls (the host forgets the states once
// it has finalized), and none attached. A native library's own thread never
// ran Python, and the finalizing thread is never ended: their terminates are
// real. Reads only static and thread-local memory: no allocation, no wait.
bool ended_by_host() noexcept {
    return Py_IsFinalizing() && !PyThreadState_GetUnchecked() &&
           (PyGILState_GetThisThreadState() || lifetime::ran_interpreter()) &&
           !pthread_equal(pthread_self(), g_finalizing.load(std::memory_order_relaxed));
}

}  // namespace

void park_threads_the_host_ends() {
    if (!lifetime::park_ended_threads(&ended_by_host)) return;
    auto main = as_long_long(call_method(import_module("_thread"), "_get_main_thread_ident"));
    g_finalizing.store(static_cast<pthread_t>(main), std::memory_order_relaxed);
    call_method(import_module("atexit"), "register", nb::cpp_function(&at_host_exit));
    Py_AtExit(&after_finalizing);
}

}  // namespace tv::bind
