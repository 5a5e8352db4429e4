"""Documents, checkpoints and the activity log."""

import pytest

DOCUMENT_KEYS = ["id", "filename", "content", "folder", "content_type", "size_bytes", "description", "tags",
                 "metadata", "agent_id", "created_at", "updated_at"]
CHECKPOINT_KEYS = ["id", "agent_id", "checkpoint_type", "name", "description", "commit_hash", "memory_counts",
                   "metadata", "created_at"]
LOG_KEYS = ["id", "agent_id", "log_type", "action", "resource_type", "resource_id", "actor_type", "actor_id",
            "details", "created_at"]


def last_log(store):
    log = store._load_agent_data("a", "logs")[-1]
    return [log[k] for k in LOG_KEYS[2:8]]


# --- documents ---

@pytest.mark.parametrize("content, size", [("ab\u00e9", 4), ("", 0), ("\U0001f600", 4)])
def test_document_record(memory_store, content, size):
    doc_id = memory_store.add_document("a", "notes.md", content)
    [doc] = memory_store._load_agent_data("a", "documents")
    assert list(doc) == DOCUMENT_KEYS and doc["id"] == doc_id
    assert (doc["folder"], doc["content_type"], doc["size_bytes"], doc["description"], doc["tags"],
            doc["metadata"]) == ("knowledge", "markdown", size, "", [], {})
    assert last_log(memory_store) == ["mutation", "create", "document", doc_id, "user", "a"]


def test_document_that_cannot_be_encoded_writes_nothing(memory_store, root):
    with pytest.raises(UnicodeEncodeError):
        memory_store.add_document("a", "x", "bad \udc80")
    assert not (root / "agents" / "a").exists()


def test_documents_by_folder(memory_store):
    ids = [memory_store.add_document("a", f"d{i}", "x", folder=f) for i, f in enumerate(["k", "n", "k"])]
    assert memory_store.count_documents("a") == 3 and memory_store.count_documents("a", "k") == 2
    assert {d["id"] for d in memory_store.list_documents("a", "k")} == {ids[0], ids[2]}
    assert memory_store.list_documents("a", "none") == [] and len(memory_store.list_documents("a", limit=-1)) == 2
    assert memory_store.get_document_by_id("a", ids[1][:8])["filename"] == "d1"
    assert memory_store.delete_document("a", ids[1][:8]) is False
    assert memory_store.delete_document("a", ids[1]) is True
    assert last_log(memory_store) == ["mutation", "delete", "document", ids[1], "user", "a"]
    assert memory_store.count_documents("a") == 2


def test_documents_within_one_tick_keep_stored_order(memory_store):
    memory_store._save_agent_data("a", "documents", [{"id": "1", "created_at": "t"}, {"id": "2", "created_at": "t"}])
    assert [d["id"] for d in memory_store.list_documents("a")] == ["1", "2"]


# --- checkpoints ---

def test_checkpoint_commits_staged_memories_once(memory_store):
    memory_store.add_memory("a", "x", memory_type="semantic")
    first = memory_store.create_checkpoint("a", "n")
    second = memory_store.create_checkpoint("a", "m", checkpoint_type="session", description="d", metadata={"k": 1})
    one, two = (memory_store.get_checkpoint_by_id("a", i) for i in (first, second))
    assert list(one) == CHECKPOINT_KEYS
    assert isinstance(one["commit_hash"], str) and two["commit_hash"] is None
    assert one["memory_counts"] == {"episodic": 0, "semantic": 1, "procedural": 0, "working": 0}
    assert (one["checkpoint_type"], one["description"], one["metadata"]) == ("snapshot", "", {})
    assert (two["checkpoint_type"], two["description"], two["metadata"]) == ("session", "d", {"k": 1})
    assert ("commit", "Checkpoint: n") in memory_store.dag.calls
    assert last_log(memory_store) == ["mutation", "create", "checkpoint", second, "agent", "a"]


def test_checkpoint_of_one_agent_does_not_commit_anothers_staging(memory_store):
    memory_store.add_memory("b", "x")
    cp = memory_store.create_checkpoint("a", "n")
    assert memory_store.get_checkpoint_by_id("a", cp)["commit_hash"] is None


def test_object_store_error_other_than_value_error_writes_no_checkpoint(memory_store):
    def broken(agent_id):
        raise RuntimeError("down")
    memory_store.dag.set_agent = broken
    with pytest.raises(RuntimeError):
        memory_store.create_checkpoint("a", "n")
    assert memory_store.count_checkpoints("a") == 0 and memory_store.count_logs("a") == 0


def test_checkpoint_listing_counting_and_deletion(memory_store):
    ids = [memory_store.create_checkpoint("a", f"c{i}", checkpoint_type=t)
           for i, t in enumerate(["snapshot"] * 21 + ["session"])]
    assert len(memory_store.list_checkpoints("a")) == 20
    assert memory_store.list_checkpoints("a", "snapshots") == [] and memory_store.count_checkpoints("a", "sessions") == 0
    assert memory_store.count_checkpoints("a", "session") == 1 and memory_store.count_checkpoints("a") == 22
    assert memory_store.get_checkpoint_by_id("a", ids[3][:8])["name"] == "c3"
    logs = memory_store.count_logs("a")
    assert memory_store.delete_checkpoint("a", ids[3][:8]) is False
    assert memory_store.delete_checkpoint("a", ids[3]) is True and memory_store.count_logs("a") == logs


# --- activity log ---

def test_log_record_and_lookup(memory_store):
    memory_store._log_activity("a", "access", "session_start", "session", "s1", "system", "system", {"k": 1})
    memory_store._log_activity("a", "access", "x", "y", "z", "system", "system", {})
    [first, second] = memory_store._load_agent_data("a", "logs")
    assert list(first) == LOG_KEYS and first["details"] == {"k": 1} and second["details"] == {}
    assert memory_store.get_log_by_id("a", first["id"][:8]) == first
    assert memory_store.get_log_by_id("a", "") == first
    assert memory_store.delete_log("a", first["id"][:8]) is False
    assert memory_store.delete_log("a", first["id"]) is True and memory_store.count_logs("a") == 1


def test_log_keeps_the_newest_thousand(memory_store):
    memory_store._save_agent_data("a", "logs", [{"id": str(i)} for i in range(1000)])
    memory_store._log_activity("a", "mutation", "create", "memory", "new", "agent", "a")
    logs = memory_store._load_agent_data("a", "logs")
    assert len(logs) == 1000 and logs[0]["id"] == "1" and logs[-1]["resource_id"] == "new"


@pytest.mark.parametrize("log_type, count", [(None, 3), ("", 3), ("mutation", 2), ("activity", 0)])
def test_logs_by_type(memory_store, log_type, count):
    memory_store.add_memory("a", "x")
    memory_store.add_document("a", "d", "y")
    memory_store._log_activity("a", "access", "session_start", "session", "s", "system", "system")
    assert memory_store.count_logs("a", log_type) == count
    assert len(memory_store.list_logs("a", log_type)) == count
    assert memory_store.list_logs("a", log_type, 0) == []


def test_log_arguments_are_text(memory_store):
    with pytest.raises(TypeError, match="Argument 'actor_id' has incorrect type"):
        memory_store._log_activity("a", "m", "c", "r", "i", "t", None)
