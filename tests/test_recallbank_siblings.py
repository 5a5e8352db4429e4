"""The memory store with the real vector store, retriever and object store of the package."""

import json

import pytest

from tarvoline_mcp.brisol import blendfinder, embedbank, recallbank


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A store whose links build fresh process-wide instances on its own root."""
    monkeypatch.setattr(embedbank, "_embedbank", None)
    monkeypatch.setattr(blendfinder, "_retriever", None)
    return recallbank.LocalRecallbank(str(tmp_path / "root"))


def vectors(store, agent="a"):
    path = store.root_path / "agents" / agent / "vectors.json"
    return json.loads(path.read_text()) if path.exists() else {}


def test_vectors_follow_adds_updates_and_deletes(store, capsys):
    kept = store.add_memory("a", "The staging server is deployed on Fridays")
    gone = store.add_memory("a", "Alice reviews the database schema")
    assert set(vectors(store)) == {kept, gone}
    before = vectors(store)[kept]
    assert store.update_memory("a", kept, {"content": "x", "lossless_restatement": "Backups run nightly at two"})
    assert vectors(store)[kept] != before
    assert store.delete_memory("a", gone) and set(vectors(store)) == {kept}
    assert "[Recallbank] Vector store initialized (singleton)" in capsys.readouterr().err


@pytest.mark.parametrize("operation, failure", [
    ("add_vector", "Failed to generate vector for"),
    ("delete_vector", "Failed to delete vector for"),
])
def test_an_operation_set_on_the_real_vector_store_is_the_one_called(store, capsys, operation, failure):
    def broken(*args):
        raise RuntimeError("no model")
    setattr(store.embedbank, operation, broken)
    entry = store.add_memory("a", "The staging server is deployed on Fridays")
    assert store.delete_memory("a", entry)
    assert f"[Recallbank] {failure} {entry}: no model" in capsys.readouterr().err.splitlines()


def test_searches_through_the_real_links(store, capsys):
    for text in ["The staging server is deployed on Fridays", "Alice reviews the database schema",
                 "Lunch is at noon in the cafeteria"]:
        store.add_memory("a", text)
    hybrid = store.hybrid_search_memory("a", "staging server deploy", 2)
    assert hybrid[0]["content"].startswith("The staging server") and "hybrid_score" in hybrid[0]
    semantic = store.semantic_search_memory("a", "database schema review", 3)
    assert semantic[0]["content"].startswith("Alice") and "semantic_score" in semantic[0]
    assert store.ensure_memory_vectors("a") == 0
    stats = store.get_vector_stats("a")
    assert (stats["agent_id"], stats["vector_count"]) == ("a", 3)
    assert isinstance(store.blendfinder, blendfinder.Blendfinder)
    err = capsys.readouterr().err
    assert "[Recallbank] Hybrid retriever initialized (singleton)" in err and "failed" not in err


def test_history_through_the_real_object_store(store):
    store.add_memory("agent/../x", "first fact")
    cp = store.create_checkpoint("agent/../x", "c")
    commit = store.get_checkpoint_by_id("agent/../x", cp)["commit_hash"]
    assert isinstance(commit, str)
    store.add_memory("agent/../x", "second fact")
    sha = store.commit_state("agent/../x", "m")
    history = store.get_history("agent/../x")
    assert [h["sha"] for h in history][:2] == [sha, commit]
    assert store.commit_state("agent/../x", "nothing staged") is None
    assert store.get_agent_stats("agent/../x")["dag_history"] == 2
    listed = store.list_memories("agent/../x")
    assert isinstance(store.rollback("agent/../x", commit), dict)
    assert store.list_memories("agent/../x") == listed
    assert not (store.root_path.parent / "x").exists()
