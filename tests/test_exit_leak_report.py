"""nanobind reports our objects still alive at exit as "leaked ... likely
caused by a reference counting issue in the binding code". Threads still
running when the interpreter finalizes are abandoned with what they hold
(a thread parked in our frames too), so those objects are expected to stay:
such a process says nothing of a leak, however its threads were started and
however its exit went. With no thread left, the report stays on: it finds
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


def leak_lines(code):
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    return [line for line in done.stderr.splitlines() if "leaked" in line or "reference counting" in line]


@pytest.mark.parametrize("threads", LEFT_RUNNING.values(), ids=LEFT_RUNNING.keys())
def test_objects_held_by_threads_left_running_are_no_reported_leak(threads):
    library = native_threads_library()
    code = f"NATIVE_LIBRARY = {str(library)!r}\n" + PRELUDE + textwrap.dedent(threads) + WAIT_FOR_CALLS
    for _ in range(3):
        assert leak_lines(code) == []


def test_an_object_nothing_lets_go_of_is_reported_when_no_thread_is_left():
    extra_reference = "import ctypes\nctypes.pythonapi.Py_IncRef(ctypes.py_object(store))\n"
    report = leak_lines(PRELUDE + extra_reference)
    assert report and report[0].startswith("nanobind: leaked")
