"""The memory store's frame: layout, configuration, agent files and the two list primitives."""

import datetime
import threading
import json
import pathlib

import pytest

from recallbank_support import RecordingDAG
from tarvoline_mcp.brisol import recallbank

DEFAULT_FILES = ["memories.json", "documents.json", "checkpoints.json", "logs.json", "settings.json"]


def test_construction_lays_out_the_root(memory_store, root):
    assert memory_store.root_path == root and isinstance(memory_store.root_path, pathlib.Path)
    assert memory_store.agents_path == root / "agents"
    assert memory_store.index_path == root / "index"
    assert memory_store.config_path == root / "config.json"
    assert sorted(p.name for p in root.iterdir() if p.name != ".store.lock") == ["agents", "config.json", "index"]
    config = json.loads((root / "config.json").read_text())
    assert list(config) == ["version", "created_at", "default_agent"]
    assert config["version"] == "1.0.0" and config["default_agent"] == "default"
    assert memory_store._config == config
    assert isinstance(memory_store.dag, RecordingDAG) and memory_store.dag.path == str(root / ".brisol")
    assert memory_store._embedbank is None and memory_store._blendfinder is None


def test_second_store_keeps_the_configuration_byte_for_byte(memory_store, root):
    before = (root / "config.json").read_bytes()
    recallbank.LocalRecallbank(str(root), enable_vectors=False)
    assert (root / "config.json").read_bytes() == before


def test_unreadable_configuration_fails_construction_and_stays(root, monkeypatch):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    root.mkdir()
    (root / "config.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        recallbank.LocalRecallbank(str(root))
    assert (root / "config.json").read_text() == "{not json"


@pytest.mark.parametrize("folder", ["agents", "index"])
def test_a_file_in_the_place_of_a_layout_folder_fails_construction(root, monkeypatch, folder):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    root.mkdir()
    (root / folder).write_text("kept")
    with pytest.raises(FileExistsError):
        recallbank.LocalRecallbank(str(root))
    assert (root / folder).read_text() == "kept"


@pytest.mark.parametrize("given, stored", [(True, True), (0, False), (None, False), ("", False), ("x", True)])
def test_enable_vectors_keeps_its_truth_value(root, monkeypatch, given, stored):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    assert recallbank.LocalRecallbank(str(root), enable_vectors=given).enable_vectors is stored


def test_root_must_be_text():
    with pytest.raises(TypeError, match=r"Argument 'root_path' has incorrect type \(expected str, got NoneType\)"):
        recallbank.LocalRecallbank(None)


def test_ensure_agent_writes_missing_defaults_and_never_rewrites(memory_store, root):
    folder = root / "agents" / "a_b"
    folder.mkdir(parents=True)
    (folder / "memories.json").write_text("whatever")
    memory_store._ensure_agent("a.b")
    assert sorted(p.name for p in folder.iterdir()) == sorted(DEFAULT_FILES)
    assert (folder / "memories.json").read_text() == "whatever"
    assert (folder / "documents.json").read_text() == "[]"
    assert list(json.loads((folder / "settings.json").read_text())) == ["created_at"]


def test_ids_that_differ_in_replaced_characters_share_a_folder(memory_store):
    memory_store.add_memory("team.alpha", "one")
    memory_store.add_memory("team alpha", "two")
    assert memory_store._get_agent_path("team.alpha") == memory_store.agents_path / "team_alpha"
    assert [m["content"] for m in memory_store._load_agent_data("team_alpha", "memories")] == ["one", "two"]


@pytest.mark.parametrize("call", [
    lambda s: s._ensure_agent(""),
    lambda s: s._load_agent_data("", "memories"),
    lambda s: s.add_memory("", "x"),
    lambda s: s.delete_agent(""),
    lambda s: s.list_memories(""),
])
def test_empty_agent_id_is_refused_and_the_agents_folder_stays(memory_store, root, call):
    with pytest.raises(ValueError, match="agent_id must not be empty"):
        call(memory_store)
    assert (root / "agents").is_dir() and list((root / "agents").iterdir()) == []


@pytest.mark.parametrize("data_type", ["../escape", "a/b", "", "a\x00b"])
def test_data_type_stays_a_file_of_the_agent_folder(memory_store, root, data_type):
    with pytest.raises(ValueError, match="data_type"):
        memory_store._save_agent_data("a", data_type, [1])
    assert not (root / "agents" / "escape.json").exists()


def test_save_and_load_round_trip(memory_store, root):
    memory_store._save_agent_data("a", "memories", [])
    assert (root / "agents/a/memories.json").read_text() == "[]"
    record = {"text": "caf\u00e9 \U0001f600", "when": datetime.datetime(2024, 5, 1, 10, 20, 30), "n": 1.0}
    memory_store._save_agent_data("a", "memories", [record])
    text = (root / "agents/a/memories.json").read_text()
    assert text == json.dumps([dict(record, when="2024-05-01 10:20:30")], indent=2)
    assert text.isascii()
    assert memory_store._load_agent_data("a", "memories") == [dict(record, when="2024-05-01 10:20:30")]


@pytest.mark.parametrize("content, loaded", [("null", None), ("[1, 2]", [1, 2])])
def test_load_returns_list_or_null(memory_store, root, content, loaded):
    memory_store._ensure_agent("a")
    (root / "agents/a/logs.json").write_text(content)
    assert memory_store._load_agent_data("a", "logs") == loaded


def test_load_of_another_json_value_is_a_type_error(memory_store, root):
    memory_store._ensure_agent("a")
    (root / "agents/a/logs.json").write_text('{"a": 1}')
    with pytest.raises(TypeError, match="Expected list, got dict"):
        memory_store._load_agent_data("a", "logs")


def test_invalid_json_fails_the_load_and_stays(memory_store, root):
    memory_store._ensure_agent("a")
    (root / "agents/a/memories.json").write_text("[1,")
    with pytest.raises(json.JSONDecodeError):
        memory_store.add_memory("a", "x")
    assert (root / "agents/a/memories.json").read_text() == "[1,"


@pytest.mark.parametrize("call, message", [
    (lambda s: s._load_agent_data(1, "memories"), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    (lambda s: s._save_agent_data("a", "memories", None), "Argument 'data' has incorrect type (expected list, got NoneType)"),
    (lambda s: s._save_agent_data("a", "memories", (1,)), "Argument 'data' has incorrect type (expected list, got tuple)"),
])
def test_argument_types(memory_store, call, message):
    with pytest.raises(TypeError) as info:
        call(memory_store)
    assert str(info.value) == message


def test_unwritable_value_leaves_the_file_valid(memory_store, root):
    memory_store._save_agent_data("a", "memories", [{"k": 1}])
    loop = []
    loop.append(loop)
    with pytest.raises((ValueError, RecursionError, TypeError)):
        memory_store._save_agent_data("a", "memories", [{"k": 2}, loop])
    assert json.loads((root / "agents/a/memories.json").read_text()) == [{"k": 1}]


def test_lock_held_by_a_caller_keeps_other_changes_out(memory_store):
    with memory_store._lock:
        assert memory_store._lock._is_owned()
        adder = threading.Thread(target=memory_store.add_memory, args=("a", "waits"))
        adder.start()
        adder.join(0.2)
        assert adder.is_alive()
        memory_store.add_memory("a", "first")  # re-entrant for the holder
    adder.join()
    assert [m["content"] for m in memory_store._load_agent_data("a", "memories")] == ["first", "waits"]
