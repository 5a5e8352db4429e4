"""Invalidation and stale clean-up."""

import datetime
import json
import os

import pytest

from sourcevault_support import AGENT, agent_file, freshness_hash, read_json, read_text, store, sv, write  # noqa: F401


def contexts(store):
    return store._load_agent_data(AGENT, "file_contexts")


def test_invalidate_an_uncached_path(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py"}])
    store._update_global_index("a.py", ["s"])
    before = (read_text(agent_file(store, AGENT, "file_contexts")), read_text(store.global_index_path))
    assert store.invalidate_with_vectors(AGENT, "b.py") == {"removed": False, "hash_ids": []}
    assert (read_text(agent_file(store, AGENT, "file_contexts")), read_text(store.global_index_path)) == before


@pytest.mark.parametrize(
    "record, hashes",
    [
        ({"chunks": [{"hash_id": "h1"}, {"hash_id": ""}, {}, {"hash_id": "h2"}]}, ["h1", "h2"]),
        ({}, []),
        ({"chunks": [{"name": "x"}]}, []),
    ],
)
def test_invalidate_with_vectors(store, record, hashes):
    store._save_agent_data(AGENT, "file_contexts", [
        {"file_path": "src/a.py", **record}, {"file_path": "b.py"}, {"file_path": "src/a.py", "second": True}])
    store._update_global_index("src/a.py", ["s", "t"])
    store._update_global_index("b.py", ["s"])
    result = store.invalidate_with_vectors(AGENT, "src//./a.py")
    assert result == {"removed": True, "hash_ids": hashes, "file_path": "src/a.py"}
    assert list(result) == ["removed", "hash_ids", "file_path"]
    # Only the first record of the path goes; the path leaves the index all the same.
    assert contexts(store) == [{"file_path": "b.py"}, {"file_path": "src/a.py", "second": True}]
    assert read_json(store.global_index_path) == {"s": ["b.py"]}


def test_invalidate_stale(store, tmp_path):
    same = write(tmp_path / "same.py", "a\r\nb\r\n", newline="")
    eol = write(tmp_path / "eol.py", "a\r\nb\r\n", newline="")
    changed = write(tmp_path / "changed.py", "x = 1\n")
    gone = str(tmp_path / "gone.py")
    nohash = write(tmp_path / "nohash.py", "y\n")
    folder = tmp_path / "folder.py"
    folder.mkdir()
    fifo = tmp_path / "fifo.py"
    os.mkfifo(fifo)
    records = [
        {"file_path": same, "content_hash": freshness_hash(same), "chunks": [{"hash_id": "s1"}]},
        {"file_path": eol, "content_hash": freshness_hash(eol)},
        {"file_path": changed, "content_hash": freshness_hash(changed), "chunks": [{"hash_id": "c1"}, {"hash_id": "c2"}]},
        {"file_path": gone, "content_hash": "x", "chunks": [{"hash_id": "g1"}, {"hash_id": "c1"}]},
        {"file_path": nohash},
        {"file_path": str(folder), "content_hash": "x"},
        {"file_path": str(fifo), "content_hash": "x"},
        {"file_path": "", "content_hash": "x"},
        {"file_path": changed + "/../changed.py", "content_hash": freshness_hash(changed) + "-other"},
    ]
    store._save_agent_data(AGENT, "file_contexts", records)
    for r in records:
        if r["file_path"]:
            store._update_global_index(r["file_path"], ["shared", r["file_path"]])
    write(eol, "a\nb\n", newline="")
    write(changed, "x = 2\n")
    result = store.invalidate_stale(AGENT)
    assert result == {"invalidated": 4, "hash_ids": ["c1", "c2", "g1", "c1"],
                      "files": [changed, gone, nohash, changed + "/../changed.py"]}
    kept = [r["file_path"] for r in contexts(store)]
    assert kept == [same, eol, str(folder), str(fifo), ""]
    index = read_json(store.global_index_path)
    assert index["shared"] == [same, eol, str(folder), str(fifo)]
    assert changed not in index and gone not in index


def test_invalidate_stale_with_nothing_stale_writes_nothing(store, tmp_path):
    path = write(tmp_path / "a.py", "x\n")
    store.store_file_chunks(AGENT, path, [])
    before = os.stat(agent_file(store, AGENT, "file_contexts")).st_mtime_ns
    index_before = os.stat(store.global_index_path).st_mtime_ns
    assert store.invalidate_stale(AGENT) == {"invalidated": 0, "hash_ids": [], "files": []}
    assert os.stat(agent_file(store, AGENT, "file_contexts")).st_mtime_ns == before
    assert os.stat(store.global_index_path).st_mtime_ns == index_before


def stamp(days_ago, **delta):
    return (datetime.datetime.now() - datetime.timedelta(days=days_ago, **delta)).isoformat()


@pytest.mark.parametrize(
    "config_days, argument, threshold",
    [(7, None, 7), (7, 0, 7), (7, 1, 1), (None, None, 30), (7, 2.9, 2), (7, True, 1)],
)
def test_cleanup_threshold(tmp_path, config_days, argument, threshold):
    root = tmp_path / "cache"
    root.mkdir()
    config = {"version": "1.0.0"} if config_days is None else {"stale_days_threshold": config_days}
    (root / "config.json").write_text(json.dumps(config))
    s = sv.CodingContextStore(str(root))
    ages = [0.5, 1.5, 6, 8, 29, 31]
    s._save_agent_data(AGENT, "file_contexts", [{"file_path": f"{a}.py", "last_accessed_at": stamp(a)} for a in ages])
    result = s.cleanup_stale_contexts(AGENT, argument)
    kept = [a for a in ages if a < threshold]
    assert result == {"status": "ok", "removed_count": len(ages) - len(kept), "remaining_count": len(kept),
                      "threshold_days": threshold}
    assert [r["file_path"] for r in s._load_agent_data(AGENT, "file_contexts")] == [f"{a}.py" for a in kept]


def test_cleanup_of_records_without_access_time(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a"}, {"file_path": "b", "last_accessed_at": stamp(0)}])
    assert store.cleanup_stale_contexts(AGENT)["removed_count"] == 1


def test_cleanup_with_negative_days_drops_everything(store):
    store._save_agent_data(AGENT, "file_contexts", [{"last_accessed_at": stamp(0)}])
    assert store.cleanup_stale_contexts(AGENT, -1)["remaining_count"] == 0


@pytest.mark.parametrize("days, message", [
    (2**70, "Python int too large to convert to C int"),
    (-(2**70), "Python int too large to convert to C int"),
    (1e20, "Python int too large to convert to C int"),
    (10**9, "days=1000000000; must have magnitude <= 999999999"),
])
def test_cleanup_with_too_many_days_fails_as_the_host(store, days, message):
    store._save_agent_data(AGENT, "file_contexts", [{"last_accessed_at": stamp(0)}])
    with pytest.raises(OverflowError, match=message):
        store.cleanup_stale_contexts(AGENT, days)
    assert len(store._load_agent_data(AGENT, "file_contexts")) == 1


def test_cleanup_without_removal_writes_nothing(store):
    store._save_agent_data(AGENT, "file_contexts", [{"last_accessed_at": stamp(0)}])
    before = os.stat(agent_file(store, AGENT, "file_contexts")).st_mtime_ns
    assert store.cleanup_stale_contexts(AGENT)["removed_count"] == 0
    assert os.stat(agent_file(store, AGENT, "file_contexts")).st_mtime_ns == before


def test_cleanup_with_a_threshold_that_is_no_number(tmp_path):
    root = tmp_path / "cache"
    root.mkdir()
    (root / "config.json").write_text('{"stale_days_threshold": "7"}')
    with pytest.raises(TypeError):
        sv.CodingContextStore(str(root)).cleanup_stale_contexts(AGENT)


def test_stale_record_with_unreadable_chunks_still_goes(store, tmp_path):
    store._save_agent_data(AGENT, "file_contexts", [
        {"file_path": str(tmp_path / "gone.py"), "chunks": [{"hash_id": "h1"}, "not a chunk", {"hash_id": "h2"}]},
        {"file_path": str(tmp_path / "gone2.py"), "chunks": None},
    ])
    result = store.invalidate_stale(AGENT)
    assert result["hash_ids"] == ["h1"] and result["invalidated"] == 2
    assert contexts(store) == []


def test_cleanup_uses_a_replaced_configuration(store):
    store._save_agent_data(AGENT, "file_contexts", [{"last_accessed_at": stamp(3)}, {"last_accessed_at": stamp(1)}])
    store._config = {"stale_days_threshold": 2}
    assert store.cleanup_stale_contexts(AGENT) == {"status": "ok", "removed_count": 1, "remaining_count": 1,
                                                   "threshold_days": 2}
    assert read_json(store.config_path)["stale_days_threshold"] == 30
