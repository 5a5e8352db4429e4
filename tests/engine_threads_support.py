"""Processes whose threads are inside engine calls, for the tests of what
happens to them at exit and at fork: each is Python source for `python -c`."""

import textwrap

PRELUDE = """
import os, tempfile, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork() with threads running
ROOT = tempfile.mkdtemp()
os.chdir(ROOT)
"""

# What threads do, again and again, inside engine calls: `work(n)`.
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
    "object store": """
        from tarvoline_mcp.brisol.object_store import MemoryDAG
        dag = MemoryDAG(os.path.join(ROOT, ".brisol"))
        def work(n):
            dag.add(content=f"entry {n}", memory_type="note", importance=0.5, metadata={"entry_id": f"e{n}"})
            dag.commit(f"commit {n}")
            dag.log(3)
    """,
    "code vectors": """
        from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
        bank = Sourceembedbank(root_path=os.path.join(ROOT, "vectors"))
        def work(n):
            bank.add_vector("a", f"h{n % 20}", f"def handler_{n}(): pass")
            bank.get_vectors_batch("a", [f"h{i}" for i in range(20)])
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

# Starts four daemon threads that call `work` for ever, and returns once each
# has made a few calls.
START_THREADS = """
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
"""


def program(workload, then):
    """The source of a process that runs `workload` in threads, then `then`."""
    return PRELUDE + textwrap.dedent(workload) + START_THREADS + then
