#include "bind/edge/ended_threads.hpp"

#include <nanobind/nanobind.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

#include "bind/edge/finalizing_thread.hpp"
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

// The threads of the latest look at exit, for the leak report. The host's
// exit handlers look after threading's shutdown has joined the threads it
// waits for, so a thread that ended its own way before then is not in it.
// Read and written with the GIL held.
std::vector<pid_t> &g_latest_look = lifetime::immortal<std::vector<pid_t>>();

constexpr const char *kLeakReportMark = "tarvoline_mcp.leak_report";

bool noted(pid_t id) noexcept {
    const ThreadIds *known = g_python_threads.load(std::memory_order_acquire);
    return known && std::binary_search(known->ids, known->ids + known->count, id);
}

// Adds the thread of every state of the calling thread's interpreter to the
// set, and makes them the latest look. Runs in threading's own exit hooks
// (before the host's exit handlers and before threading waits for the
// threads left; a caller clearing the exit handlers does not clear them), in
// the host's exit handlers for a last look, and at once when the engine is
// first loaded while those run. The GIL is held.
void note_python_threads() {
    PyThreadState *self = PyThreadState_Get();
    std::vector<pid_t> ids;
    for (PyThreadState *t = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(self)); t;
         t = PyThreadState_Next(t)) {
        if (t->native_thread_id) ids.push_back(static_cast<pid_t>(t->native_thread_id));  // 0: not started yet
    }
    g_latest_look = ids;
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

// Runs on the finalizing thread when the interpreter clears its dict, after
// every exit handler and module teardown and before nanobind's leak check
// (a C exit hook). Threads the interpreter knew at exit were ended with
// whatever their frames hold (one busy in Python when it finalized, one that
// woke meanwhile) or still run (a parked one, one asleep), and threads still
// running now were abandoned, however they were started and whenever they
// first ran Python (an exit handler may start one after every look); so
// nanobind would report what they hold as leaked "likely caused by a
// reference counting issue", and the report is turned off. With no other
// thread at exit and none now, it stays on and finds real reference-counting
// faults in our own tests.
void at_interpreter_clear(PyObject *) {
    if (!Py_IsFinalizing()) return;  // taken out of the dict by hand: not finalization
    const pid_t self = gettid();
    const bool others_at_exit = std::ranges::any_of(g_latest_look, [self](pid_t id) { return id != self; });
    if (others_at_exit || lifetime::other_threads_running()) nb::set_leak_warnings(false);
}

// The host ends only a thread that runs Python, in take_gil, before it
// attaches the thread's state again, and never the finalizing thread, by an
// unwind that carries no C++ exception (the engine library sends a thrown
// one on before asking here). So the thread has no state attached, and
// either has one bound to it (until the host finalizes), or was one of the
// interpreter's at exit, or the unwinder is what met our noexcept frame: a
// thread that first ran Python after the interpreter's threads were last
// noted (one an exit handler that runs after ours started) is known by that.
// A native library's own thread that never ran Python, the finalizing thread
// (in module teardown or a static destructor, say) and a thread inside
// exit() (a host's main thread that exits once another thread finalized)
// call std::terminate themselves: their terminates are real, and a parked
// thread inside exit() would keep the process from ever ending. Reads only
// static memory, asks the system for the thread's id and walks the stack
// through the unwinder's tables: no allocation, no wait.
bool ended_by_host() noexcept {
    if (!Py_IsFinalizing() || PyThreadState_GetUnchecked() || on_finalizing_thread()) return false;
    const bool runs_python =
        PyGILState_GetThisThreadState() || noted(gettid()) || lifetime::unwinding_without_exception();
    return runs_python && !lifetime::inside_exit();
}

}  // namespace

void park_threads_the_host_ends() {
    if (!finalizing_note_readable())
        throw nb::import_error("tarvoline_mcp was built against another release of this Python: rebuild it");
    if (!lifetime::park_ended_threads(&ended_by_host)) return;
    nb::object mark = nb::steal(PyCapsule_New(&g_latest_look, kLeakReportMark, &at_interpreter_clear));
    if (!mark.is_valid()) throw nb::python_error();
    dict_set(PyInterpreterState_GetDict(PyInterpreterState_Get()), kLeakReportMark, mark);
    call_method(import_module("atexit"), "register", nb::cpp_function(&note_python_threads));
    nb::object threading = import_module("threading");
    if (truth(attr(threading, "_SHUTTING_DOWN"))) {
        // First loaded from an exit handler: threading's hooks have run, and a
        // handler registered now never runs. The threads are noted now.
        note_python_threads();
        return;
    }
    call_method(threading, "_register_atexit", nb::cpp_function(&note_python_threads));
}

}  // namespace tv::bind
