"""File context storage and retrieval with freshness verdicts."""

import datetime
import json
import os
import threading
import uuid

import pytest

from sourcevault_support import (  # noqa: F401
    AGENT,
    agent_file,
    chunk,
    freshness_hash,
    host_text,
    read_json,
    read_text,
    store,
    sv,
    write,
)

RECORD_KEYS = [
    "file_path", "file_name", "compact_skeleton", "chunks", "language", "agent_id", "session_id",
    "last_accessed_at", "token_estimate", "file_modified_at", "content_hash", "id", "created_at", "access_count",
]


def contexts(store, agent=AGENT):
    return store._load_agent_data(agent, "file_contexts")


def test_new_record(store, tmp_path):
    path = write(tmp_path / "app.py", "import os\n")
    chunks = [chunk("a", token_count=7), chunk("b", "line:2 b", token_count=5)]
    result = store.store_file_chunks(AGENT, path, chunks, "python", "s1")
    assert result == {"file_path": path, "message": "File chunks stored. Count: 2"}
    (record,) = contexts(store)
    assert list(record) == RECORD_KEYS
    assert record["file_name"] == "app.py"
    assert record["chunks"] == chunks
    assert (record["language"], record["agent_id"], record["session_id"]) == ("python", AGENT, "s1")
    assert record["token_estimate"] == 12
    assert record["content_hash"] == freshness_hash(path)
    assert uuid.UUID(record["id"]).version == 4 and len(record["id"]) == 36
    assert record["access_count"] == 1
    assert record["created_at"] == record["last_accessed_at"] == record["file_modified_at"]
    datetime.datetime.fromisoformat(record["created_at"])
    flow = json.loads(record["compact_skeleton"])
    assert record["compact_skeleton"] == json.dumps(flow)
    expected_flow = sv.ContextTreeBuilder().build(chunks, path)
    assert list(flow["index"]) == list(expected_flow["index"])
    assert flow["tree"]["content"] == "File: app.py"


def test_defaults(store, tmp_path):
    store.store_file_chunks(AGENT, "x.py", [])
    (record,) = contexts(store)
    assert (record["language"], record["session_id"]) == ("auto", "")


def test_restore_of_the_same_path_updates_in_place(store, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "a.py", "x = 1\n")
    store.store_file_chunks(AGENT, "other.py", [chunk("o")])
    store.store_file_chunks(AGENT, "src/../a.py", [chunk("a")])
    first = contexts(store)[1]
    first_created = first["created_at"]
    store.store_file_chunks(AGENT, "./a.py", [chunk("b"), chunk("c", "line:9 c")], "text", "s2")
    records = contexts(store)
    assert len(records) == 2
    record = records[1]
    assert list(record) == RECORD_KEYS
    assert record["file_path"] == "a.py"
    assert record["file_name"] == "a.py"
    assert (record["id"], record["created_at"]) == (first["id"], first_created)
    assert record["access_count"] == 2
    assert (record["language"], record["session_id"]) == ("text", "s2")
    assert len(record["chunks"]) == 2


def test_restore_keeps_extra_keys_and_adds_missing_ones(store):
    store._save_agent_data(AGENT, "file_contexts", [{"extra": 1, "file_path": "a.py", "storage_mode": "full"}])
    store.store_file_chunks(AGENT, "a.py", [])
    (record,) = contexts(store)
    assert list(record)[:3] == ["extra", "file_path", "storage_mode"]
    assert record["access_count"] == 1 and "id" not in record
    assert store.retrieve_file_context(AGENT, "a.py")["storage_mode"] == "full"


