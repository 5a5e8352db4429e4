"""The memory stores the folder view is tested over, and a known set of records.

Every test runs over three stores with the same records: our own
`LocalRecallbank` (read natively), a Python subclass of it and a plain
stand-in object that offers only the store's public operations (both called
through their Python methods). Their answers must not differ.
"""

import pytest

from tarvoline_mcp.brisol import recallbank

AGENT = "agent-1"


class SubclassStore(recallbank.LocalRecallbank):
    """Our store's class, extended by a caller: called through Python."""


class StandInStore:
    """A store of a caller's own: forwards the public operations, records each call."""

    OPERATIONS = [
        "list_memories", "list_documents", "list_checkpoints", "list_logs", "count_memories", "count_documents",
        "count_checkpoints", "count_logs", "get_memory_by_id", "get_document_by_id", "get_checkpoint_by_id",
        "get_log_by_id", "add_memory", "add_document", "delete_memory", "delete_document", "delete_checkpoint",
        "delete_log", "list_agents",
    ]

    def __init__(self, inner):
        self.inner = inner
        self.calls = []

    def __getattr__(self, name):
        if name not in self.OPERATIONS:
            raise AttributeError(name)

        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return getattr(self.inner, name)(*args, **kwargs)

        return call


@pytest.fixture(params=["own", "subclass", "stand-in"])
def kind(request):
    return request.param


@pytest.fixture
def bank(kind, root, monkeypatch):
    """The real store under the one the view is given."""
    from recallbank_support import RecordingDAG

    monkeypatch.setattr(recallbank, "MemoryDAG", RecordingDAG)
    cls = SubclassStore if kind == "subclass" else recallbank.LocalRecallbank
    return cls(str(root), enable_vectors=False)


@pytest.fixture
def store(kind, bank):
    return StandInStore(bank) if kind == "stand-in" else bank


def put(bank, data_type, records):
    """Adds records with the given fields to the agent's list, as stored."""
    stored = bank._load_agent_data(AGENT, data_type) + list(records)
    bank._save_agent_data(AGENT, data_type, stored)


def memory(id, memory_type="episodic", created_at="2024-05-01T10:20:30.123456", **fields):
    return {"id": id, "content": "c-" + id, "memory_type": memory_type, "metadata": {}, "created_at": created_at,
            **fields}


def document(id, folder="knowledge", created_at="2024-05-01T10:00:00", **fields):
    return {"id": id, "filename": f"{id}.md", "content": "text of " + id, "folder": folder,
            "content_type": "markdown", "size_bytes": 9, "metadata": {}, "created_at": created_at, **fields}


def checkpoint(id, checkpoint_type="snapshot", created_at="2024-05-01T11:00:00", **fields):
    return {"id": id, "checkpoint_type": checkpoint_type, "name": "n", "metadata": {}, "created_at": created_at,
            **fields}


def log(id, log_type="mutation", created_at="2024-05-01T12:00:00", **fields):
    return {"id": id, "log_type": log_type, "action": "create", "details": {}, "created_at": created_at, **fields}
