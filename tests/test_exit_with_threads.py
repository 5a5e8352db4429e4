"""A process whose main thread returns while daemon threads are inside engine
calls ends as a plain Python process does: status 0, nothing on stderr. Each
case runs in a process of its own."""

import subprocess
import sys

import pytest
from engine_threads_support import WORKLOADS, program


@pytest.mark.parametrize("workload", WORKLOADS.values(), ids=WORKLOADS.keys())
def test_main_returns_while_daemon_threads_are_in_engine_calls(workload):
    code = program(workload, 'print("done", flush=True)\n')
    for _ in range(3):  # the threads are caught at a different point each time
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout == "done\n"


# A daemon thread waits in a store write, without the GIL, for the root's
# lock, which another open file of the lock file holds. C exit handlers run
# once the interpreter has finalized: the first closes that file, so the
# write goes on and then asks for the GIL; the second keeps the process
# alive meanwhile.
ASKS_AFTER_FINALIZING = """
import ctypes, fcntl, os, tempfile, threading, time
from tarvoline_mcp.brisol.recallbank import LocalRecallbank
root = os.path.join(tempfile.mkdtemp(), "data")
store = LocalRecallbank(root, enable_vectors=False)
store.add_memory("a", "made before the thread starts")
holder = os.open(os.path.join(root, ".store.lock"), os.O_RDWR)
fcntl.flock(holder, fcntl.LOCK_EX)
libc = ctypes.CDLL(None)
at_exit = getattr(libc, "__cxa_atexit")
at_exit.argtypes = [ctypes.c_void_p] * 3
at_exit(ctypes.cast(libc.sleep, ctypes.c_void_p), 1, None)
at_exit(ctypes.cast(libc.close, ctypes.c_void_p), holder, None)
entered = threading.Event()
def write():
    entered.set()
    store.add_memory("a", "written once the interpreter has finalized")
threading.Thread(target=write, daemon=True).start()
entered.wait()
time.sleep(0.2)  # into the wait for the lock
print(root, flush=True)
"""


def test_a_daemon_thread_that_asks_for_the_gil_after_the_interpreter_finalized_stops_there():
    done = subprocess.run([sys.executable, "-c", ASKS_AFTER_FINALIZING], capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    with open(f"{done.stdout.strip()}/agents/a/memories.json") as f:
        assert "written once the interpreter has finalized" in f.read()
