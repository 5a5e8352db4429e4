"""Agents as a whole: listing, statistics, deletion, export, import; and the version history calls."""

import json

import pytest

from recallbank_support import RecordingDAG
from tarvoline_mcp.brisol import recallbank


def fresh_store(path, monkeypatch):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    return recallbank.LocalRecallbank(str(path), enable_vectors=False)


def test_list_agents_names_folders_only(memory_store, root):
    assert memory_store.list_agents() == []
    memory_store._ensure_agent("team.alpha")
    (root / "agents" / "stray.json").write_text("{}")
    assert memory_store.list_agents() == ["team_alpha"]


def test_agent_stats(memory_store):
    memory_store.add_memory("a", "x", memory_type="semantic")
    memory_store.add_memory("a", "y", memory_type="other")
    memory_store.add_document("a", "d", "z")
    memory_store.create_checkpoint("a", "c")
    stats = memory_store.get_agent_stats("a")
    assert stats == {"agent_id": "a",
                     "memories": {"total": 2, "episodic": 0, "semantic": 1, "procedural": 0, "working": 0},
                     "documents": 1, "checkpoints": 1, "logs": 4, "dag_history": 1}
    assert memory_store.dag.calls[-1] == ("log", 100)
    assert memory_store.get_agent_stats("empty")["memories"]["total"] == 0


def test_delete_agent(memory_store, root):
    memory_store.add_memory("a.b", "x")
    assert memory_store.delete_agent("a.b") is True
    assert not (root / "agents" / "a_b").exists() and (root / "agents").is_dir()
    assert memory_store.delete_agent("a.b") is False
    assert memory_store.delete_agent("never") is False


def test_export_then_import_into_a_fresh_root(memory_store, tmp_path, monkeypatch):
    for i, word in enumerate(["alpha", "beta", "gamma"]):
        memory_store.add_memory("a", f"fact {word}", keywords=[word], persons=["Ann"], metadata={"n": i})
    memory_store.add_document("a", "d", "doc")
    memory_store.create_checkpoint("a", "c")
    export = memory_store.export_memories("a")
    assert list(export) == ["version", "agent_id", "exported_at", "memories", "documents", "checkpoints"]
    assert (export["version"], export["agent_id"]) == ("1.0.0", "a")
    assert len(export["documents"]) == 1 and len(export["checkpoints"]) == 1

    other = fresh_store(tmp_path / "other", monkeypatch)
    assert other.import_memories("b", json.loads(json.dumps(export))) == {
        "status": "success", "imported": 3, "skipped": 0}
    imported = other._load_agent_data("b", "memories")
    for old, new in zip(export["memories"], imported):
        assert new["id"] != old["id"] and list(new) == list(old) + ["imported_at"]
        assert {k: v for k, v in new.items() if k not in ("id", "imported_at")} == \
            {k: v for k, v in old.items() if k != "id"}
    assert other.count_documents("b") == 0 and other.count_checkpoints("b") == 0
    assert other.count_logs("b") == 0 and other.dag.calls == []
    assert [m["content"] for m in other.search_memory("b", "beta")] == ["fact beta"]


def test_append_twice_doubles_with_new_ids(memory_store):
    memory_store.add_memory("a", "x")
    export = memory_store.export_memories("a")
    memory_store.import_memories("a", export, "merge")
    memory_store.import_memories("a", export)
    ids = [m["id"] for m in memory_store._load_agent_data("a", "memories")]
    assert len(ids) == 3 and len(set(ids)) == 3


def test_replace_empties_memories_but_keeps_documents(memory_store):
    memory_store.add_memory("a", "old")
    memory_store.add_document("a", "d", "kept")
    assert memory_store.import_memories("a", {}, "replace") == {"status": "success", "imported": 0, "skipped": 0}
    assert memory_store.count_memories("a") == 0 and memory_store.count_documents("a") == 1
    memory_store.import_memories("a", {"memories": [{"content": "new"}]}, "replace")
    assert [m["content"] for m in memory_store._load_agent_data("a", "memories")] == ["new"]


