"""Under a lazy loader (importlib.util.LazyLoader switched on for every
import, as some applications do), an import returns a module whose code has
not run yet: it runs at the first read of one of its attributes. When the
engine makes that read (of json's JSONDecodeError, of datetime, of another
engine module it starts), the module's code runs in our frames, so the read
goes through the gateway like the import: a daemon thread that the
finalizing interpreter ends there stops, and the process exits as a plain
Python one does (status 0, nothing on stderr). Each case runs in a process
that exits at once and in one that a library keeps in exit after the
interpreter finalized, three times each, as the thread is caught at a
different point each time."""

import subprocess
import sys
import textwrap

import pytest

from afterlife_support import run_lingering

# Every import from here on is lazy; once `slow` is set, a module's code that
# a daemon thread runs sleeps first, and `reached` is set when that module is
# the one named REACHED.
LAZY_IMPORTS = """
import importlib.util, os, sys, tempfile, threading, time
ROOT = tempfile.mkdtemp()
slow, reached = threading.Event(), threading.Event()
REACHED = None

class SlowBody:
    def __init__(self, loader, name):
        self.loader, self.name = loader, name
    def __getattr__(self, name):
        return getattr(self.loader, name)
    def create_module(self, found):
        return self.loader.create_module(found)
    def exec_module(self, module):
        if slow.is_set() and threading.current_thread().daemon:
            if self.name == REACHED:
                reached.set()
            time.sleep(0.05)
        self.loader.exec_module(module)

# A module that puts another object in its place in sys.modules cannot be
# loaded lazily.
EAGER = ("collections.abc",)

class LazyFinder:
    @staticmethod
    def find_spec(name, path, target=None):
        for finder in sys.meta_path:
            if finder is not LazyFinder and hasattr(finder, "find_spec"):
                found = finder.find_spec(name, path, target)
                if found is not None:
                    break
        else:
            return None
        if name not in EAGER and hasattr(found.loader, "exec_module"):
            found.loader = importlib.util.LazyLoader(SlowBody(found.loader, name))
        return found

sys.meta_path.insert(0, LazyFinder)
"""

# A daemon thread calls `work()` for ever, each call taking a module out of
# sys.modules, so that the engine imports it anew and its first read of the
# module runs the module's code; once the thread made a call, that code
# sleeps, and the main thread returns meanwhile.
ENGINE_CALLS = LAZY_IMPORTS + """
{setup}
work()
calls = 0
def spin():
    global calls
    while True:
        work()
        calls += 1
threading.Thread(target=spin, daemon=True).start()
while calls < 1:
    time.sleep(0.01)
slow.set()
time.sleep(0.1)
print("done", flush=True)
"""

WORKLOADS = {
    "a json decode error": """
        from tarvoline_mcp import _core
        def work():
            sys.modules.pop("json", None)
            try:
                _core.loads("[1,")
            except ValueError:
                pass
    """,
    "a time range parsed": """
        from tarvoline_mcp.brisol.blendfinder import Blendfinder
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
        retriever = Blendfinder(embedbank=LocalEmbedbank(root_path=os.path.join(ROOT, "vectors")))
        memories = [{"id": f"m{i}", "content": f"we met Alice yesterday about build {i}"} for i in range(20)]
        def work():
            sys.modules.pop("datetime", None)
            retriever.retrieve("a", "what did Alice say yesterday", memories)
    """,
}

# A daemon thread asks a code folder view for its history, whose first read
# of the object store module starts that engine module; the main thread
# returns `delay` seconds after the thread began to run that module's code,
# which sleeps 0.05 s first. The process's first engine modules are started
# by the main thread: the binding library's own start-up there is not ours to
# guard.
MODULE_STARTING = LAZY_IMPORTS + """
REACHED = "tarvoline_mcp.brisol.object_store"
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore
from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas
atlas = Sourceatlas(CodingContextStore(root_path=os.path.join(ROOT, "cache")))
slow.set()
threading.Thread(target=lambda: atlas.dag, daemon=True).start()
if reached.wait(60):
    time.sleep({delay})
    print("done", flush=True)
"""


def run_at_once(code):
    """`code` in a python process that exits once it returns."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)


PROCESSES = [pytest.param(run_at_once, id="exiting at once"), pytest.param(run_lingering, id="lingering in exit")]


@pytest.mark.parametrize("run", PROCESSES)
@pytest.mark.parametrize("setup", WORKLOADS.values(), ids=WORKLOADS.keys())
def test_a_daemon_thread_ended_in_a_lazy_modules_code_run_by_an_engine_call_stops_there(setup, run):
    code = ENGINE_CALLS.format(setup=textwrap.dedent(setup))
    for _ in range(3):
        done = run(code)
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "done\n")


@pytest.mark.parametrize("run", PROCESSES)
def test_a_daemon_thread_ended_in_an_engine_module_started_by_an_engine_call_stops_there(run):
    for delay in (0.03, 0.035, 0.04):
        done = run(MODULE_STARTING.format(delay=delay))
        assert (done.returncode, done.stderr, done.stdout) == (0, "", "done\n"), delay
