"""The session manager's frame: sessions, checkpoints, the session record and the getter."""

import dataclasses

import pytest

from tarvoline_mcp.brisol import recallbank, recallsteward
from tarvoline_mcp.brisol.recallsteward import Recallsteward, SessionContext

AGENT = "agent-1"


def add(steward, *texts, agent=AGENT, **fields):
    return steward.add_memory(agent, [dict(lossless_restatement=t, **fields) for t in texts])["entry_ids"]


def session_logs(steward, agent=AGENT):
    return [log for log in steward.store.list_logs(agent) if log["action"] == "session_start"]


def test_whole_conversation_is_remembered_across_sessions(steward):
    add(steward, "The deploy runs on Fridays", topic="ops")
    started = steward.session_start(AGENT)
    assert started["context_loaded"] == 1
    assert steward._sessions[AGENT].working_memory[0]["content"] == "The deploy runs on Fridays"

    remembered = steward.auto_remember(AGENT, "My name is Ada and I love strong coffee in the morning")
    assert [f["topic"] for f in remembered["facts"]] == ["personal", "preferences"] and remembered["stored"]
    steward.add_memory(AGENT, [{"lossless_restatement": "Ada is building a compiler in Rust", "persons": ["Ada"]}])

    found = steward.search_memory(AGENT, "compiler Rust")
    assert found["count"] >= 1 and found["results"][0]["content"] == "Ada is building a compiler in Rust"
    cp = steward.conversation_checkpoint(AGENT, "Talked about coffee", ["coffee"])
    checkpoint = steward.store.get_checkpoint_by_id(AGENT, cp["checkpoint_id"])
    assert checkpoint["checkpoint_type"] == "session" and checkpoint["commit_hash"]
    assert checkpoint["metadata"] == {"key_points": ["coffee"]}

    session_id = started["session_id"]
    ended = steward.session_end(AGENT, "Ada likes coffee and Rust", ["name: Ada", "builds a compiler"])
    assert ended == {"status": "OK", "message": "Session ended for agent " + AGENT, "checkpoint_created": True}
    assert AGENT not in steward._sessions
    last = steward.store.list_checkpoints(AGENT)[0]
    assert last["name"].startswith("Session_") and last["description"] == "Ada likes coffee and Rust"
    assert last["metadata"] == {"key_points": ["name: Ada", "builds a compiler"], "session_id": session_id}

    # A new manager on the same root: the next session sees what the first one stored.
    later = Recallsteward(str(steward.store.root_path))
    again = later.session_start(AGENT)
    assert again["context_loaded"] == 4 and again["session_id"] != session_id
    assert later.get_context_answer(AGENT, "what coffee does Ada like")["context"]
    assert later.what_do_i_know(AGENT)["known_persons"] == ["Ada"]
    assert len(session_logs(later)) == 2


@pytest.mark.parametrize("stored, loaded", [(0, 0), (3, 3), (12, 5)])
def test_session_start_preloads_the_newest_memories(steward, stored, loaded):
    ids = add(steward, *[f"memory {i}" for i in range(stored)])
    result = steward.session_start(AGENT)
    assert list(result) == ["status", "session_id", "agent_id", "context_loaded", "message"]
    assert result["context_loaded"] == loaded
    assert result["message"] == "Session started for agent " + AGENT
    assert [m["id"] for m in steward._sessions[AGENT].working_memory] == ids[::-1][:loaded]


def test_session_start_without_context_still_ensures_and_logs(steward, monkeypatch):
    add(steward, "something")
    result = steward.session_start("fresh", auto_pull_context=0)
    assert result["context_loaded"] == 0 and steward._sessions["fresh"].working_memory == []
    assert (steward.store.agents_path / "fresh" / "memories.json").exists()
    log = session_logs(steward, "fresh")[0]
    assert (log["log_type"], log["resource_type"], log["resource_id"], log["actor_type"], log["actor_id"]) == (
        "access", "session", result["session_id"], "system", "system")


def test_a_second_start_replaces_the_session(steward):
    first = steward.session_start(AGENT)["session_id"]
    steward.search_memory(AGENT, "lost query")
    second = steward.session_start(AGENT)["session_id"]
    assert first != second and steward._sessions[AGENT].session_id == second
    assert steward._sessions[AGENT].recent_queries == []
    assert len(session_logs(steward)) == 2 and steward.store.count_checkpoints(AGENT) == 0


@pytest.mark.parametrize("summary, points, made", [
    ("summary", None, True),
    (None, ["point"], True),
    ("", [], False),
    (None, None, False),
])
def test_session_end_makes_a_checkpoint_only_with_something_to_keep(steward, summary, points, made):
    session_id = steward.session_start(AGENT)["session_id"]
    result = steward.session_end(AGENT, summary, points)
    assert result["checkpoint_created"] is made and AGENT not in steward._sessions
    checkpoints = steward.store.list_checkpoints(AGENT)
    assert len(checkpoints) == int(made)
    if made:
        assert checkpoints[0]["description"] == (summary or "")
        assert checkpoints[0]["metadata"] == {"key_points": points or [], "session_id": session_id}


