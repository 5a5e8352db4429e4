"""The engine's imports are steps into caller code: the host's import runs a
replaced builtins.__import__ (an import tracer, a lazy-import tool). Daemon
threads that the finalizing interpreter ends inside such an import, made by an
engine call or by an engine module while it starts, stop there, and the
process exits as a plain Python one does: status 0, nothing on stderr (no
crash, no leak report for what the stopped threads hold). Each case runs in a
process of its own, three times, as the threads are caught at a different
point each time."""

import subprocess
import sys
import textwrap

import pytest

# Daemon threads call `work()` for ever; once each made a call, every import a
# daemon thread asks for sleeps, and the main thread returns meanwhile.
PROGRAM = """
import builtins, os, tempfile, threading, time
ROOT = tempfile.mkdtemp()
{setup}
host_import = builtins.__import__
slow = threading.Event()
def traced_import(*args, **kwargs):
    if slow.is_set() and threading.current_thread().daemon:
        time.sleep(0.05)
    return host_import(*args, **kwargs)
builtins.__import__ = traced_import
calls = [0] * 4
def spin(k):
    while True:
        work()
        calls[k] += 1
for k in range(len(calls)):
    threading.Thread(target=spin, args=(k,), daemon=True).start()
while min(calls) < 1:
    time.sleep(0.01)
slow.set()
time.sleep(0.1)
print("done", flush=True)
"""

WORKLOADS = {
    "a memory store made": """
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank
        def work():
            LocalRecallbank(os.path.join(ROOT, "data"), enable_vectors=False)
    """,
    "a hybrid retrieval": """
        from tarvoline_mcp.brisol.blendfinder import Blendfinder
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
        retriever = Blendfinder(embedbank=LocalEmbedbank(root_path=os.path.join(ROOT, "vectors")))
        memories = [{"id": f"m{i}", "content": f"we met Alice yesterday about build {i}"} for i in range(20)]
        def work():
            retriever.retrieve("a", "what did Alice say yesterday", memories)
    """,
}


@pytest.mark.parametrize("setup", WORKLOADS.values(), ids=WORKLOADS.keys())
def test_daemon_threads_ended_inside_an_engine_import_stop_there(setup):
    code = PROGRAM.format(setup=textwrap.dedent(setup))
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "done\n")


# A daemon thread imports an engine module whose start imports others, each
# import slowed down; the main thread returns after `delay`, so the thread is
# caught at another point of the module's start in each case. Another engine
# module is loaded first: the binding library's own start-up in the process's
# first one is not ours to guard.
MODULE_STARTING = """
import builtins, sys, threading, time
import tarvoline_mcp.brisol.embedding
host_import = builtins.__import__
def traced_import(*args, **kwargs):
    if threading.current_thread().daemon:
        time.sleep(0.05)
    return host_import(*args, **kwargs)
builtins.__import__ = traced_import
threading.Thread(target=lambda: __import__("tarvoline_mcp.brisol.recallsteward"), daemon=True).start()
time.sleep(float(sys.argv[1]))
"""


def test_a_daemon_thread_ended_while_an_engine_module_starts_stops_there():
    for delay in (0.08, 0.17, 0.23, 0.31, 0.44, 0.6):
        done = subprocess.run([sys.executable, "-c", MODULE_STARTING, str(delay)], capture_output=True, text=True,
                              timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), delay
