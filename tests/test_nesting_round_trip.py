"""What a store's write accepts comes back out of every read: a record nested as
deep as a memory store stores it is listed, searched, exported, imported again
and committed without a RecursionError; one level deeper is refused when it is
written, naming the file, and nothing is stored.

The calls are generated from the inventory: every public call of every engine
class of the memory family, over a seeded root whose agent holds the deepest
memory the store takes."""

import json
import os

import pytest

from seam_inventory import AGENT, ENGINE_CLASSES, build, call, folder, outcome, public_calls, seeded_root
from tarvoline_mcp.brisol.recallbank import LocalRecallbank


def nested(levels):
    """A dict `levels` deep."""
    value = {}
    for _ in range(levels - 1):
        value = {"a": value}
    return value


def deepest_metadata(store):
    """The deepest metadata add_memory takes (found from the top down), stored for AGENT."""
    for levels in range(900, 0, -1):
        try:
            store.add_memory(AGENT, "the deepest record", metadata=nested(levels))
            return levels
        except RecursionError:
            continue
    raise AssertionError("no depth is taken")


MEMORY_CLASSES = [cls for cls in ENGINE_CLASSES if ".brisol_coding." not in cls.__module__]


def test_one_level_deeper_is_refused_naming_the_file_and_nothing_is_stored(tmp_path):
    store = LocalRecallbank(str(tmp_path / "root"), enable_vectors=False)
    levels = deepest_metadata(store)
    assert levels > 800
    with pytest.raises(RecursionError, match=r"agents/agent/memories\.json"):
        store.add_memory(AGENT, "too deep", metadata=nested(levels + 1))
    assert [m["content"] for m in store.list_memories(AGENT)] == ["the deepest record"]
    with open(os.path.join(tmp_path, "root", "agents", AGENT, "memories.json")) as f:
        assert len(json.load(f)) == 1  # the host reads what was written


@pytest.mark.parametrize("cls", MEMORY_CLASSES, ids=lambda cls: cls.__name__)
def test_the_deepest_stored_record_comes_back_out_of_every_call(cls):
    with seeded_root() as root:
        deepest_metadata(LocalRecallbank(folder(cls, root), enable_vectors=False))
        obj = build(cls, root)
        outcomes = {name: outcome(lambda: call(obj, name, root)) for name in public_calls(cls)}
    assert {name: text for name, (kind, text) in outcomes.items() if kind == "RecursionError"} == {}