def test_session_end_without_a_session_reports_no_checkpoint(steward):
    # Nothing is stored without an open session, and the report says so.
    result = steward.session_end(AGENT, "summary", ["point"])
    assert result == {"status": "OK", "message": "Session ended for agent " + AGENT, "checkpoint_created": False}
    assert steward.store.count_checkpoints(AGENT) == 0


def test_a_failing_checkpoint_leaves_the_session_open(steward, monkeypatch):
    steward.session_start(AGENT)

    def broken(**kwargs):
        raise OSError("disk full")

    monkeypatch.setattr(steward.store, "create_checkpoint", broken)
    with pytest.raises(OSError, match="disk full"):
        steward.session_end(AGENT, "summary")
    assert AGENT in steward._sessions


def test_conversation_checkpoints_need_no_session(steward):
    first = steward.conversation_checkpoint(AGENT, "")
    second = steward.conversation_checkpoint(AGENT, "same second", None)
    assert list(first) == ["status", "checkpoint_id"] and first["checkpoint_id"] != second["checkpoint_id"]
    records = steward.store.list_checkpoints(AGENT)
    assert len({r["name"] for r in records if r["name"].startswith("Checkpoint_")}) >= 1
    assert {r["description"] for r in records} == {"", "same second"}
    assert all(r["metadata"] == {"key_points": []} for r in records)
    assert steward._sessions == {}


@pytest.mark.parametrize("call, message", [
    (lambda s: s.session_start(1), "Argument 'agent_id' has incorrect type (expected str, got int)"),
    (lambda s: s.session_end(AGENT, 5), "Argument 'conversation_summary' has incorrect type"),
    (lambda s: s.session_end(AGENT, None, ("a",)), "Argument 'key_points' has incorrect type"),
    (lambda s: s.conversation_checkpoint(AGENT, None), "Argument 'conversation_summary' has incorrect type"),
])
def test_wrong_argument_types_fail_before_anything_happens(steward, call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(steward)
    assert steward._sessions == {} and steward.store.list_agents() == []


def test_session_context_is_a_real_data_class():
    assert dataclasses.is_dataclass(SessionContext) and SessionContext.__doc__ == "Current session state."
    names = [f.name for f in dataclasses.fields(SessionContext)]
    assert names == ["agent_id", "session_id", "started_at", "last_activity", "working_memory", "recent_queries",
                     "conversation_summary", "key_points"]
    a, b = SessionContext("a", "s"), SessionContext(agent_id="b", session_id="t")
    assert a.working_memory is not b.working_memory and a.conversation_summary == ""
    assert a.started_at[:4].isdigit() and a.last_activity >= a.started_at
    full = SessionContext("a", "s", "t0", "t1", [1, 2], [f"q{i}" for i in range(12)], "sum", ["k"])
    assert full.to_dict() == {"agent_id": "a", "session_id": "s", "started_at": "t0", "last_activity": "t1",
                              "working_memory_count": 2, "recent_queries": ["q7", "q8", "q9", "q10", "q11"],
                              "conversation_summary": "sum", "key_points": ["k"]}


@pytest.fixture
def getter(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(recallsteward, "_recallsteward", None)
    monkeypatch.setattr(recallsteward, "LocalRecallbank",
                        lambda root_path: recallbank.LocalRecallbank(root_path, enable_vectors=False))
    return recallsteward.get_recallsteward


def test_getter_builds_once_and_keeps_the_manager_of_its_root(getter, tmp_path):
    default = getter()
    assert getter() is default and getter("") is default and getter(None) is default
    assert str(default.store.root_path) == str(tmp_path / ".brisol_data")
    assert recallsteward._recallsteward is default

    other = getter(str(tmp_path / "other"))
    assert other is not default and getter() is other
    other.session_start(AGENT)
    # The same root, however it is written, keeps the live manager and its sessions.
    assert getter(str(tmp_path / "other")) is other
    assert getter(str(tmp_path / "." / "other")) is other
    assert AGENT in getter()._sessions
    assert getter("./.brisol_data") is not other


def test_getter_keeps_the_manager_when_building_fails(getter, tmp_path, monkeypatch):
    current = getter()

    def refuse(root_path):
        raise PermissionError("no access")

    monkeypatch.setattr(recallsteward, "LocalRecallbank", refuse)
    with pytest.raises(PermissionError):
        getter(str(tmp_path / "elsewhere"))
    assert getter() is current
    with pytest.raises(TypeError, match="Argument 'root_path'"):
        getter(3)


def test_manager_attributes(steward, root):
    assert isinstance(steward.store, recallbank.LocalRecallbank)
    assert str(steward.store.root_path) == str(root) and steward._sessions == {}
    assert steward.store.enable_vectors is False
