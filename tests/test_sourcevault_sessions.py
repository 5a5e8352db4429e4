"""Listing, deletion, coding sessions and agents."""

import datetime
import os
import shutil

import pytest

from sourcevault_support import AGENT, agent_file, read_json, read_text, store, sv  # noqa: F401

TEN = [{"file_path": f"f{i}.py", "language": "python" if i % 2 else "text"} for i in range(10)]


def test_listing_of_a_new_agent(store):
    assert store.list_code_mems(AGENT) == {"total": 0, "items": []}
    assert sorted(os.listdir(store._get_agent_path(AGENT))) == [
        "coding_sessions.json", "file_contexts.json", "settings.json"]


@pytest.mark.parametrize(
    "limit, offset",
    [(50, 0), (3, 2), (0, 0), (5, 10), (5, 12), (50, -1), (1, -1), (-2, 0), (3, -20), (-8, -9), (2**62, 2**62),
     (2**70, 0), (2**70, 3), (2**70, -(2**70)), (-(2**70), 2**70), (2**63, -(2**63) + 4), (2**64, -3),
     (-(2**64), 2**64 + 2), (3, 2**70), (3, -(2**70)), (2**63 - 1, 2**63 - 1), (1e20, 1.5), (4.9, -1e30)],
)
def test_listing_slices_as_the_host(store, limit, offset):
    store._save_agent_data(AGENT, "file_contexts", TEN)
    listing = store.list_code_mems(AGENT, limit, offset)
    assert listing["total"] == 10
    assert listing["items"] == [{"file_path": r["file_path"], "language": r["language"]}
                                for r in TEN[int(offset):int(offset) + int(limit)]]


def test_listing_fills_missing_keys_with_none(store):
    store._save_agent_data(AGENT, "file_contexts", [{"language": "x", "file_path": "a"}, {}])
    assert store.list_code_mems(AGENT)["items"] == [
        {"file_path": "a", "language": "x"}, {"file_path": None, "language": None}]


def test_delete_code_mem_removes_every_record_of_the_path(store):
    store._save_agent_data(AGENT, "file_contexts", [
        {"file_path": "src/a.py"}, {"file_path": "b.py"}, {"file_path": "src//a.py"}])
    store._update_global_index("src/a.py", ["s", "t"])
    store._update_global_index("b.py", ["s"])
    assert store.delete_code_mem(AGENT, "src/./pkg/../a.py") is True
    assert store._load_agent_data(AGENT, "file_contexts") == [{"file_path": "b.py"}]
    assert read_json(store.global_index_path) == {"s": ["b.py"]}


