"""File contexts made from text, their removal by id, and the agent summary."""

import hashlib

import pytest

from sourcevault_support import AGENT, store  # noqa: F401


def put(store, path="virtual/python/api.py", content="def f():\n    return 1\n", **extra):
    args = dict(agent_id=AGENT, file_path=path, content=content, language="python", session_id="",
                keywords=[], content_summary="")
    args.update(extra)
    return store.store_file_context(**args)


def test_a_text_becomes_an_ordinary_record_of_one_text_chunk(store):
    result = put(store, path="virtual/python/../python/api.py", content="a\r\nb\n", keywords=["k"],
                 content_summary="two lines")
    records = store._load_agent_data(AGENT, "file_contexts")
    assert len(records) == 1
    record = records[0]
    assert result == {"context_id": record["id"], "file_path": "virtual/python/api.py",
                      "message": "File chunks stored. Count: 1"}
    assert (record["file_path"], record["file_name"], record["language"]) == ("virtual/python/api.py", "api.py", "python")
    # The hash of a file holding this text, not of anything on disk at the path.
    assert record["content_hash"] == hashlib.sha256(b"a\nb\n").hexdigest()
    [chunk] = record["chunks"]
    assert (chunk["type"], chunk["content"], chunk["start_line"], chunk["end_line"]) == ("file", "line:1 a line:2 b", 1, 2)
    assert (chunk["keywords"], chunk["summary"]) == (["k"], "two lines")
    # Every other operation reads it like any other record.
    assert store.list_code_mems(AGENT)["items"] == [{"file_path": "virtual/python/api.py", "language": "python"}]
    assert store.retrieve_file_context(AGENT, "virtual/python/api.py")["status"] == "cache_hit"
    assert "k" in store._load_global_index()


def test_the_path_is_never_read(store, tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("private")
    put(store, path=str(secret), content="public")
    record = store._load_agent_data(AGENT, "file_contexts")[0]
    assert record["content_hash"] == hashlib.sha256(b"public").hexdigest()


def test_storing_the_same_path_again_replaces_the_record(store):
    first = put(store, content="one")
    second = put(store, content="two")
    assert first["context_id"] == second["context_id"]
    [record] = store._load_agent_data(AGENT, "file_contexts")
    assert record["chunks"][0]["content"] == "line:1 two"


def test_delete_context_removes_exactly_that_record(store):
    keep = put(store, path="virtual/python/a.py")["context_id"]
    gone = put(store, path="virtual/python/b.py")["context_id"]
    assert store.delete_context(agent_id=AGENT, context_id=gone[:8]) == {"context_id": gone[:8], "deleted_count": 0}
    assert store.delete_context(agent_id=AGENT, context_id=gone) == {"context_id": gone, "deleted_count": 1}
    assert [r["id"] for r in store._load_agent_data(AGENT, "file_contexts")] == [keep]
    assert all("virtual/python/b.py" not in paths for paths in store._load_global_index().values())
    assert store.delete_context(agent_id=AGENT, context_id=gone)["deleted_count"] == 0


def test_get_stats_summarises_the_agent(store):
    assert store.get_stats(AGENT) == {"agent_id": AGENT, "total_files": 0, "total_chunks": 0, "total_tokens": 0,
                                      "languages": {}, "coding_sessions": 0}
    put(store, path="a.py")
    put(store, path="b.go", language="go")
    store.record_session_activity(AGENT, "s1", "store", "a.py", 5)
    stats = store.get_stats(AGENT)
    assert stats["total_files"] == 2 and stats["total_chunks"] == 2 and stats["coding_sessions"] == 1
    assert stats["languages"] == {"python": 1, "go": 1}
    assert stats["total_tokens"] == sum(r["token_estimate"] for r in store._load_agent_data(AGENT, "file_contexts"))


@pytest.mark.parametrize("field, value", [("content", 1), ("keywords", "k"), ("content_summary", None)])
def test_argument_types(store, field, value):
    with pytest.raises(TypeError, match=f"Argument '{field}' has incorrect type"):
        put(store, **{field: value})
