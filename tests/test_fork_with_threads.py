"""A process forks while its threads are inside engine calls: the child uses the
same objects and ends at once, whatever those threads held at the fork. Each
case runs in a process of its own, which forks many times."""

import os
import subprocess
import sys
import textwrap

import pytest
from engine_threads_support import WORKLOADS, program

FORK_COUNT = 20

# Prints how many children did not end within the time allowed.
FORKS = f"""
hung = 0
for i in range({FORK_COUNT}):
    time.sleep(0.005 * (i % 4))
    pid = os.fork()
    if pid == 0:
        try:
            work(10_000 + i)
        finally:
            os._exit(0)
    deadline = time.monotonic() + 20
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        hung += 1
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    else:
        assert os.waitstatus_to_exitcode(done[1]) == 0, done
print("hung", hung, flush=True)
os._exit(0)
"""


# The AddressSanitizer runtime of our toolchain (`make sanitize`) takes no lock
# of its own around fork(): a child whose parent had a thread inside that
# runtime's allocator (its size class's mutex) waits for that mutex for ever,
# whatever our code does. There the threads wait between engine calls while
# the process forks; the engine's own locks held at a fork are the C++ tests'
# part (tests/cpp/test_lifetime.cpp, also under the sanitizers).
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
BETWEEN_CALLS = """
gate = threading.Condition()
working, forking = 0, False
engine_work = work
def work(n):
    global working
    with gate:
        gate.wait_for(lambda: not forking)
        working += 1
    try:
        engine_work(n)
    finally:
        with gate:
            working -= 1
            gate.notify_all()
def stop_threads():
    global forking
    with gate:
        forking = True
        gate.wait_for(lambda: working == 0)
def go_on():
    global forking
    with gate:
        forking = False
        gate.notify_all()
def in_child():
    global work
    work = engine_work
os.register_at_fork(before=stop_threads, after_in_parent=go_on, after_in_child=in_child)
"""


@pytest.mark.parametrize("workload", WORKLOADS.values(), ids=WORKLOADS.keys())
def test_children_forked_while_threads_are_in_engine_calls_use_the_same_objects(workload):
    if UNDER_ASAN:  # from the threads' first call on
        workload = textwrap.dedent(workload) + BETWEEN_CALLS
    done = subprocess.run([sys.executable, "-c", program(workload, FORKS)], capture_output=True, text=True,
                          timeout=600)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "hung 0\n")
