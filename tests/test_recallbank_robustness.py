"""The memory store met the way callers meet it beyond the plain path: a
caller's own subclass that keeps the agent lists its own way."""

import copy
import json

import pytest

from recallbank_support import RecordingDAG
from tarvoline_mcp.brisol import recallbank


class ListsInMemory(recallbank.LocalRecallbank):
    """A store that keeps every agent list in a dict of its own and records
    the activity entries it is asked to write."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.lists = {}
        self.activity = []

    def _load_agent_data(self, agent_id, data_type):
        return copy.deepcopy(self.lists.get((agent_id, data_type), []))

    def _save_agent_data(self, agent_id, data_type, data):
        self.lists[(agent_id, data_type)] = copy.deepcopy(data)

    def _log_activity(self, agent_id, log_type, action, resource_type, resource_id, actor_type, actor_id,
                      details=None):
        self.activity.append((log_type, action, resource_type, actor_type))
        return super()._log_activity(agent_id, log_type, action, resource_type, resource_id, actor_type, actor_id,
                                     details)


@pytest.fixture
def own_lists(tmp_path, monkeypatch):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    return ListsInMemory(str(tmp_path / "own"), enable_vectors=False)


def memory_file(root, agent="a"):
    path = root / "agents" / agent / "memories.json"
    return json.loads(path.read_text()) if path.exists() else []


# Each operation reads and writes the agent's lists through the store's own
# primitives; what it answers is the same as from our files.
OPERATIONS = [
    ("search_memory", lambda s, ids: [m["content"] for m in s.search_memory("a", "apple")]),
    ("hybrid_search_memory", lambda s, ids: [m["content"] for m in s.hybrid_search_memory("a", "apple")]),
    ("list_memories", lambda s, ids: [m["content"] for m in s.list_memories("a")]),
    ("count_memories", lambda s, ids: s.count_memories("a", "semantic")),
    ("get_memory_by_id", lambda s, ids: s.get_memory_by_id("a", ids[1])["content"]),
    ("update_memory", lambda s, ids: s.update_memory("a", ids[0], {"content": "pear"})
        and [m["content"] for m in s._load_agent_data("a", "memories")]),
    ("delete_memory", lambda s, ids: s.delete_memory("a", ids[0])
        and [m["content"] for m in s._load_agent_data("a", "memories")]),
    ("documents", lambda s, ids: s.add_document("a", "f.md", "text") and s.count_documents("a")),
    ("checkpoint", lambda s, ids: s.get_checkpoint_by_id("a", s.create_checkpoint("a", "cp"))["memory_counts"]),
    ("stats", lambda s, ids: s.get_agent_stats("a")["memories"]),
    ("export", lambda s, ids: [m["content"] for m in s.export_memories("a")["memories"]]),
    ("import", lambda s, ids: s.import_memories("a", {"memories": [{"content": "plum"}]})["imported"]
        and [m["content"] for m in s._load_agent_data("a", "memories")]),
]


@pytest.mark.parametrize("name, operation", OPERATIONS, ids=[name for name, _ in OPERATIONS])
def test_operations_go_through_a_subclass_own_lists(own_lists, memory_store, name, operation):
    results = []
    for store in (memory_store, own_lists):
        ids = [store.add_memory("a", "apple tart", "semantic"), store.add_memory("a", "apple pie")]
        results.append(operation(store, ids))
    assert results[1] == results[0]
    assert own_lists.lists[("a", "memories")] and own_lists.activity[:2] == [("mutation", "create", "memory", "agent")] * 2
    assert len(own_lists.lists[("a", "logs")]) >= 2


class ReadOnlyLists(ListsInMemory):
    def _save_agent_data(self, agent_id, data_type, data):
        raise PermissionError("lists are read-only")


def test_an_error_of_a_subclass_own_primitive_reaches_the_caller(tmp_path, monkeypatch):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    store = ReadOnlyLists(str(tmp_path), enable_vectors=False)
    with pytest.raises(PermissionError, match="read-only"):
        store.add_memory("a", "apple")
    assert store.lists == {} and store.dag.calls == []


def test_a_subclass_own_lists_leave_the_files_alone(tmp_path, monkeypatch):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    store = ListsInMemory(str(tmp_path), enable_vectors=False)
    store.add_memory("a", "apple")
    store.add_document("a", "f.md", "text")
    assert memory_file(tmp_path) == []
    assert [m["content"] for m in store.lists[("a", "memories")]] == ["apple"]


# Counts and bounds past the 64-bit range act as the host's slices do.
HUGE = 10**30
BOUNDS = [
    ("search top_k", lambda s: len(s.search_memory("a", "apple", HUGE)), 3),
    ("search -top_k", lambda s: len(s.search_memory("a", "apple", -HUGE)), 0),
    ("hybrid top_k", lambda s: len(s.hybrid_search_memory("a", "apple", HUGE)), 3),
    ("list limit", lambda s: len(s.list_memories("a", None, HUGE)), 3),
    ("list offset", lambda s: len(s.list_memories("a", None, 5, HUGE)), 0),
    ("list -offset", lambda s: len(s.list_memories("a", None, 2, -HUGE)), 0),
    ("list both", lambda s: len(s.list_memories("a", None, HUGE, HUGE)), 0),
    ("list -limit", lambda s: len(s.list_memories("a", None, -HUGE)), 0),
    ("documents", lambda s: len(s.list_documents("a", None, HUGE)), 0),
    ("checkpoints", lambda s: len(s.list_checkpoints("a", None, HUGE)), 0),
    ("logs", lambda s: len(s.list_logs("a", None, HUGE)), 3),
    ("history", lambda s: s.get_history("a", HUGE), []),
]


@pytest.mark.parametrize("name, call, expected", BOUNDS, ids=[row[0] for row in BOUNDS])
def test_bounds_past_64_bits(memory_store, name, call, expected):
    for text in ("apple one", "apple two", "apple three"):
        memory_store.add_memory("a", text)
    assert call(memory_store) == expected


class OwnKeywordSearch(recallbank.LocalRecallbank):
    def search_memory(self, agent_id, query, top_k=5, memory_type=None):
        return [{"own": (agent_id, query, top_k, memory_type)}]


@pytest.mark.parametrize("search", ["hybrid_search_memory", "semantic_search_memory"])
def test_vector_searches_fall_back_to_a_subclass_own_keyword_search(tmp_path, monkeypatch, search):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    store = OwnKeywordSearch(str(tmp_path), enable_vectors=False)
    store.add_memory("a", "apple")
    assert getattr(store, search)("a", "apple", 3.0, "episodic") == [{"own": ("a", "apple", 3.0, "episodic")}]


class CountingAgents(recallbank.LocalRecallbank):
    def _ensure_agent(self, agent_id):
        self.__dict__.setdefault("ensured", []).append(agent_id)
        super()._ensure_agent(agent_id)


def test_operations_make_the_agent_through_a_subclass_own_ensure_agent(tmp_path, monkeypatch):
    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    store = CountingAgents(str(tmp_path), enable_vectors=False)
    store.add_memory("a", "apple")
    assert store.count_memories("b") == 0
    assert {"a", "b"} <= set(store.ensured)
    assert [m["content"] for m in store.list_memories("a")] == ["apple"]
