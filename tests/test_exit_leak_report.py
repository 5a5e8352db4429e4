"""nanobind reports our objects still alive at exit as "leaked ... likely
caused by a reference counting issue in the binding code". Threads still
running when the interpreter finalizes are abandoned with what they hold
(a thread parked in our frames too), so those objects are expected to stay:
such a process says nothing of a leak, however its threads were started and
however its exit went. So does one whose threads the interpreter ended as it
finalized: no thread runs then, but their frames still hold what they held. With no thread left, the report stays on: it finds
real reference-counting faults in our own tests."""

import subprocess
import sys
import textwrap

import pytest

from afterlife_support import native_threads_library

# `work()` runs engine calls; `start(target)` starts a thread that runs it.
PRELUDE = """
import atexit, os, signal, tempfile, threading, time, _thread
from tarvoline_mcp.brisol.recallbank import LocalRecallbank
store = LocalRecallbank(os.path.join(tempfile.mkdtemp(), "data"), enable_vectors=False)
calls = []
def spin():
    while True:
        store.add_memory("a", f"deploy on day {len(calls)}")
        store.search_memory("a", "deploy", 5, None)
        calls.append(1)
"""

LEFT_RUNNING = {
    "threads started through _thread": """
        for _ in range(3):
            _thread.start_new_thread(spin, ())
    """,
    "daemon threads, exit handlers cleared": """
        for _ in range(3):
            threading.Thread(target=spin, daemon=True).start()
        atexit._clear()
    """,
    # The host's own handler: a shell's background job starts with SIGINT
    # ignored.
    "non-daemon threads, the wait for them interrupted": """
        signal.signal(signal.SIGINT, signal.default_int_handler)
        for _ in range(3):
            threading.Thread(target=spin).start()
        while len(calls) < 3:
            time.sleep(0.01)
        def interrupt():
            time.sleep(0.3)  # the main thread waits for the others by then
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=interrupt, daemon=True).start()
    """,
    "a native library's threads, through PyGILState_Ensure": """
        import ctypes
        native = ctypes.PyDLL(NATIVE_LIBRARY)
        native.start_native_thread.argtypes = [ctypes.py_object]
        for _ in range(3):
            native.start_native_thread(spin)
    """,
}

WAIT_FOR_CALLS = """
while len(calls) < 3:
    time.sleep(0.01)
"""


# Daemon threads the interpreter ends outside any engine call, before it
# clears its dict: each holds the module's globals (with `store`) through its
# frame, and some a store and a FlowNode of their own.
ENDED_WHILE_FINALIZING = {
    "a daemon thread busy in Python": """
        def heartbeat(started):
            n = 0
            started.set()
            while True:
                n += 1
    """,
    "a daemon thread busy in Python, with a store and a FlowNode in its frame": """
        from tarvoline_mcp.brisol_coding.flowsketch import FlowNode
        def heartbeat(started):
            held = (LocalRecallbank(tempfile.mkdtemp(), enable_vectors=False), FlowNode("start", "body", 1))
            n = 0
            started.set()
            while True:
                n += 1
    """,
    # A caller's object in a module that only sys.modules holds waits as it
    # closes in module teardown; the thread wakes meanwhile.
    "a daemon thread that wakes while the interpreter finalizes": """
        import sys, types
        def heartbeat(started):
            held = LocalRecallbank(tempfile.mkdtemp(), enable_vectors=False)
            started.set()
            time.sleep(0.2)
            held.add_memory("a", "woke while the interpreter finalizes")
        class Closes:
            def __del__(self, sleep=time.sleep):
                sleep(0.5)
        closing = sys.modules["closing"] = types.ModuleType("closing")
        closing.resource = Closes()
        del closing
    """,
}

START_HEARTBEAT = """
started = threading.Event()
threading.Thread(target=heartbeat, args=(started,), daemon=True).start()
started.wait()
"""


def run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


def leak_lines(done):
    return [line for line in done.stderr.splitlines() if "leaked" in line or "reference counting" in line]


@pytest.mark.parametrize("threads", LEFT_RUNNING.values(), ids=LEFT_RUNNING.keys())
def test_objects_held_by_threads_left_running_are_no_reported_leak(threads):
    library = native_threads_library()
    code = f"NATIVE_LIBRARY = {str(library)!r}\n" + PRELUDE + textwrap.dedent(threads) + WAIT_FOR_CALLS
    for _ in range(3):
        assert leak_lines(run(code)) == []


@pytest.mark.parametrize("thread", ENDED_WHILE_FINALIZING.values(), ids=ENDED_WHILE_FINALIZING.keys())
def test_objects_held_by_threads_the_interpreter_ended_are_no_reported_leak(thread):
    code = PRELUDE + textwrap.dedent(thread) + START_HEARTBEAT
    for _ in range(3):
        done = run(code)
        assert (done.returncode, leak_lines(done)) == (0, []), done.stderr[-500:]


# Threads that end their own way before the interpreter finalizes hold
# nothing: threading's shutdown joins a non-daemon one before the host's exit
# handlers take the latest look.
NO_THREAD_LEFT = {
    "no other thread": "",
    "a non-daemon thread joined at exit": "threading.Thread(target=time.sleep, args=(0.3,)).start()\n",
}


@pytest.mark.parametrize("threads", NO_THREAD_LEFT.values(), ids=NO_THREAD_LEFT.keys())
def test_an_object_nothing_lets_go_of_is_reported_when_no_thread_is_left(threads):
    extra_reference = "import ctypes\nctypes.pythonapi.Py_IncRef(ctypes.py_object(store))\n"
    report = leak_lines(run(PRELUDE + extra_reference + threads))
    assert report and report[0].startswith("nanobind: leaked")