@pytest.mark.parametrize(
    "chunks, tokens",
    [([], 0), ([{"token_count": 3}, {}], 3), ([{"token_count": 2.5}, {"token_count": 1}], 3.5),
     ([{"token_count": True}], 1), ([{"token_count": 2**62}] * 3, 3 * 2**62),
     ([{"token_count": 10**40}, {"token_count": 2}], 10**40 + 2),
     ([{"token_count": 2**63 - 1}, {"token_count": 1}, {"token_count": -(2**63)}], 0)],
)
def test_token_estimate_sums_token_counts(store, chunks, tokens):
    store.store_file_chunks(AGENT, "a.py", chunks)
    estimate = contexts(store)[0]["token_estimate"]
    assert estimate == tokens and type(estimate) is type(tokens)


def test_bad_token_count_stores_nothing(store):
    with pytest.raises(TypeError):
        store.store_file_chunks(AGENT, "a.py", [chunk(token_count="3")])
    assert contexts(store) == []
    assert store._global_index == {}


def test_store_and_index(store):
    chunks = [chunk("alpha", keywords=["k1", "k2"]), chunk("beta", "line:3 beta")]
    store.store_file_chunks(AGENT, "pkg//mod.py", chunks)
    expected_symbols = list(sv.ContextTreeBuilder().build(chunks, "pkg/mod.py")["index"])
    assert list(store._global_index) == expected_symbols
    assert all(paths == ["pkg/mod.py"] for paths in store._global_index.values())
    assert read_json(store.global_index_path) == store._global_index
    store.store_file_chunks(AGENT, "pkg/mod.py", [])
    assert store._global_index == {} and read_json(store.global_index_path) == {}


def test_failed_flow_build_keeps_the_index(store):
    store._update_global_index("a.py", ["keep"])
    bad = [chunk("x", summary=5)]
    store.store_file_chunks(AGENT, "a.py", bad)
    flow = json.loads(contexts(store)[0]["compact_skeleton"])
    assert list(flow) == ["error", "tree", "index"] and flow["tree"] is None and flow["index"] is None
    assert store._global_index == {"keep": ["a.py"]}
    assert store.retrieve_file_context(AGENT, "a.py")["code_flow"] == flow


def test_line_numbers_past_64_bits_reach_the_code_flow(store):
    store.store_file_chunks(AGENT, "a.py", [chunk("f", start=2**70, end=10**30)])
    flow = json.loads(contexts(store)[0]["compact_skeleton"])
    assert list(flow) == ["tree", "index"] and list(flow["index"]) == ["f"]
    assert [node["line"] for node in flow["tree"]["children"]] == [2**70, 10**30]


def test_access_count_past_64_bits_stays_an_integer(store, tmp_path):
    path = write(tmp_path / "a.py", "x = 1\n")
    store.store_file_chunks(AGENT, path, [chunk("f")])
    records = contexts(store)
    records[0]["access_count"] = 2**63 - 1
    store._save_agent_data(AGENT, "file_contexts", records)
    store.retrieve_file_context(AGENT, path)
    count = contexts(store)[0]["access_count"]
    assert count == 2**63 and type(count) is int


def test_miss(store):
    store.store_file_chunks(AGENT, "a.py", [])
    before = read_text(agent_file(store, AGENT, "file_contexts"))
    assert store.retrieve_file_context(AGENT, "./b//c.py") == {
        "status": "cache_miss",
        "file_path": "b/c.py",
        "message": "File not found in coding context cache.",
    }
    assert read_text(agent_file(store, AGENT, "file_contexts")) == before


def test_hit_counts_accesses(store, tmp_path):
    path = write(tmp_path / "a.py", "x = 1\n")
    chunks = [chunk("f")]
    store.store_file_chunks(AGENT, path, chunks)
    skeleton = json.loads(contexts(store)[0]["compact_skeleton"])
    first = store.retrieve_file_context(AGENT, path)
    assert first == {
        "status": "cache_hit",
        "freshness": "fresh",
        "file_path": path,
        "code_flow": skeleton,
        "storage_mode": None,
        "message": "Code Mem retrieved. Status: fresh",
    }
    assert list(first) == ["status", "freshness", "file_path", "code_flow", "storage_mode", "message"]
    second = store.retrieve_file_context(AGENT, path)
    assert second["freshness"] == "fresh"
    record = contexts(store)[0]
    assert record["access_count"] == 3
    assert record["last_accessed_at"] >= record["file_modified_at"]


