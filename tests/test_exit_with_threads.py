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
