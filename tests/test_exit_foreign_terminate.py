"""Our modules park a thread the finalizing interpreter ends inside our frames;
every other library's real faults in the process stay what they were. A
native library of the test's own, loaded beside an engine module, hits
std::terminate once the interpreter finalizes: on a thread of its own that
never ran Python (joined from a static destructor, as a pool shut down at exit
is, or detached), or in a static destructor on the main thread after the
host's exit handlers were cleared, or in module teardown on the thread that
finalizes. Each process must abort, as it does without our modules, never
hang or exit 0. So does a C++ exception thrown out of a
noexcept function, on any thread at any time: the host ends a thread by an
unwind that carries no exception. And the thread that finalizes is known
from the interpreter's own note, also when a host finalizes on a thread other
than the main one, when threading's exit hooks were cut short or the engine
was first imported after they ran; so is a thread inside exit()."""

import functools
import signal
import subprocess
import sys
import textwrap

import pytest

from afterlife_support import main_exiting_host, run_embedded, run_lingering, thread_finalizing_host

LIBRARY = r"""
#include <unistd.h>

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

extern "C" int Py_IsFinalizing(void);

namespace {

void terminate_once_finalizing() {
    while (!Py_IsFinalizing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::terminate();
}

// Statics, destroyed at exit in the reverse order of their making.
struct Pool {
    std::thread worker;
    ~Pool() {
        if (worker.joinable()) worker.join();
    }
} pool;
struct Lingers {  // keeps the process alive while a detached thread ends
    bool on = false;
    ~Lingers() {
        if (on) ::sleep(3);
    }
} lingers;
struct TerminatesAtExit {
    bool on = false;
    ~TerminatesAtExit() {
        if (on) std::terminate();
    }
} terminates;

}  // namespace

// A C++ exception thrown out of a noexcept function: a library's real fault.
[[gnu::noinline]] void fail() { throw std::runtime_error("a library's fault"); }
void fail_in_noexcept() noexcept { fail(); }

// Blocks its caller (a ctypes call lets go of the GIL) until the interpreter
// has finalized, then throws out of a noexcept function.
extern "C" void throw_once_finalized() {
    while (!Py_IsFinalizing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    fail_in_noexcept();
}

// A C exit hook of another library's, made after the engine's modules: the
// host runs it first, on the thread that finalizes.
extern "C" int Py_AtExit(void (*)(void));
extern "C" void throw_in_exit_hook() { Py_AtExit(fail_in_noexcept); }
// Takes every free C exit hook slot, as other libraries may have.
extern "C" void take_every_exit_hook() {
    while (Py_AtExit([] {}) == 0) {
    }
}

extern "C" void joined_worker() { pool.worker = std::thread(terminate_once_finalizing); }
extern "C" void detached_worker() {
    lingers.on = true;
    std::thread(terminate_once_finalizing).detach();
}
extern "C" void main_thread_static() { terminates.on = true; }
// A native library's own fault, on its caller's thread.
extern "C" void terminate_now() { std::terminate(); }
"""


@pytest.fixture(scope="module")
def faulty_library(tmp_path_factory):
    folder = tmp_path_factory.mktemp("faulty")
    source = folder / "faulty.cpp"
    source.write_text(LIBRARY)
    library = folder / "libfaulty.so"
    subprocess.run(["g++", "-std=c++17", "-O1", "-shared", "-fPIC", "-pthread", str(source), "-o", str(library)],
                   check=True)
    return library


CASES = {
    "own thread joined at exit": ("joined_worker", ""),
    "own thread detached": ("detached_worker", ""),
    "main thread static destructor, exit handlers cleared": ("main_thread_static", "atexit._clear()"),
    # Any thread may run the exit handlers: the main thread still finalizes.
    "main thread static destructor, exit handlers run by a daemon thread": (
        "main_thread_static", "early = threading.Thread(target=atexit._run_exitfuncs, daemon=True); "
                              "early.start(); early.join()"),
}


@pytest.mark.parametrize("start, then", CASES.values(), ids=CASES.keys())
def test_another_librarys_terminate_at_exit_aborts(faulty_library, start, then):
    code = textwrap.dedent(f"""
        import atexit, ctypes, threading
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank
        ctypes.CDLL({str(faulty_library)!r}).{start}()
        {then}
    """)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
        assert done.returncode == -signal.SIGABRT, done.stderr


