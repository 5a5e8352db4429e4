"""Threads the host ends after the interpreter has finalized park too. A
library's static destructor that waits, or an embedding host that goes on
after `Py_FinalizeEx`, keeps the process alive; a daemon thread asleep in a
caller's code that one of our frames runs wakes then and is ended there,
when the host has forgotten every thread it had. Each process must end as a
plain Python one does: status 0, nothing on stderr, however the thread
reached our frames (nanobind's own entry to a setter or a destructor of our
class, a gateway call, native work, or a native library's own thread that
runs Python), and also when the threads first run Python in an exit handler
that runs after the engine's own, or the engine is first imported in one."""

import concurrent.futures
import os
import textwrap

import pytest

from afterlife_support import native_threads_library, run_embedded, run_lingering

# Each workload defines `work()`, which lets a caller's object go (or calls a
# caller's code) that sleeps past the interpreter's end once SLOW is set.
PROGRAM = """
import os, sys, tempfile, threading, time
SLOW = threading.Event()
def slow():
    if SLOW.is_set() and threading.current_thread() is not threading.main_thread():
        time.sleep(0.5)
{workload}
calls = [0] * 4
def spin(k):
    while True:
        work()
        calls[k] += 1
{start}
while min(calls) < 1:
    time.sleep(0.01)
SLOW.set()
time.sleep(0.1)
print("done", flush=True)
"""

WORKLOADS = {
    "a setter lets go of a caller's str": """
        from tarvoline_mcp.brisol_coding.flowsketch import FlowNode
        class Text(str):
            def __del__(self):
                slow()
        node = FlowNode("start", "body", 1)
        def work():
            node.content = Text("x")
    """,
    "a destructor lets go of a caller's list": """
        from tarvoline_mcp.brisol_coding.flowsketch import FlowNode
        class Children(list):
            def __del__(self):
                slow()
        def work():
            node = FlowNode("start", "body", 1)
            node.children = Children()
    """,
    "a call runs a caller's client": """
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
        class Client:
            def embed(self, text):
                slow()
                return [1.0, 0.0, 0.0]
        bank = LocalEmbedbank(root_path=tempfile.mkdtemp(), embedding_client=Client())
        def work():
            bank.add_vector("a", "h", "def handler(): pass")
    """,
}

# Daemon threads of threading, or a native library's own threads that run
# Python through PyGILState_Ensure. Any thread may run the host's exit
# handlers: that makes it no finalizing thread.
STARTS = {
    "daemon threads": """
        for k in range(len(calls)):
            threading.Thread(target=spin, args=(k,), daemon=True).start()
    """,
    "daemon threads, one runs the exit handlers first": """
        import atexit
        def exit_handlers_then_spin(k):
            atexit._run_exitfuncs()
            spin(k)
        for k in range(len(calls)):
            threading.Thread(target=spin if k else exit_handlers_then_spin, args=(k,), daemon=True).start()
    """,
    "a native library's threads": """
        import ctypes
        native = ctypes.PyDLL(NATIVE_LIBRARY)
        native.start_native_thread.argtypes = [ctypes.py_object]
        for k in range(len(calls)):
            native.start_native_thread(lambda k=k: spin(k))
    """,
}


# The same, all from inside an exit handler registered before the engine is
# first imported: the host runs the handlers last registered first, so this
# one runs after the engine's own, and its threads first run Python once the
# engine has looked at the interpreter's threads. Or the engine is first
# imported inside that handler, when no handler registered then runs.
IN_EXIT_HANDLER = """
import atexit, os, sys, tempfile, threading, time
SLOW = threading.Event()
def slow():
    if SLOW.is_set() and threading.current_thread() is not threading.main_thread():
        time.sleep(0.5)
calls = [0] * 4
def spin(k):
    while True:
        work()
        calls[k] += 1
def in_exit_handler():
    {import_late}
    exec(START, globals())
    while min(calls) < 1:
        time.sleep(0.01)
    SLOW.set()
    time.sleep(0.1)
    print("done", flush=True)
atexit.register(in_exit_handler)
{import_early}
"""
IMPORTS = {
    "threads started in an exit handler": ("", "exec(WORKLOAD, globals())"),
    "engine first imported in an exit handler": ("exec(WORKLOAD, globals())", ""),
}
EXIT_HANDLER_STARTS = ("daemon threads", "a native library's threads")

HOSTS = {"python kept in exit": run_lingering, "embedding host": run_embedded}
RUNS = 3


def cases():
    return ([(w, s, h) for w in WORKLOADS for s in STARTS for h in HOSTS] +
            [(w, f"{s}, {i}", h) for w in WORKLOADS for s in EXIT_HANDLER_STARTS for i in IMPORTS for h in HOSTS])


def program(workload, start):
    if start in STARTS:
        return PROGRAM.format(workload=textwrap.dedent(WORKLOADS[workload]), start=textwrap.dedent(STARTS[start]))
    start, imports = start.split(", ", 1)
    late, early = IMPORTS[imports]
    return (f"WORKLOAD = {textwrap.dedent(WORKLOADS[workload])!r}\nSTART = {textwrap.dedent(STARTS[start])!r}\n" +
            IN_EXIT_HANDLER.format(import_late=late, import_early=early))


@pytest.fixture(scope="module")
def outcomes():
    """{(workload, start, host): [CompletedProcess] * RUNS}, all run at once."""
    library = native_threads_library()

    def run(case):
        workload, start, host = case
        code = f"NATIVE_LIBRARY = {str(library)!r}\n" + program(workload, start)
        return [HOSTS[host](code) for _ in range(RUNS)]

    with concurrent.futures.ThreadPoolExecutor(max(2, min(8, os.cpu_count() or 2))) as pool:
        return dict(zip(cases(), pool.map(run, cases())))


@pytest.mark.parametrize("case", cases(), ids=" / ".join)
def test_threads_ended_after_the_interpreter_park(outcomes, case):
    ended = [(done.returncode, done.stdout, done.stderr[-300:]) for done in outcomes[case]]
    assert ended == [(0, "done\n", "")] * RUNS
