#include "bind/edge/ended_threads.hpp"

#include <nanobind/nanobind.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "core/lifetime.hpp"

namespace tv::bind {

namespace nb = nanobind;

namespace {

// The threads the interpreter knew at exit, by the system's thread id: the
// host may end any of them later, also once it has finalized and forgotten
// them. A set is published whole and never changed or freed (there are only
// a few, one per look at exit), so the handler reads it without a lock.
struct ThreadIds {
    size_t count;
    pid_t ids[];  // sorted
};
std::atomic<const ThreadIds *> g_python_threads{nullptr};

// The thread that finalizes: the main thread, until finalization itself says
// which (its last step runs the C exit hooks on that thread). Exit handlers
// say nothing: any thread may run them.
std::atomic<pthread_t> g_finalizing;
std::atomic<bool> g_exit_handlers_ran{false};

bool noted(pid_t id) noexcept {
    const ThreadIds *known = g_python_threads.load(std::memory_order_acquire);
    return known && std::binary_search(known->ids, known->ids + known->count, id);
}

// Adds the thread of every state of the calling thread's interpreter to the
// set; returns how many of those states are other threads'. The GIL is held.
size_t note_python_threads() {
    PyThreadState *self = PyThreadState_Get();
    std::vector<pid_t> ids;
    size_t others = 0;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); t;
         t = PyThreadState_Next(t)) {
        if (t != self) ++others;
        if (t->native_thread_id) ids.push_back(static_cast<pid_t>(t->native_thread_id));  // 0: not started yet
    }
    const ThreadIds *before = g_python_threads.load(std::memory_order_acquire);
    if (before) ids.insert(ids.end(), before->ids, before->ids + before->count);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (before && ids.size() == before->count) return others;
    auto *known = static_cast<ThreadIds *>(std::malloc(sizeof(ThreadIds) + ids.size() * sizeof(pid_t)));
    if (!known) throw std::bad_alloc();
    known->count = ids.size();
    std::copy(ids.begin(), ids.end(), known->ids);
    g_python_threads.store(known, std::memory_order_release);  // the one before stays for a reader that has it
    return others;
}

// threading's own exit hooks run on the finalizing thread before it waits
// for the threads left, and a caller clearing the host's exit handlers does
// not clear them.
void at_threading_exit() { note_python_threads(); }

// Threads still running when the interpreter finalizes are abandoned with
// whatever they hold (a parked thread too), and nanobind would report those
// objects as leaked "likely caused by a reference counting issue". The report
// stays on for a process that ends with no such thread, which our own tests
// rely on. Non-daemon threads were joined before the exit handlers run; a
// native library's thread inside PyGILState_Ensure counts too.
void at_host_exit() {
    g_exit_handlers_ran.store(true, std::memory_order_relaxed);
    if (note_python_threads() > 0) nb::set_leak_warnings(false);
}

// Runs on the finalizing thread once the interpreter is gone, before
// nanobind's own check (the C exit hooks run last registered first): when a
// caller cleared the exit handlers, nobody looked at the threads, and no
// report is better than a false one.
void after_finalizing() {
    g_finalizing.store(pthread_self(), std::memory_order_relaxed);
    if (!g_exit_handlers_ran.load(std::memory_order_relaxed)) nb::set_leak_warnings(false);
}

// The host ends only a thread that runs Python, in take_gil, before it
// attaches the thread's state again, and never the finalizing thread: so the
// thread has no state attached, and either has one bound to it (until the
// host finalizes) or was one of the interpreter's at exit. A native library's
// own thread never ran Python, and the finalizing thread (in a static
// destructor, say) is not ended: their terminates are real. Reads only
// static memory and asks the system for the thread's id: no allocation, no
// wait.
bool ended_by_host() noexcept {
    return Py_IsFinalizing() && !PyThreadState_GetUnchecked() &&
           !pthread_equal(pthread_self(), g_finalizing.load(std::memory_order_relaxed)) &&
           (PyGILState_GetThisThreadState() || noted(gettid()));
}

}  // namespace

void park_threads_the_host_ends() {
    if (!lifetime::park_ended_threads(&ended_by_host)) return;
    auto main = as_long_long(call_method(import_module("_thread"), "_get_main_thread_ident"));
    g_finalizing.store(static_cast<pthread_t>(main), std::memory_order_relaxed);
    call_method(import_module("atexit"), "register", nb::cpp_function(&at_host_exit));
    nb::object threading = import_module("threading");
    if (!truth(attr(threading, "_SHUTTING_DOWN")))  // first loaded from an exit handler: those still look
        call_method(threading, "_register_atexit", nb::cpp_function(&at_threading_exit));
    Py_AtExit(&after_finalizing);
}

}  // namespace tv::bind
