"""A collaborator replaced while other threads are inside calls that use it:
each running call keeps the object it started with alive until it returns,
so the process neither crashes nor reads freed memory. Each case runs in a
process of its own, which must end normally."""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import tempfile, threading, time
ROOT = tempfile.mkdtemp()
AGENT = "agent"
WORDS = "parser cache index query thread store vector memory graph token".split()
TEXTS = [f"note {i}: " + " ".join(WORDS[(i + j) % len(WORDS)] for j in range(12)) for i in range(150)]
MEMORIES = [{"id": f"m{i}", "content": text, "lossless_restatement": text} for i, text in enumerate(TEXTS)]

def recallbank():
    from tarvoline_mcp.brisol.recallbank import LocalRecallbank
    return LocalRecallbank(ROOT, enable_vectors=False)

def filled_recallbank():
    store = recallbank()
    store.add_memory(agent_id=AGENT, content=TEXTS[0])
    [first] = store._load_agent_data(AGENT, "memories")
    store._save_agent_data(AGENT, "memories", [{**first, "id": f"m{i}", "content": text, "lossless_restatement": text}
                                                for i, text in enumerate(TEXTS)])
    return store

def coding_store():
    from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore
    store = CodingContextStore(ROOT + "/coding")
    for i in range(40):
        text = f"def f{i}():\\n    return {i}\\n"
        store.store_file_context(agent_id=AGENT, file_path=f"src/m{i}.py", content=text, language="python")
    return store
"""

# name -> code that sets `holder`, `attribute`, `fresh` (a new object for the
# attribute) and `calls` (what the calling threads loop over).
CASES = {
    "Recallsteward.store": """
        from tarvoline_mcp.brisol.recallsteward import Recallsteward
        holder = Recallsteward(ROOT)
        holder.store = filled_recallbank()
        attribute, fresh = "store", recallbank
        calls = [lambda: holder.get_context_answer(AGENT, "parser cache"),
                 lambda: holder.list_memories(AGENT, limit=5),
                 lambda: holder.memory_summary(AGENT)]
    """,
    "Recallsteward.fs": """
        from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas
        from tarvoline_mcp.brisol.recallsteward import Recallsteward
        holder = Recallsteward(ROOT)
        filled_recallbank()
        attribute, fresh = "fs", lambda: LocalFolderatlas(recallbank())
        calls = [lambda: holder.list_dir(AGENT, "memories"), lambda: holder.get_folder_stats(AGENT)]
    """,
    "Recallsteward._sessions": """
        from tarvoline_mcp.brisol.recallsteward import Recallsteward
        holder = Recallsteward(ROOT)
        holder.store = filled_recallbank()
        holder.session_start(AGENT, auto_pull_context=False)
        session = holder._sessions[AGENT]
        attribute, fresh = "_sessions", lambda: {AGENT: session}
        calls = [lambda: holder.search_memory(AGENT, "parser cache")]
    """,
    "LocalFolderatlas.store": """
        from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas
        holder = LocalFolderatlas(filled_recallbank())
        attribute, fresh = "store", recallbank
        calls = [lambda: holder.list_dir(AGENT, "memories"), lambda: holder.get_stats(AGENT)]
    """,
    "Sourceatlas.store": """
        from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas
        from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore
        holder = Sourceatlas(coding_store())
        attribute, fresh = "store", lambda: CodingContextStore(ROOT + "/coding")
        calls = [lambda: holder.list_dir(AGENT, "files/python"), lambda: holder.get_stats(AGENT)]
    """,
    "Sourceatlas._dag": """
        from tarvoline_mcp.brisol.object_store import MemoryDAG
        from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas
        holder = Sourceatlas(coding_store())
        holder.commit_snapshot(AGENT, "first")
        attribute, fresh = "_dag", lambda: MemoryDAG(root_path=ROOT + "/coding/.brisol")
        calls = [lambda: holder.get_history(AGENT, 5), lambda: holder.commit_snapshot(AGENT, "again")]
    """,
    "Sourcedesk.folderatlas.store": """
        from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
        from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore
        desk = Sourcedesk(ROOT + "/coding")
        coding_store()
        holder = desk.folderatlas
        attribute, fresh = "store", lambda: CodingContextStore(ROOT + "/coding")
        calls = [lambda: desk.list_directory(AGENT, "files/python")]
    """,
    "Blendfinder.embedbank": """
        from tarvoline_mcp.brisol.blendfinder import Blendfinder
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
        holder = Blendfinder(embedbank=LocalEmbedbank(ROOT))
        attribute, fresh = "embedbank", lambda: LocalEmbedbank(ROOT)
        calls = [lambda: holder.search_semantic_only(AGENT, "parser cache", MEMORIES),
                 lambda: holder.search_keyword_only("parser cache", MEMORIES),
                 lambda: holder.retrieve(AGENT, "parser cache", MEMORIES)]
    """,
    "Blendfinder.config": """
        from tarvoline_mcp.brisol.blendfinder import Blendfinder, RetrievalConfig
        from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
        holder = Blendfinder(embedbank=LocalEmbedbank(ROOT))
        attribute, fresh = "config", lambda: RetrievalConfig(enable_reflection=True)
        calls = [lambda: holder.retrieve(AGENT, "parser cache", MEMORIES)]
    """,
}

# Callers loop until the replacing thread has put 300 new objects in place,
# each dropping the last reference to the one before; the short pause lets
# the callers get inside their calls between replacements.
RUNNER = """
done = threading.Event()
errors = []

def loop(call):
    while not done.is_set():
        try:
            call()
        except Exception as e:
            errors.append(repr(e))
            return

threads = [threading.Thread(target=loop, args=(call,)) for call in (calls * 3)[:3]]  # three callers
for t in threads:
    t.start()
for _ in range(300):
    setattr(holder, attribute, fresh())
    time.sleep(0.001)
done.set()
for t in threads:
    t.join()
print(errors or "done")
"""


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_a_replaced_collaborator_outlives_the_calls_using_it(case):
    code = PRELUDE + textwrap.dedent(case) + RUNNER
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == "done\n", done.stderr[-2000:]