@pytest.mark.parametrize("bad", [
    {"content": 1}, {"created_at": 5}, {"keywords": "x"}, {"keywords": [1]}, {"persons": None},
    {"lossless_restatement": None}, {"importance": "high"}, {"metadata": []}, {"topic": None},
])
def test_records_that_would_break_listings_or_searches_are_skipped(memory_store, bad):
    result = memory_store.import_memories("a", {"memories": [{"content": "good"}, dict({"content": "x"}, **bad)]})
    assert result == {"status": "success", "imported": 1, "skipped": 1}
    assert [m["content"] for m in memory_store._load_agent_data("a", "memories")] == ["good"]
    memory_store.list_memories("a")
    memory_store.search_memory("a", "good")


def test_an_element_that_is_no_record_fails_before_anything_is_saved(memory_store):
    memory_store.add_memory("a", "kept")
    with pytest.raises(TypeError):
        memory_store.import_memories("a", {"memories": [{"content": "x"}, "nope"]}, "replace")
    assert [m["content"] for m in memory_store._load_agent_data("a", "memories")] == ["kept"]


@pytest.mark.parametrize("call", [
    lambda s: s.import_memories("a", []),
    lambda s: s.import_memories("a", {"memories": "x"}),
    lambda s: s.import_memories("a", {}, None),
])
def test_import_argument_types(memory_store, call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call(memory_store)


# --- version history through the store's object store handle ---

def test_commit_log_and_rollback_pass_through(memory_store):
    memory_store.add_memory("a", "x")
    sha = memory_store.commit_state("a", "m")
    assert isinstance(sha, str)
    assert memory_store.get_history("a") == [{"sha": sha, "message": "m"}]
    assert memory_store.get_history("a", 0) == [] and ("log", 0) in memory_store.dag.calls
    before = memory_store.list_memories("a")
    assert memory_store.rollback("a", sha) == {"sha": sha, "message": "m"}
    assert memory_store.list_memories("a") == before
    assert memory_store.commit_state("a", "nothing staged") is None


@pytest.mark.parametrize("answer, count", [((1, 2, 3), 3), ([], 0), ({"sha": "x"}, 1), (None, TypeError), (5, TypeError)])
def test_stats_count_the_history_as_the_length_of_the_logs_answer(memory_store, answer, count):
    limits = []
    memory_store.dag.log = lambda limit=10: (limits.append(limit), answer)[1]
    if count is TypeError:
        with pytest.raises(TypeError, match="has no len"):
            memory_store.get_agent_stats("a")
    else:
        assert memory_store.get_agent_stats("a")["dag_history"] == count
    assert limits == [100] and memory_store.dag.calls[-1] == ("set_agent", "a")


@pytest.mark.parametrize("method, call, result", [
    ("commit", lambda s: s.commit_state("a", "m"), 5),
    ("log", lambda s: s.get_history("a"), "x"),
    ("checkout", lambda s: s.rollback("a", "0" * 64), []),
])
def test_history_results_of_the_wrong_type_fail(memory_store, method, call, result):
    setattr(memory_store.dag, method, lambda *a, **k: result)
    with pytest.raises(TypeError, match="Expected"):
        call(memory_store)


def test_replace_mends_a_memory_list_that_does_not_parse(memory_store, root):
    memory_store._ensure_agent("a")
    (root / "agents/a/memories.json").write_text("[{broken")
    with pytest.raises(json.JSONDecodeError):
        memory_store.import_memories("a", {"memories": [{"content": "x"}]})
    assert memory_store.import_memories("a", {"memories": [{"content": "x"}]}, "replace")["imported"] == 1
    assert [m["content"] for m in memory_store._load_agent_data("a", "memories")] == ["x"]
