"""The message heuristics: auto_remember, should_remember, pre_response_check, am_i_missing_something."""

import pytest

from tarvoline_mcp.brisol.recallsteward import Recallsteward

AGENT = "agent-1"
FACT_KEYWORDS = {
    "personal": ["name", "identity"],
    "preferences": ["preference", "like", "preference"],
    "work": ["project", "work", "development"],
    "dates": ["date", "event", "schedule"],
    "conversation": [],
}


@pytest.mark.parametrize("message, topics", [
    ("", []),
    ("x" * 51, ["conversation"]),
    ("x" * 50, []),
    ("é" * 51, ["conversation"]),
    ("Honestly I like it, and I'm working on it every day of the week.", ["personal", "preferences", "work"]),
    ("I like tea and working on things", ["preferences", "work"]),
    ("this is who I am", []),
    ("I AM here", ["personal"]),
    ("I\u2019m happy to be here and to talk with you about many things", ["conversation"]),
    ("My NAME IS Ada, birthday in May, I don't like rain, my project ships", ["personal", "preferences", "work", "dates"]),
    ("The deadline is Friday", ["dates"]),
])
def test_auto_remember_stores_one_fact_per_category(steward, message, topics):
    result = steward.auto_remember(AGENT, message)
    assert list(result) == ["status", "extracted_facts", "facts", "stored"]
    assert [f["topic"] for f in result["facts"]] == topics and result["extracted_facts"] == len(topics)
    assert result["stored"] is bool(topics)
    for fact in result["facts"]:
        assert list(fact) == ["lossless_restatement", "topic", "keywords", "memory_type"]
        assert fact["lossless_restatement"] == message and fact["keywords"] == FACT_KEYWORDS[fact["topic"]]
        assert fact["memory_type"] == ("episodic" if fact["topic"] in ("dates", "conversation") else "semantic")
    memories = steward.store.list_memories(AGENT)[::-1]
    assert [(m["topic"], m["content"], m["keywords"], m["memory_type"]) for m in memories] == [
        (f["topic"], message, f["keywords"], f["memory_type"]) for f in result["facts"]]


def test_auto_remember_stores_through_the_managers_add_memory(steward):
    class Counting(Recallsteward):
        calls = []

        def add_memory(self, agent_id, memories):
            self.calls.append(len(memories))
            return super().add_memory(agent_id, memories)

    counting = Counting(str(steward.store.root_path))
    counting.auto_remember(AGENT, "I love Rust and I am building a compiler")
    assert counting.calls == [3]


@pytest.mark.parametrize("message, types, confidence", [
    ("", [], 0.1),
    ("the weather today", [], 0.1),
    ("this is who I am", ["personal_info"], 0.4),
    ("That is unlikely", ["preference"], 0.4),
    ("a new framework", ["work_context"], 0.4),
    ("I\u2019m fine", [], 0.1),
    ("Please REMEMBER my favorite color", ["preference", "explicit_memory"], 0.7),
    ("I'm building it, don't forget, i prefer it", ["personal_info", "preference", "explicit_memory", "work_context"],
     1.0),
    ("my name, i love it, it is important", ["personal_info", "preference", "explicit_memory"], 0.9999999999999999),
])
def test_should_remember(steward, message, types, confidence):
    result = steward.should_remember(message)
    assert list(result) == ["should_remember", "recommendations", "confidence"]
    assert [r["type"] for r in result["recommendations"]] == types
    assert result["should_remember"] is bool(types) and result["confidence"] == confidence
    reasons = {"personal_info": "Contains identity information", "preference": "Contains preference information",
               "explicit_memory": "User explicitly asked to remember",
               "work_context": "Contains work/project information"}
    assert [r["reason"] for r in result["recommendations"]] == [reasons[t] for t in types]
    assert steward.store.list_agents() == []


CHECK = "Check memory before answering - user might be asking about stored info"
CORRECT = "User might be correcting previous information - update memory if needed"


@pytest.mark.parametrize("message, reminders", [
    ("", []),
    ("No, you got it wrong", [CORRECT]),
    ("It is somewhat late", [CHECK]),
    ("Actually, tell me again", [CHECK, CORRECT]),
    ("no you are right", []),
    ("Ünïcödé?", []),
])
def test_pre_response_check(steward, message, reminders):
    result = steward.pre_response_check(message, "anything")
    assert result == {"status": "OK", "reminders": reminders, "check_memory": True,
                      "user_message_length": len(message)}


QUESTION = "You're about to ask a question - did you check memory first?"


def test_am_i_missing_something_without_an_agent_searches_nothing(steward, monkeypatch):
    monkeypatch.setattr(steward.store, "search_memory", lambda *a, **k: pytest.fail("searched"))
    assert steward.am_i_missing_something("Shall I deploy?") == {
        "status": "OK", "warnings": [QUESTION], "has_issues": True}
    assert steward.am_i_missing_something("All done.", "") == {"status": "OK", "warnings": [], "has_issues": False}


@pytest.mark.parametrize("stored, found", [(0, 0), (2, 2), (5, 3)])
def test_am_i_missing_something_reports_relevant_memories(steward, stored, found):
    steward.add_memory(AGENT, [{"lossless_restatement": f"deploy the staging server {i}"} for i in range(stored)])
    steward.session_start(AGENT)
    result = steward.am_i_missing_something("I will deploy staging?", AGENT)
    expected = [QUESTION] + ([f"Found {found} potentially relevant memories - consider referencing them"]
                             if found else [])
    assert result == {"status": "OK", "warnings": expected, "has_issues": True}
    assert steward._sessions[AGENT].recent_queries == []


@pytest.mark.parametrize("call, message", [
    (lambda s: s.auto_remember(AGENT, None), "Argument 'user_message' has incorrect type"),
    (lambda s: s.should_remember(b"bytes"), "Argument 'message' has incorrect type"),
    (lambda s: s.pre_response_check("hi", None), "Argument 'intended_response_topic' has incorrect type"),
    (lambda s: s.am_i_missing_something("hi", 3), "Argument 'agent_id' has incorrect type"),
])
def test_heuristics_check_their_arguments(steward, call, message):
    with pytest.raises(TypeError, match=message):
        call(steward)


@pytest.mark.parametrize("name, summary, args, returns", [
    ("auto_remember", "Automatically extract and store important facts from a message.",
     ["agent_id: The agent ID", "user_message: The user's message"], "What was remembered"),
    ("should_remember", "Analyze if a message contains memorable information.",
     ["message: Message to analyze"], "Recommendations on what to remember"),
    ("pre_response_check", "Check before responding to avoid mistakes.",
     ["user_message: What the user said", "intended_response_topic: What you plan to respond about"],
     "Reminders and relevant context"),
    ("am_i_missing_something", "Last-chance check before responding.",
     ["about_to_say: Summary of planned response", "agent_id: Optional agent ID"], "Potential issues and warnings"),
])
def test_heuristics_documentation(name, summary, args, returns):
    doc = getattr(Recallsteward, name).__doc__
    body = "\n".join([summary, "", "Args:"] + ["    " + a for a in args] + ["", "Returns:", "    " + returns])
    assert doc.endswith(body)