def make_fifo(path):
    os.mkfifo(path)
    return str(path)


@pytest.mark.parametrize(
    "setup, stored_hash, verdict",
    [
        (lambda p: None, "", "missing"),
        (lambda p: os.mkdir(p), "", "unknown"),
        (make_fifo, "", "unknown"),
        (lambda p: os.symlink(str(p) + ".nowhere", p), "", "missing"),
    ],
)
def test_freshness_of_what_is_no_regular_file(store, tmp_path, setup, stored_hash, verdict):
    path = tmp_path / "thing.py"
    setup(path)
    store.store_file_chunks(AGENT, str(path), [])
    assert contexts(store)[0]["content_hash"] == stored_hash
    # A FIFO or folder is never opened for reading, so neither call waits.
    assert store.retrieve_file_context(AGENT, str(path))["freshness"] == verdict


@pytest.mark.parametrize(
    "original, newline, change, verdict",
    [
        ("a\nb\n", None, lambda p: write(p, "a\r\nb\r\n", newline=""), "fresh"),
        ("a\r\nb\r\n", "", lambda p: write(p, "a\nb\n", newline=""), "fresh"),
        ("a\nb\n", None, lambda p: write(p, "a\nc\n"), "stale"),
        ("a\nb\n", None, os.remove, "missing"),
        ("a\nb\n", None, lambda p: None, "fresh"),
    ],
)
def test_freshness_after_a_change(store, tmp_path, original, newline, change, verdict):
    path = write(tmp_path / "a.py", original, newline=newline)
    store.store_file_chunks(AGENT, path, [])
    change(path)
    assert store.retrieve_file_context(AGENT, path)["freshness"] == verdict


def test_missing_then_created_is_stale(store, tmp_path):
    path = str(tmp_path / "later.py")
    store.store_file_chunks(AGENT, path, [])
    assert store.retrieve_file_context(AGENT, path)["freshness"] == "missing"
    write(path, "")
    assert store.retrieve_file_context(AGENT, path)["freshness"] == "stale"


@pytest.mark.parametrize("content", [b"\xef\xbb\xbfx = 1\n", b"bad \xff\xfe bytes\r\n", b"\xed\xa0\x80", b""])
def test_content_hash_is_the_hosts_freshness_hash(store, tmp_path, content):
    path = tmp_path / "a.py"
    path.write_bytes(content)
    store.store_file_chunks(AGENT, str(path), [])
    assert contexts(store)[0]["content_hash"] == freshness_hash(path)
    assert store.retrieve_file_context(AGENT, str(path))["freshness"] == "fresh"


def test_relative_paths_are_taken_against_the_working_folder(store, tmp_path, monkeypatch):
    (tmp_path / "src").mkdir()
    write(tmp_path / "src" / "m.py", "y = 2\n")
    monkeypatch.chdir(tmp_path / "src")
    store.store_file_chunks(AGENT, "m.py", [])
    assert contexts(store)[0]["content_hash"] == freshness_hash(tmp_path / "src" / "m.py")


