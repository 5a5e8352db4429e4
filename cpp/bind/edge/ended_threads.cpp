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

// The thread that finalizes, once finalization itself has said which: it
// runs threading's own exit hooks, and it clears the interpreter's dict.
// Nothing is guessed before that (a host may finalize on any thread), and
// exit handlers say nothing: any thread may run them.
std::atomic<pthread_t> g_finalizing;
std::atomic<bool> g_finalizing_known{false};

constexpr const char *kFinalizingMark = "tarvoline_mcp.finalizing_thread";

bool noted(pid_t id) noexcept {
    const ThreadIds *known = g_python_threads.load(std::memory_order_acquire);
    return known && std::binary_search(known->ids, known->ids + known->count, id);
}

bool finalizes(pthread_t thread) noexcept {
    return g_finalizing_known.load(std::memory_order_acquire) &&
           pthread_equal(thread, g_finalizing.load(std::memory_order_relaxed));
}

void learn_finalizing_thread() {
    g_finalizing.store(pthread_self(), std::memory_order_relaxed);
    g_finalizing_known.store(true, std::memory_order_release);
}

// Adds the thread of every state of the calling thread's interpreter to the
// set. The GIL is held.
void note_python_threads() {
    PyThreadState *self = PyThreadState_Get();
    std::vector<pid_t> ids;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); t;
         t = PyThreadState_Next(t)) {
        if (t->native_thread_id) ids.push_back(static_cast<pid_t>(t->native_thread_id));  // 0: not started yet
    }
    const ThreadIds *before = g_python_threads.load(std::memory_order_acquire);
    if (before) ids.insert(ids.end(), before->ids, before->ids + before->count);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (before && ids.size() == before->count) return;
    auto *known = static_cast<ThreadIds *>(std::malloc(sizeof(ThreadIds) + ids.size() * sizeof(pid_t)));
    if (!known) throw std::bad_alloc();
    known->count = ids.size();
    std::copy(ids.begin(), ids.end(), known->ids);
    g_python_threads.store(known, std::memory_order_release);  // the one before stays for a reader that has it
}

// threading's own exit hooks run on the finalizing thread, before the host's
// exit handlers and before it waits for the threads left; a caller clearing
// the exit handlers does not clear them.
void at_threading_exit() {
    learn_finalizing_thread();
    note_python_threads();
}

// The host's exit handlers: a last look at the interpreter's threads for
// those that a caller's handler did not clear.
void at_host_exit() { note_python_threads(); }

// Runs on the finalizing thread when the interpreter clears its dict, after
// every exit handler and module teardown and before nanobind's leak check
// (a C exit hook): the thread that finalizes says so here even where
// threading's hooks could not be registered.
// Threads still running now were abandoned with whatever they hold (a parked
// thread too), and nanobind would report those objects as leaked "likely
// caused by a reference counting issue". So the report is turned off when
// any other thread of the process still runs, however it was started and
// whenever it first ran Python (an exit handler may start one after every
// look at the interpreter's threads); with none, it stays on and finds real
// reference-counting faults in our own tests.
void at_interpreter_clear(PyObject *) {
    if (!Py_IsFinalizing()) return;  // taken out of the dict by hand: not finalization
    learn_finalizing_thread();
    if (lifetime::other_threads_running()) nb::set_leak_warnings(false);
}

// The host ends only a thread that runs Python, in take_gil, before it
// attaches the thread's state again, and never the finalizing thread, by an
// unwind that carries no C++ exception (the engine library sends a thrown
// one on before asking here). So the thread has no state attached, and
// either has one bound to it (until the host finalizes), or was one of the
// interpreter's at exit, or the unwinder is what met our noexcept frame: a
// thread that first ran Python after the interpreter's threads were last
// noted (one an exit handler that runs after ours started) is known by that.
// A native library's own thread that never ran Python, and the finalizing
// thread (in a static destructor, say), call std::terminate themselves:
// their terminates are real. Reads only static memory, asks the system for
// the thread's id and walks the stack through the unwinder's tables: no
// allocation, no wait.
bool ended_by_host() noexcept {
    if (!Py_IsFinalizing() || PyThreadState_GetUnchecked() || finalizes(pthread_self())) return false;
    return PyGILState_GetThisThreadState() || noted(gettid()) || lifetime::unwinding_without_exception();
}

}  // namespace

void park_threads_the_host_ends() {
    if (!lifetime::park_ended_threads(&ended_by_host)) return;
    nb::object mark = nb::steal(PyCapsule_New(&g_finalizing, kFinalizingMark, &at_interpreter_clear));
    if (!mark.is_valid()) throw nb::python_error();
    dict_set(PyInterpreterState_GetDict(PyInterpreterState_Get()), kFinalizingMark, mark);
    call_method(import_module("atexit"), "register", nb::cpp_function(&at_host_exit));
    nb::object threading = import_module("threading");
    if (truth(attr(threading, "_SHUTTING_DOWN"))) {
        // First loaded from an exit handler: threading's hooks have run, and a
        // handler registered now never runs. The threads are noted now.
        note_python_threads();
        return;
    }
    call_method(threading, "_register_atexit", nb::cpp_function(&at_threading_exit));
}

}  // namespace tv::bind