# A daemon thread the interpreter knew at exit calls into the library, which
# throws out of a noexcept function once the interpreter has finalized, in a
# process kept alive after that; with or without an engine call first.
THROWING_THREAD = """
import ctypes, os, tempfile, threading, time
from tarvoline_mcp.brisol.recallbank import LocalRecallbank
library = ctypes.CDLL(LIBRARY)
def run():
    if ENGINE_CALL_FIRST:
        LocalRecallbank(os.path.join(tempfile.mkdtemp(), "data"), enable_vectors=False).add_memory("a", "x")
    library.throw_once_finalized()
threading.Thread(target=run, daemon=True).start()
time.sleep(0.2)
"""

# A host that finalizes on a thread other than the main one: another
# library's C exit hook throws out of a noexcept function there, or, with
# every C exit hook slot taken before the engine loads, a static destructor
# terminates on that thread once it calls exit() (or on the main thread,
# which exits once the other has finalized).
ON_FINALIZING_THREAD = {
    "a C exit hook throws": "import ctypes\nfrom tarvoline_mcp.brisol.recallbank import LocalRecallbank\n"
                            "ctypes.CDLL(LIBRARY).throw_in_exit_hook()\n",
    "no C exit hook slot left, a static destructor terminates": (
        "import ctypes\nlibrary = ctypes.CDLL(LIBRARY)\nlibrary.take_every_exit_hook()\n"
        "from tarvoline_mcp.brisol.recallbank import LocalRecallbank\nlibrary.main_thread_static()\n"),
}
EXITING_MAIN_THREAD = ("import ctypes\nfrom tarvoline_mcp.brisol.recallbank import LocalRecallbank\n"
                       "ctypes.CDLL(LIBRARY).main_thread_static()\n")

# A native library's object whose __del__ calls into the library (a ctypes
# call lets go of the GIL), which terminates: it runs in module teardown, on
# the thread that finalizes, once threading's exit hooks did not run the
# engine's.
NATIVE_OBJECT = """
import atexit, ctypes, os, signal, threading, time
library = ctypes.CDLL(LIBRARY)
class Native:
    def __del__(self, library=library):
        library.terminate_now()
native = Native()
"""
IN_MODULE_TEARDOWN = {
    # threading's shutdown runs its hooks last registered first: the pool's
    # join, interrupted, leaves it before the engine's.
    "Ctrl-C while threading's shutdown joins a pool's worker": """
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank
        import concurrent.futures
        signal.signal(signal.SIGINT, signal.default_int_handler)
        concurrent.futures.ThreadPoolExecutor(1).submit(time.sleep, 2)
        def interrupt():
            time.sleep(0.3)  # the main thread joins the worker by then
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
    """,
    "the engine first imported in an exit handler": """
        def first_import():
            from tarvoline_mcp.brisol.recallbank import LocalRecallbank
        atexit.register(first_import)
    """,
}


def run_python(code, timeout):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)


def exit_cases():
    return ([(f"a daemon thread throws out of noexcept once finalized, {first}", run_lingering,
              THROWING_THREAD.replace("ENGINE_CALL_FIRST", str(first == "after an engine call")))
             for first in ("never in the engine", "after an engine call")] +
            [(f"finalized on another thread, {name}", functools.partial(run_embedded, host=thread_finalizing_host),
              code) for name, code in ON_FINALIZING_THREAD.items()] +
            [("finalized on another thread, the main thread exits into a terminating static destructor",
              functools.partial(run_embedded, host=main_exiting_host), EXITING_MAIN_THREAD)] +
            [(f"terminate in module teardown, {name}", run_python, NATIVE_OBJECT + textwrap.dedent(code))
             for name, code in IN_MODULE_TEARDOWN.items()])


@pytest.mark.parametrize("name, run, code", exit_cases(), ids=[case[0] for case in exit_cases()])
def test_a_thrown_exception_or_a_terminate_on_the_finalizing_thread_aborts(faulty_library, name, run, code):
    for _ in range(3):
        try:
            done = run(f"LIBRARY = {str(faulty_library)!r}\n" + code, timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("hung instead of aborting")
        assert done.returncode == -signal.SIGABRT, done.stderr[-500:]
