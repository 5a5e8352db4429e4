"""The memory family's record models: a memory, a checkpoint and an activity
log entry as data classes, with the dict forms that the memory store keeps
in its files.

The store writes plain dicts; these classes give callers a typed view of
them (`MemoryEntry.from_dict(record)`) and back (`to_dict()`).
"""

import dataclasses
import datetime
import uuid
from dataclasses import dataclass, field
from typing import Any

__all__ = ["MemoryEntry", "Checkpoint", "ActivityLog"]


def _new_id() -> str:
    return str(uuid.uuid4())


def _now() -> str:
    return datetime.datetime.now().isoformat()


@dataclass
class _Record:
    """`to_dict` and `from_dict` shared by the three records (a data class
    with no fields of its own, so type checkers see `self` as one)."""

    def to_dict(self) -> dict[str, Any]:
        """The record as the store keeps it: the id first, then the fields in order."""
        record = dataclasses.asdict(self)
        return {"id": record.pop("id"), **record}

    @classmethod
    def from_dict(cls, data: dict[str, Any]):
        """A record from a stored dict; keys that are not fields are left out."""
        names = {f.name for f in dataclasses.fields(cls)}
        return cls(**{k: v for k, v in data.items() if k in names})


@dataclass
class MemoryEntry(_Record):
    """One remembered fact of an agent."""

    content: str
    id: str = field(default_factory=_new_id)
    lossless_restatement: str = ""
    memory_type: str = "episodic"
    keywords: list[str] = field(default_factory=list)
    persons: list[str] = field(default_factory=list)
    entities: list[str] = field(default_factory=list)
    topic: str = ""
    importance: float = 0.5
    metadata: dict[str, Any] = field(default_factory=dict)
    agent_id: str = ""
    created_at: str = field(default_factory=_now)
    updated_at: str = field(default_factory=_now)

    def __post_init__(self):
        if not self.lossless_restatement:
            self.lossless_restatement = self.content


@dataclass
class Checkpoint(_Record):
    """A marked point in an agent's memory, with its memory counts per kind."""

    agent_id: str
    name: str
    id: str = field(default_factory=_new_id)
    checkpoint_type: str = "snapshot"
    description: str = ""
    commit_hash: str | None = None
    memory_counts: dict[str, int] = field(default_factory=dict)
    metadata: dict[str, Any] = field(default_factory=dict)
    created_at: str = field(default_factory=_now)


@dataclass
class ActivityLog(_Record):
    """One entry of an agent's activity log."""

    agent_id: str
    log_type: str
    action: str
    resource_type: str
    resource_id: str
    actor_type: str
    actor_id: str
    id: str = field(default_factory=_new_id)
    details: dict[str, Any] = field(default_factory=dict)
    created_at: str = field(default_factory=_now)
