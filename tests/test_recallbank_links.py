"""The lazy links to the memory vector store and retriever, and the searches through them.

The sibling modules are replaced by stand-ins in sys.modules, so these tests
check the store's side of each call whether or not the real modules are built.
"""

import sys

import pytest

from recallbank_support import RecordingDAG, retriever_module, vector_module
from tarvoline_mcp.brisol import recallbank

VECTORS = "tarvoline_mcp.brisol.embedbank"
RETRIEVER = "tarvoline_mcp.brisol.blendfinder"


@pytest.fixture
def vectors(monkeypatch):
    """The vector store the stand-in getter builds (filled on first use)."""
    built = []
    monkeypatch.setitem(sys.modules, VECTORS, vector_module(built))
    return built


@pytest.fixture
def retrievers(monkeypatch):
    built = []
    monkeypatch.setitem(sys.modules, RETRIEVER, retriever_module(built))
    return built


@pytest.fixture
def missing(monkeypatch):
    """Makes a sibling module impossible to import."""
    def hide(name):
        monkeypatch.setitem(sys.modules, name, None)
    return hide


@pytest.fixture
def make_store(tmp_path, monkeypatch):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)

    def make(name="root", enable_vectors=True):
        return recallbank.LocalRecallbank(str(tmp_path / name), enable_vectors=enable_vectors)
    return make


def lines(capsys):
    return capsys.readouterr().err.splitlines()


def test_vectors_off_touches_no_link(make_store, vectors, retrievers, capsys):
    store = make_store(enable_vectors=False)
    store.add_memory("a", "fact")
    assert store.embedbank is None and store.blendfinder is None and store.enable_vectors is False
    assert vectors == [] and retrievers == [] and lines(capsys) == []
    assert store.ensure_memory_vectors("a") == 0
    assert store.get_vector_stats("a") == {"error": "Vectors not enabled"}
    assert [h["content"] for h in store.hybrid_search_memory("a", "fact")] == ["fact"]
    assert lines(capsys) == []
    assert [h["content"] for h in store.semantic_search_memory("a", "fact")] == ["fact"]
    assert lines(capsys) == ["[Recallbank] Vectors not enabled, using keyword search"]


def test_missing_vector_module_switches_vectors_off_once(make_store, missing, capsys):
    missing(VECTORS)
    store = make_store()
    assert store.embedbank is None and store.enable_vectors is False
    [line] = lines(capsys)
    assert line.startswith("[Recallbank] Vector store not available: ")
    assert store.embedbank is None and lines(capsys) == []
    store.add_memory("a", "fact")
    assert store.count_memories("a") == 1


def test_stores_share_the_first_vector_store(make_store, vectors, capsys):
    first, second = make_store("one"), make_store("two")
    assert first.embedbank is second.embedbank is vectors[0]
    assert vectors[0].root_path == str(first.root_path)
    assert lines(capsys) == ["[Recallbank] Vector store initialized (singleton)"] * 2


def test_missing_retriever_retries_and_keeps_vectors(make_store, vectors, missing, capsys):
    missing(RETRIEVER)
    store = make_store()
    assert store.blendfinder is None and store.blendfinder is None
    assert [l.split(":")[0] for l in lines(capsys)] == ["[Recallbank] Hybrid retriever not available"] * 2
    assert store.enable_vectors is True and store.embedbank is vectors[0]


def test_retriever_link_builds_the_vector_store_first(make_store, vectors, retrievers, capsys):
    store = make_store()
    retriever = store.blendfinder
    assert retriever is retrievers[0] and retriever.embedbank is vectors[0]
    assert retriever.config.kwargs == {"semantic_weight": 0.6, "keyword_weight": 0.4, "enable_reflection": False}
    assert lines(capsys) == ["[Recallbank] Vector store initialized (singleton)",
                             "[Recallbank] Hybrid retriever initialized (singleton)"]


