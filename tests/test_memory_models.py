"""The memory record models: data classes with the store's dict forms."""

import dataclasses

import pytest

from tarvoline_mcp.brisol.models import ActivityLog, Checkpoint, MemoryEntry


def test_memory_entry_defaults_and_dict_form():
    entry = MemoryEntry("fact", agent_id="a")
    assert dataclasses.is_dataclass(entry) and len(entry.id) == 36
    record = entry.to_dict()
    assert list(record)[:4] == ["id", "content", "lossless_restatement", "memory_type"]
    assert (record["lossless_restatement"], record["importance"], record["keywords"]) == ("fact", 0.5, [])
    assert MemoryEntry("x").keywords is not MemoryEntry("y").keywords


@pytest.mark.parametrize("cls, record", [
    (MemoryEntry, {"id": "1", "content": "c", "memory_type": "semantic", "score": 2.0}),
    (Checkpoint, {"id": "2", "agent_id": "a", "name": "n", "commit_hash": None, "extra": 1}),
    (ActivityLog, {"id": "3", "agent_id": "a", "log_type": "mutation", "action": "create",
                   "resource_type": "memory", "resource_id": "1", "actor_type": "agent", "actor_id": "a"}),
])
def test_from_dict_keeps_fields_and_drops_other_keys(cls, record):
    made = cls.from_dict(record)
    back = made.to_dict()
    assert back["id"] == record["id"] and list(back)[0] == "id"
    assert all(back[k] == v for k, v in record.items() if k in back)
    assert "score" not in back and "extra" not in back
    assert made == cls.from_dict(back)
