"""A process forks while its threads are inside engine calls: the child uses the
same objects and ends at once, whatever those threads held at the fork. Each
case runs in a process of its own, which forks many times."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, tempfile, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
ROOT = tempfile.mkdtemp()
os.chdir(ROOT)
"""

# `work(n)` is called in a loop by threads of the parent and once by each child.
WORKLOADS = {
    "object store": """
        from tarvoline_mcp.brisol.object_store import MemoryDAG
        dag = MemoryDAG(os.path.join(ROOT, ".brisol"))
        def work(n):
            dag.add(content=f"entry {n}", memory_type="note", importance=0.5, metadata={"entry_id": f"e{n}"})
            dag.commit(f"commit {n}")
            dag.log(3)
    """,
    "code store": """
        from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore
        store = CodingContextStore(os.path.join(ROOT, "cache"))
        def work(n):
            store._save_agent_data("a", "file_contexts", [{"file_path": f"f{i}.py"} for i in range(50)])
            store.get_file_imports("a", "f1.py")
    """,
    "memory store": """
        from tarvoline_mcp.brisol.recallbank import LocalRecallbank
        store = LocalRecallbank(os.path.join(ROOT, "data"), enable_vectors=False)
        def work(n):
            store.add_memory("a", f"we deploy the staging server on day {n}")
            store.search_memory("a", "deploy staging", 5, None)
    """,
    "memory vectors": """
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
        bank = LocalEmbedbank(root_path=os.path.join(ROOT, "vectors"))
        def work(n):
            bank.add_vector("a", f"m{n % 20}", f"memory text {n}")
            bank.semantic_search("a", "memory text", [{"id": f"m{i}", "content": "x"} for i in range(20)])
    """,
    "code vectors": """
        from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
        bank = Sourceembedbank(root_path=os.path.join(ROOT, "vectors"))
        def work(n):
            bank.add_vector("a", f"h{n % 20}", f"def handler_{n}(): pass")
            bank.get_vectors_batch("a", [f"h{i}" for i in range(20)])
    """,
    "code search": """
        from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
        with open("app.py", "w") as f:
            f.write("def handle(request):\\n    return save(request)\\n\\n" * 30)
        desk = Sourcedesk(os.path.join(ROOT, "cache"))
        desk.index_file("a", "app.py")
        def work(n):
            desk.search_codebase("a", "handle request save")
            desk.index_file("a", "app.py")
    """,
}

# Prints the number of children that did not end within the time allowed.
FORKS = """
calls = [0] * 4
def spin(k):
    n = 0
    while True:
        work(n)
        n += 1
        calls[k] += 1
for k in range(len(calls)):
    threading.Thread(target=spin, args=(k,), daemon=True).start()
while min(calls) < 2:
    time.sleep(0.01)
hung = 0
for i in range(FORK_COUNT):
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

FORK_COUNT = 20


@pytest.mark.parametrize("workload", WORKLOADS.values(), ids=WORKLOADS.keys())
def test_children_forked_while_threads_are_in_engine_calls_use_the_same_objects(workload):
    code = PRELUDE + textwrap.dedent(workload) + f"FORK_COUNT = {FORK_COUNT}\n" + FORKS
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert (done.returncode, done.stderr, done.stdout) == (0, "", "hung 0\n")
