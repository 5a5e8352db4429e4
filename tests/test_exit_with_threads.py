"""A process whose main thread returns while daemon threads are inside engine
calls ends as a plain Python process does: status 0, nothing on stderr. Each
case runs in a process of its own."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import os, tempfile, threading, time
ROOT = tempfile.mkdtemp()
os.chdir(ROOT)
"""

# Each runs forever in daemon threads once `work` is set up.
WORKLOADS = {
    "embedding client": """
        from tarvoline_mcp.brisol.embedding import get_embedding_client
        client = get_embedding_client(cache_path=os.path.join(ROOT, "cache"))
        def work(n):
            client.embed_batch([f"text number {n} {i}" for i in range(40)])
    """,
    "coding store": """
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
    "ingestion patterns": """
        from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
        def work(n):
            Sourceintake._enrich_keywords({"name": f"HandleUserRequest{n}", "type": "function",
                "content": "@app.route('/x', methods=['GET']) db.query('users') raise ValueError jwt cache"})
    """,
    "file hashing": """
        from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore
        with open("app.py", "w") as f:
            f.write("def handle(request):\\n    return save(request)\\n" * 2000)
        store = CodingContextStore(os.path.join(ROOT, "cache"))
        def work(n):
            store.store_file_chunks(f"a{n % 3}", "app.py", [])
    """,
    "code search": """
        from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
        with open("app.py", "w") as f:
            f.write("def handle(request):\\n    return save(request)\\n\\n" * 30)
        desk = Sourcedesk(os.path.join(ROOT, "cache"))
        desk.index_file("a", "app.py")
        def work(n):
            desk.search_codebase("a", "handle request save")
    """,
}

SPIN = """
calls = [0] * 4
def spin(k):
    n = 0
    while True:
        work(n)
        n += 1
        calls[k] += 1
for k in range(len(calls)):
    threading.Thread(target=spin, args=(k,), daemon=True).start()
while min(calls) < 3:
    time.sleep(0.01)
print("done", flush=True)
"""


@pytest.mark.parametrize("workload", WORKLOADS.values(), ids=WORKLOADS.keys())
def test_main_returns_while_daemon_threads_are_in_engine_calls(workload):
    code = PRELUDE + textwrap.dedent(workload) + SPIN
    for _ in range(3):  # the threads are caught at a different point each time
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout == "done\n"