def test_add_update_and_delete_keep_vectors_in_step(make_store, vectors, capsys):
    store = make_store()
    entry = store.add_memory("a", "content", lossless_restatement="restated")
    empty = store.add_memory("a", "")
    bank = vectors[0]
    assert bank.vectors == {("a", entry): "restated"}
    store.update_memory("a", entry, {"lossless_restatement": "changed"})
    store.update_memory("a", entry, {"topic": "no text change"})
    assert bank.vectors == {("a", entry): "changed"}
    assert [c[0] for c in bank.calls].count("add_vector") == 2
    store.delete_memory("a", entry)
    assert bank.vectors == {} and ("delete_vector", "a", entry) in bank.calls
    assert store.count_memories("a") == 1 and store.get_memory_by_id("a", empty)


def test_failed_vector_is_reported_and_the_memory_kept(make_store, vectors, capsys):
    store = make_store()
    store.embedbank  # built
    capsys.readouterr()

    def broken(*args):
        raise RuntimeError("no model")
    vectors[0].add_vector = broken
    entry = store.add_memory("a", "fact")
    assert lines(capsys) == [f"[Recallbank] Failed to generate vector for {entry}: no model"]
    assert store.count_memories("a") == 1 and store.count_logs("a") == 1


def test_hybrid_search_goes_through_the_retriever(make_store, vectors, retrievers):
    store = make_store()
    ids = [store.add_memory("a", f"fact {i}", memory_type=t) for i, t in enumerate(["episodic", "semantic"])]
    hits = store.hybrid_search_memory("a", "fact", 3, "semantic", 1.0, 0.0)
    assert [h["id"] for h in hits] == [ids[1]] and hits[0]["hybrid_score"] == 1.0
    assert retrievers[0].calls == [("a", "fact", [ids[1]], 3)]
    assert store.hybrid_search_memory("a", "fact", memory_type="working") == []


@pytest.mark.parametrize("failure", [RuntimeError("boom"), "not a list"])
def test_hybrid_failure_falls_back_to_keyword_search(make_store, vectors, retrievers, capsys, failure):
    store = make_store()
    store.add_memory("a", "the fact")
    retriever = store.blendfinder
    capsys.readouterr()
    if isinstance(failure, Exception):
        retriever.fail = failure
    else:
        retriever.result = failure
    hits = store.hybrid_search_memory("a", "fact")
    assert [h["content"] for h in hits] == ["the fact"] and "score" in hits[0]
    [line] = lines(capsys)
    assert line.startswith("[Recallbank] Hybrid search failed, falling back to keyword: ")


def test_semantic_search_and_its_fallback(make_store, vectors, capsys):
    store = make_store()
    entry = store.add_memory("a", "the fact")
    capsys.readouterr()
    assert [h["semantic_score"] for h in store.semantic_search_memory("a", "fact")] == [1.0]
    vectors[0].fail = ValueError("bad query")
    hits = store.semantic_search_memory("a", "fact")
    assert [h["id"] for h in hits] == [entry] and "score" in hits[0]
    assert lines(capsys) == ["[Recallbank] Semantic search failed: bad query"]
    assert store.semantic_search_memory("a", "fact", memory_type="working") == []


def test_vector_batch_and_stats(make_store, vectors):
    store = make_store()
    store.add_memory("a", "x")
    store._save_agent_data("a", "memories", store._load_agent_data("a", "memories") + [{"id": "n", "content": "y"}])
    assert store.ensure_memory_vectors("a") == 1
    assert store.get_vector_stats("a") == {"agent_id": "a", "vector_count": 2}


def test_hybrid_weights_must_be_numbers(make_store):
    store = make_store(enable_vectors=False)
    with pytest.raises(TypeError, match="Argument 'semantic_weight' has incorrect type"):
        store.hybrid_search_memory("a", "q", semantic_weight="x")


def test_an_empty_semantic_answer_is_returned_as_it_is(make_store, vectors, capsys):
    store = make_store()
    ids = [store.add_memory("a", "the fact", memory_type=t) for t in ["episodic", "semantic"]]
    vectors[0].semantic_search = lambda **kwargs: vectors[0].calls.append(kwargs) or []
    capsys.readouterr()
    assert store.semantic_search_memory("a", "fact", memory_type="semantic") == []
    assert [m["id"] for m in vectors[0].calls[-1]["memories"]] == [ids[1]]
    assert lines(capsys) == []
