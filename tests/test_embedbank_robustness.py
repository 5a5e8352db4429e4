"""The memory vector store with a caller's own subclass that keeps the
vectors its own way: every operation loads and saves through it."""

import copy
import math
import threading

import pytest

from tarvoline_mcp.brisol.embedbank import LocalEmbedbank


class WordClient:
    """Vectors from the letters a text starts with: plain, fixed answers."""

    dimension = 2
    _cache = {}

    def embed(self, text):
        return [float(text.startswith("a")), float(text.startswith("b")) + 0.5]

    def cosine_similarity(self, a, b):
        b = b.tolist()
        return sum(x * y for x, y in zip(a, b)) / (math.hypot(*a) * math.hypot(*b))


class VectorsInMemory(LocalEmbedbank):
    """Keeps each agent's vectors in a dict of its own."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.held = {}

    def _load_vectors(self, agent_id):
        return copy.deepcopy(self.held.get(agent_id, {}))

    def _save_vectors(self, agent_id, vectors):
        self.held[agent_id] = copy.deepcopy(vectors)


MEMORIES = [{"id": "m1", "content": "apple"}, {"id": "m2", "content": "banana"}, {"id": "m3", "content": "cherry"}]

OPERATIONS = [
    ("add_vector", lambda b: b.add_vector("a", "m1", "apple")),
    ("add_vectors_batch", lambda b: b.add_vectors_batch("a", MEMORIES)),
    ("get_vector", lambda b: b.add_vector("a", "m1", "apple") and b.get_vector("a", "m1").tolist()),
    ("delete_vector", lambda b: (b.add_vectors_batch("a", MEMORIES), b.delete_vector("a", "m2"),
                                 b.delete_vector("a", "m2"))),
    ("get_stats", lambda b: (b.add_vectors_batch("a", MEMORIES), b.get_stats("a")["vector_count"])),
    ("semantic_search", lambda b: [(h["id"], h["semantic_score"]) for h in b.semantic_search("a", "apple", MEMORIES)]),
    ("hybrid_search", lambda b: [(h["id"], h["hybrid_score"]) for h in b.hybrid_search("a", "apple", MEMORIES)]),
]


@pytest.mark.parametrize("name, operation", OPERATIONS, ids=[name for name, _ in OPERATIONS])
def test_operations_go_through_a_subclass_own_vectors(tmp_path, name, operation):
    ours = LocalEmbedbank(str(tmp_path / "ours"), embedding_client=WordClient())
    own = VectorsInMemory(str(tmp_path / "own"), embedding_client=WordClient())
    assert operation(own) == operation(ours)
    assert own.held["a"] == ours._load_vectors("a")
    assert not (tmp_path / "own" / "agents").exists()


class RefusingSave(VectorsInMemory):
    def _save_vectors(self, agent_id, vectors):
        raise PermissionError("vectors are read-only")


def test_an_error_of_a_subclass_own_save_is_reported(tmp_path, capsys):
    bank = RefusingSave(str(tmp_path), embedding_client=WordClient())
    assert bank.add_vector("a", "m1", "apple") is None
    assert "[Embedbank] Failed to add vector: vectors are read-only" in capsys.readouterr().err
    with pytest.raises(PermissionError):
        bank.add_vectors_batch("a", MEMORIES)


def test_threads_adding_through_a_subclass_and_our_store_lose_nothing(tmp_path):
    class PassingOn(LocalEmbedbank):
        def _load_vectors(self, agent_id):
            return super()._load_vectors(agent_id)

        def _save_vectors(self, agent_id, vectors):
            return super()._save_vectors(agent_id, vectors)

    banks = [PassingOn(str(tmp_path), embedding_client=WordClient()),
             LocalEmbedbank(str(tmp_path), embedding_client=WordClient())]

    def add(worker):
        for i in range(25):
            banks[(worker + i) % 2].add_vector("a", f"{worker}-{i}", "apple")

    threads = [threading.Thread(target=add, args=(worker,)) for worker in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(banks[1]._load_vectors("a")) == 8 * 25


class EmptiesItsList(dict):
    """A record whose own `get` empties the list it came in: caller code run
    while the store reads the list."""

    def __init__(self, fields, memories):
        super().__init__(fields)
        self.memories = memories

    def get(self, key, default=None):
        self.memories.clear()
        return super().get(key, default)


@pytest.mark.parametrize(
    "search",
    [
        lambda bank, memories: bank.keyword_search("alpha", memories),
        lambda bank, memories: bank.hybrid_search("a1", "alpha", memories),
    ],
    ids=["keyword", "hybrid"],
)
def test_a_list_emptied_by_its_own_records_while_read_is_searched_as_it_was(tmp_path, search):
    bank = LocalEmbedbank(root_path=str(tmp_path), auto_embed=False)
    memories = []
    memories.extend(EmptiesItsList({"id": f"m{i}", "content": "alpha beta"}, memories) for i in range(50))
    hits = search(bank, memories)
    assert memories == []  # the records' own code ran
    assert [hit["id"] for hit in hits] == [f"m{i}" for i in range(5)]
