"""The manager's add_memory over our own store, which adds the whole list with one
write of each file, against a store that gets one add_memory call per input."""

import json
import pathlib

import pytest
from recallbank_support import RecordingDAG

from tarvoline_mcp.brisol import embedbank, recallbank, recallsteward

INPUTS = [
    {"lossless_restatement": "Ada builds a compiler", "keywords": ["rust"], "persons": ["Ada"], "topic": "work",
     "importance": 1, "metadata": {"source": "chat", "entry_id": "mine"}},
    {"content": "only content", "memory_type": "episodic", "keywords": []},
    {"lossless_restatement": ""},  # no text: no vector
    {"lossless_restatement": "deploy on friday", "entities": ["ci"], "metadata": {}},
]


class OneAtATime(recallbank.LocalRecallbank):
    """Our store with add_memory replaced by a subclass: the manager calls it once per input."""

    def __init__(self, root_path, calls):
        super().__init__(root_path)
        self.calls = calls

    def add_memory(self, **kwargs):
        self.calls.append(kwargs["content"])
        return super().add_memory(**kwargs)


@pytest.fixture
def managers(root):
    """A manager on our own store as it is, and one whose store adds one input at a time, on one root."""
    embedbank.reset_embedbank()  # the process-wide vector store, on this root
    ours = recallsteward.Recallsteward(str(root))
    single = recallsteward.Recallsteward(str(root))
    single.store = OneAtATime(str(root), [])
    yield ours, single
    embedbank.reset_embedbank()


def named(value, names):
    """`value` with ids and the agent named by what they stand for, and time stamps and log ids blanked."""
    if isinstance(value, str):
        return names.get(value, value)
    if isinstance(value, list):
        return [named(item, names) for item in value]
    if isinstance(value, dict):
        out = {}
        for key, item in value.items():
            if key in ("created_at", "updated_at", "timestamp"):
                out[key] = "<time>"
            elif key == "id" and item not in names:
                out[key] = "<id>"
            else:
                out[names.get(key, key)] = named(item, names)
        return out
    return value


def on_disk(store, agent, ids):
    """The agent's list files, vectors file and staged history, ids named by their position."""
    folder = store._get_agent_path(agent)
    state = {name: json.loads((folder / f"{name}.json").read_text()) for name in ("memories", "logs")}
    state["vectors"] = json.loads(pathlib.Path(store.embedbank._get_vectors_path(agent)).read_text())
    store.dag.set_agent(agent)
    state["staged"] = store.dag.export_state(store.dag.commit("m"))["entries"]
    return named(state, {agent: "<agent>", **{entry: f"#{i}" for i, entry in enumerate(ids)}})


def test_a_list_through_our_store_leaves_what_one_add_per_input_leaves(managers):
    ours, single = managers
    one_by_one = single.add_memory("one", INPUTS)
    batch = ours.add_memory("two", INPUTS)
    assert single.store.calls == ["Ada builds a compiler", "only content", "", "deploy on friday"]

    assert batch["count"] == one_by_one["count"] == 4
    assert [m["id"] for m in ours.store.list_memories("two", limit=10)][::-1] == batch["entry_ids"]
    batch_state = on_disk(ours.store, "two", batch["entry_ids"])
    assert batch_state == on_disk(single.store, "one", one_by_one["entry_ids"])
    assert list(batch_state["vectors"]) == ["#0", "#1", "#3"]
    assert [entry["metadata"]["entry_id"] for entry in batch_state["staged"]] == ["mine", "#1", "#2", "#3"]
    assert [log["resource_id"] for log in batch_state["logs"]] == ["#0", "#1", "#2", "#3"]


def test_a_store_whose_add_memory_is_replaced_gets_one_call_per_input(managers):
    ours, _ = managers
    calls = []
    inner = ours.store.add_memory
    ours.store.add_memory = lambda **kwargs: calls.append(kwargs) or inner(**kwargs)
    ids = ours.add_memory("a", INPUTS[:2])["entry_ids"]
    assert [call["content"] for call in calls] == ["Ada builds a compiler", "only content"]
    assert [m["id"] for m in ours.store.list_memories("a")][::-1] == ids


class FailingDAG(RecordingDAG):
    """An object store stand-in whose second staging fails."""

    def add(self, **kwargs):
        if sum(call[0] == "add" for call in self.calls) == 1:
            raise RuntimeError("history down")
        super().add(**kwargs)


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text form")


def break_log(store, agent, inputs):
    store._ensure_agent(agent)
    (store._get_agent_path(agent) / "logs.json").write_text("null")
    return inputs


def fail_history(store, agent, inputs):
    store.dag = FailingDAG(None)
    return inputs


def unconvertible_second(store, agent, inputs):
    return [inputs[0], dict(inputs[1], metadata={"k": Unprintable()}), *inputs[2:]]


@pytest.mark.parametrize("arrange, error, kept, logged", [
    (fail_history, RuntimeError("history down"), ["m1", "m2"], ["m1"]),
    (break_log, TypeError("'NoneType' object is not iterable"), ["m1"], []),
    (unconvertible_second, RuntimeError("no text form"), ["m1"], ["m1"]),
])
def test_a_failing_input_leaves_what_one_add_per_input_leaves(managers, arrange, error, kept, logged):
    inputs = [{"lossless_restatement": f"m{i}"} for i in (1, 2, 3)]

    def outcome(manager, agent):
        store = manager.store
        store.dag = RecordingDAG(None)
        given = arrange(store, agent, inputs)
        with pytest.raises(type(error)) as info:
            manager.add_memory(agent, given)
        texts = {m["id"]: m["content"] for m in store.list_memories(agent)}
        logs = json.loads((store._get_agent_path(agent) / "logs.json").read_text()) or []
        vectors = json.loads(pathlib.Path(store.embedbank._get_vectors_path(agent)).read_text())
        return {"error": str(info.value), "memories": sorted(texts.values()),
                "staged": [entry["content"] for entry in store.dag.staged.get(agent, [])],
                "vectors": [texts[key] for key in vectors], "logged": [texts[log["resource_id"]] for log in logs]}

    ours, single = managers
    batch = outcome(ours, "two")
    assert batch == outcome(single, "one")
    assert batch == {"error": str(error), "memories": kept, "staged": ["m1"], "vectors": ["m1"], "logged": logged}