def test_broken_skeleton_fails_after_counting(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py", "compact_skeleton": "{oops"}])
    with pytest.raises(json.JSONDecodeError):
        store.retrieve_file_context(AGENT, "a.py")
    assert contexts(store)[0]["access_count"] == 1


def test_uncountable_access_still_answers(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py", "access_count": "many"}])
    result = store.retrieve_file_context(AGENT, "a.py")
    assert result["status"] == "cache_hit" and result["code_flow"] == {}
    assert contexts(store) == [{"file_path": "a.py", "access_count": "many"}]


def test_records_of_other_agents_are_separate(store):
    store.store_file_chunks("one", "a.py", [])
    assert store.retrieve_file_context("two", "a.py")["status"] == "cache_miss"


def all_json_files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(".json"):
                yield os.path.join(folder, name)


def test_every_file_reads_back_as_the_hosts_json_text(store, tmp_path):
    # Text that exercises the writer: non-ASCII, astral characters, escapes,
    # a lone surrogate, numbers of every kind, nesting and empty containers.
    odd = "caf\u00e9 \U0001f600 \"q\" \\ \t\n\x7f \udc80 /"
    path = write(tmp_path / "odd.py", "print('\u00e9')\n")
    chunks = [
        chunk("f\u00e9", "line:1 " + odd, keywords=["k\u00e9", odd], vector=[0.1, 1e-05, 1e16, -0.0]),
        chunk("g", "line:2 g", extra={"big": 2**70, "neg": -(2**63), "f": 1.5, "n": None, "e": [], "d": {}}),
    ]
    for c in chunks:
        store.cache_chunk(c)
    store.store_file_chunks(AGENT, path, chunks, "pyth\u00f6n", "sess\u00e9")
    store.store_file_chunks("\u0430\u0433\u0435\u043d\u0442", "x.py", chunks[1:])
    store.retrieve_file_context(AGENT, path)
    store.record_session_activity(AGENT, "s\u00e9", "store", path, 10)
    checked = 0
    for file in all_json_files(store.root_path):
        text = read_text(file)
        assert text == host_text(json.loads(text)), file
        checked += 1
    assert checked == 9
    (record,) = contexts(store)
    assert record["chunks"] == chunks
    assert record["chunks"][0]["vector"] == [0.1, 1e-05, 1e16, -0.0]


def test_threads_storing_different_files_lose_nothing(store):
    def work(worker):
        for i in range(25):
            store.store_file_chunks(AGENT, f"w{worker}/f{i}.py", [chunk(f"n{worker}_{i}")])
            store.retrieve_file_context(AGENT, f"w{worker}/f{i}.py")

    threads = [threading.Thread(target=work, args=(w,)) for w in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    records = contexts(store)
    assert sorted(r["file_path"] for r in records) == sorted(f"w{w}/f{i}.py" for w in range(6) for i in range(25))
    assert all(r["access_count"] == 2 for r in records)
    assert len(store._global_index) == 150
    assert read_json(store.global_index_path) == store._global_index


def test_threads_counting_the_same_file_lose_nothing(store):
    store.store_file_chunks(AGENT, "a.py", [])

    def work():
        for _ in range(40):
            store.retrieve_file_context(AGENT, "a.py")
            store.record_session_activity(AGENT, "s", "retrieve", "a.py", 2)

    threads = [threading.Thread(target=work) for _ in range(5)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert contexts(store)[0]["access_count"] == 201
    (session,) = store._load_agent_data(AGENT, "coding_sessions")
    assert (session["cache_hits"], session["tokens_retrieved"]) == (200, 400)


def test_holding_the_lock_groups_operations(store):
    assert store._lock is store._lock
    done = threading.Event()

    def other():
        store.store_file_chunks(AGENT, "b.py", [])
        done.set()

    with store._lock:
        records = store._load_agent_data(AGENT, "file_contexts")  # re-entrant in the holding thread
        worker = threading.Thread(target=other)
        worker.start()
        assert not done.wait(0.2)  # the other thread waits for the lock
        records.append({"file_path": "a.py"})
        store._save_agent_data(AGENT, "file_contexts", records)
    worker.join()
    assert [r["file_path"] for r in contexts(store)] == ["a.py", "b.py"]


def test_lock_acquire_and_release(store):
    lock = store._lock
    assert lock.acquire() and lock.acquire(False) and lock._is_owned()
    lock.release()
    lock.release()
    assert not lock._is_owned()
    with pytest.raises(RuntimeError):
        lock.release()
    with pytest.raises(ValueError):
        lock.acquire(False, 1)
    result = []
    with lock:
        t = threading.Thread(target=lambda: result.append(lock.acquire(timeout=0.05)))
        t.start()
        t.join()
    assert result == [False]