def test_delete_of_an_uncached_path_changes_nothing(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py"}])
    store._update_global_index("x.py", ["s"])
    before = (read_text(agent_file(store, AGENT, "file_contexts")), read_text(store.global_index_path))
    assert store.delete_code_mem(AGENT, "x.py") is False
    assert (read_text(agent_file(store, AGENT, "file_contexts")), read_text(store.global_index_path)) == before


@pytest.mark.parametrize("path", [".", ""])
def test_record_without_path_matches_the_current_folder(store, path):
    store._save_agent_data(AGENT, "file_contexts", [{"language": "x"}])
    assert store.delete_code_mem(AGENT, path) is True


def sessions(store):
    return store._load_agent_data(AGENT, "coding_sessions")


SESSION_KEYS = ["session_id", "agent_id", "files_stored", "files_retrieved", "tokens_stored", "tokens_retrieved",
                "cache_hits", "cache_misses", "started_at", "ended_at"]


@pytest.mark.parametrize(
    "actions, expected",
    [
        ([("miss", "a.py", 0)], {"cache_misses": 1}),
        ([("store", "a.py", 100), ("store", "./a.py", 50)], {"files_stored": ["a.py"], "tokens_stored": 150}),
        ([("store", "a.py", 10), ("retrieve", "a.py", 7), ("retrieve", "b.py", 3)],
         {"files_stored": ["a.py"], "tokens_stored": 10, "files_retrieved": ["a.py", "b.py"],
          "tokens_retrieved": 10, "cache_hits": 2}),
        ([("delete", "a.py", 5)], {}),
        ([("Store", "a.py", 5)], {}),
    ],
)
def test_session_activity(store, actions, expected):
    for action, path, tokens in actions:
        store.record_session_activity(AGENT, "s1", action, path, tokens)
    (record,) = sessions(store)
    assert list(record) == SESSION_KEYS
    base = {"session_id": "s1", "agent_id": AGENT, "files_stored": [], "files_retrieved": [], "tokens_stored": 0,
            "tokens_retrieved": 0, "cache_hits": 0, "cache_misses": 0, "ended_at": ""}
    datetime.datetime.fromisoformat(record.pop("started_at"))
    assert record == {**base, **expected}


def test_session_tokens_past_64_bits_add_up_exactly(store):
    for tokens in (2**70, 2**70, 1e20, True):
        store.record_session_activity(AGENT, "s1", "store", "a.py", tokens)
    total = sessions(store)[0]["tokens_stored"]
    assert total == 2**71 + 10**20 + 1 and type(total) is int


def test_at_most_100_sessions_are_kept(store):
    for i in range(101):
        store.record_session_activity(AGENT, f"s{i}", "miss", "a.py")
    ids = [s["session_id"] for s in sessions(store)]
    assert ids == [f"s{i}" for i in range(1, 101)]
    store.record_session_activity(AGENT, "s0", "store", "a.py", 5)
    records = sessions(store)
    assert [s["session_id"] for s in records][-1] == "s0"
    assert (records[-1]["cache_misses"], records[-1]["tokens_stored"]) == (0, 5)
    assert len(records) == 100


def test_session_missing_a_key_fails_before_saving(store):
    store._save_agent_data(AGENT, "coding_sessions", [{"session_id": "s1"}])
    with pytest.raises(KeyError, match="files_stored"):
        store.record_session_activity(AGENT, "s1", "store", "a.py", 1)
    assert sessions(store) == [{"session_id": "s1"}]


def test_first_record_of_a_session_id_is_used(store):
    store._save_agent_data(AGENT, "coding_sessions", [
        {"session_id": "other"}, {"cache_misses": 0, "session_id": "s"}, {"cache_misses": 5, "session_id": "s"}])
    store.record_session_activity(AGENT, "s", "miss", "x")
    assert [s.get("cache_misses") for s in sessions(store)] == [None, 1, 5]


def test_list_agents(tmp_path):
    root = tmp_path / "cache"
    s = sv.CodingContextStore(str(root))
    assert s.list_agents() == []
    for agent in ("b", "team/alpha", "a"):
        s._ensure_agent(agent)
    (root / "agents" / "plain.txt").write_text("x")
    (root / "agents" / "vectors_only").mkdir()
    assert sorted(s.list_agents()) == ["a", "b", "team_alpha", "vectors_only"]
    shutil.rmtree(root / "agents")
    assert s.list_agents() == []


def test_delete_agent_data(store):
    store.store_file_chunks(AGENT, "a.py", [])
    store._update_global_index("a.py", ["s"])
    store.cache_chunk({"hash_id": "h", "content": "x"})
    (store._get_agent_path(AGENT) / "vectors.json").write_text("{}")
    assert store.delete_agent_data(AGENT) is True
    assert not store._get_agent_path(AGENT).exists()
    assert store._global_index == {"s": ["a.py"]} and store.get_cached_chunk("h") is not None
    assert store.delete_agent_data(AGENT) is False
    assert not store._get_agent_path(AGENT).exists()
    assert store.list_code_mems(AGENT)["total"] == 0


def test_delete_of_the_empty_agent_keeps_the_agents_folder(store):
    store._ensure_agent("other")
    store._ensure_agent("")
    assert store.delete_agent_data("") is False
    assert (store.agents_path / "other" / "file_contexts.json").exists()
