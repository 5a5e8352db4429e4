"""Filling in missing memory vectors: the caller's embedding client runs
without the root's lock, and a vector is written only while it is still
wanted (not stored meanwhile, of a memory that still exists)."""

import json
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from tarvoline_mcp.brisol import blendfinder, embedbank, recallbank
from tarvoline_mcp.brisol.embedbank import LocalEmbedbank

EMBED_SECONDS = 2.0
RECORDS = [{"id": f"m{i}", "content": f"slow memory number {i}"} for i in range(3)]
TEXTS = {record["content"] for record in RECORDS}

# Another process: imports, says it is ready, waits for "go", then times one
# memory write on the root and prints the seconds it took.
WRITER = """
    import sys, time
    from tarvoline_mcp.brisol.recallbank import LocalRecallbank
    store = LocalRecallbank(sys.argv[1], enable_vectors=False)
    print("ready", flush=True)
    sys.stdin.readline()
    start = time.perf_counter()
    store.add_memory("other", "written while a slow client embeds")
    print(time.perf_counter() - start, flush=True)
"""


class SlowClient:
    """A remote model: each text takes EMBED_SECONDS."""

    dimension = 2
    _cache = {}

    def __init__(self):
        self.started = threading.Event()

    def embed(self, text):
        if text in TEXTS:  # a record's text, not the query
            self.started.set()
        time.sleep(EMBED_SECONDS)
        return [1.0, float(len(text) % 7)]

    def cosine_similarity(self, a, b):
        return 1.0


FILL_INS = {
    "add_vectors_batch": lambda bank: bank.add_vectors_batch("a", RECORDS),
    "semantic_search": lambda bank: bank.semantic_search("a", "query", RECORDS),
    "hybrid_search": lambda bank: bank.hybrid_search("a", "slow memory", RECORDS),
}


@pytest.mark.parametrize("fill_in", FILL_INS)
def test_a_slow_client_leaves_other_processes_writing(root, fill_in):
    client = SlowClient()
    bank = LocalEmbedbank(root_path=str(root), embedding_client=client)
    writer = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WRITER), str(root)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline().strip() == "ready"
        worker = threading.Thread(target=FILL_INS[fill_in], args=(bank,))
        worker.start()
        assert client.started.wait(30)
        writer.stdin.write("go\n")
        writer.stdin.flush()
        waited = float(writer.stdout.readline())
        worker.join()
    finally:
        writer.kill()
        writer.wait()
    print(f"{fill_in}: another process's write waited {waited:.3f} s")
    # Before, the write waited for every embedding left (about 6 s); the
    # bound is loose for a loaded machine, the figure itself is printed.
    assert waited < EMBED_SECONDS * 0.75
    assert bank.get_stats("a")["vector_count"] == len(RECORDS)


# An embed() that hands a write of the same store to another thread and
# waits for it; run in its own process so that a hang fails the test.
JOINING = """
    import sys, threading
    from tarvoline_mcp.brisol.embedbank import LocalEmbedbank

    class JoiningClient:
        dimension = 2
        _cache = {}
        def embed(self, text):
            side = threading.Thread(target=bank.delete_vector, args=("a", "gone"))
            side.start()
            side.join()
            return [1.0, 0.5]
        def cosine_similarity(self, a, b):
            return 1.0

    bank = LocalEmbedbank(root_path=sys.argv[1], embedding_client=JoiningClient())
    records = [{"id": "m1", "content": "one"}, {"id": "m2", "content": "two"}]
    getattr(bank, sys.argv[2])("a", *sys.argv[3:], records)
    print(bank.get_stats("a")["vector_count"])
"""


@pytest.mark.parametrize("call", [["add_vectors_batch"], ["semantic_search", "query"],
                                  ["hybrid_search", "query"]])
def test_an_embed_that_waits_on_a_writing_thread_returns(root, call):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(JOINING), str(root), *call],
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2"]


@pytest.fixture
def vector_store(root):
    """The process-wide memory vector store and retriever, built on `root`."""
    embedbank.reset_embedbank()
    blendfinder.reset_retriever()
    yield embedbank.get_embedbank(root_path=str(root))
    embedbank.reset_embedbank()
    blendfinder.reset_retriever()


@pytest.mark.parametrize("search", ["hybrid_search_memory", "semantic_search_memory"])
def test_searches_racing_deletes_bring_no_vector_back(root, vector_store, search):
    store = recallbank.LocalRecallbank(str(root))
    done = threading.Event()

    def add_and_delete():
        try:
            for i in range(150):
                memory_id = store.add_memory("a", f"memory {i} about parsing release notes")
                store.delete_memory("a", memory_id)
        finally:
            done.set()

    searches = 0

    def search_until_done():
        nonlocal searches
        while not done.is_set():
            getattr(store, search)("a", "parsing release notes")
            searches += 1

    threads = [threading.Thread(target=add_and_delete), threading.Thread(target=search_until_done)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    left = vector_store.get_stats("a")["vector_count"]
    print(f"{search}: {searches} searches, {store.count_memories('a')} memories, {left} vectors left")
    assert store.count_memories("a") == 0
    assert left == 0


class FixedClient(SlowClient):
    def __init__(self, vector, meanwhile=lambda: None):
        self.vector, self.meanwhile = vector, meanwhile

    def embed(self, text):
        self.meanwhile()
        return list(self.vector)


def test_a_fill_in_keeps_a_vector_stored_meanwhile(root):
    other = LocalEmbedbank(root_path=str(root), embedding_client=FixedClient([3.0, 4.0]))
    bank = LocalEmbedbank(root_path=str(root), embedding_client=FixedClient(
        [0.0, 1.0], meanwhile=lambda: other.add_vector("a", "m0", "another writer's text")))
    assert bank.add_vectors_batch("a", RECORDS[:2]) == 1
    assert bank.get_vector("a", "m0").tolist() == [3.0, 4.0]
    assert bank.get_vector("a", "m1").tolist() == [0.0, 1.0]


@pytest.mark.parametrize("memory_id, key", [(7, "7"), (2.5, "2.5"), ("m7", "m7")])
def test_a_fill_in_stores_the_vector_of_a_memory_whose_id_is_a_number(root, memory_id, key):
    # A list written by hand or by a caller's own store may hold number ids;
    # the vector store keys them by their JSON text.
    agent = root / "agents" / "a"
    agent.mkdir(parents=True)
    (agent / "memories.json").write_text(json.dumps([{"id": memory_id, "content": "kept"}]))
    bank = LocalEmbedbank(root_path=str(root), embedding_client=FixedClient([0.0, 1.0]))
    assert bank.add_vectors_batch("a", [{"id": memory_id, "content": "kept"}]) == 1
    assert bank.get_vector("a", key).tolist() == [0.0, 1.0]
