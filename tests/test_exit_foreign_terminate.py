"""Our modules park a thread the finalizing interpreter ends inside our frames;
every other library's real faults in the process stay what they were. A
native library of the test's own, loaded beside an engine module, hits
std::terminate once the interpreter finalizes: on a thread of its own that
never ran Python (joined from a static destructor, as a pool shut down at exit
is, or detached), or in a static destructor on the main thread after the
host's exit handlers were cleared. Each process must abort, as it does without
our modules, never hang or exit 0."""

import signal
import subprocess
import sys
import textwrap

import pytest

LIBRARY = r"""
#include <unistd.h>

#include <chrono>
#include <exception>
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

extern "C" void joined_worker() { pool.worker = std::thread(terminate_once_finalizing); }
extern "C" void detached_worker() {
    lingers.on = true;
    std::thread(terminate_once_finalizing).detach();
}
extern "C" void main_thread_static() { terminates.on = true; }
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
