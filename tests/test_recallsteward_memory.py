"""The manager's memory operations: adding, searching, context answers, pages and summaries."""

import pytest

AGENT = "agent-1"


def add(steward, *texts, **fields):
    return steward.add_memory(AGENT, [dict(lossless_restatement=t, **fields) for t in texts])["entry_ids"]


def stored(steward):
    return steward.store.list_memories(AGENT, limit=1000)


def test_a_memory_input_becomes_a_memory_record(steward):
    result = steward.add_memory(AGENT, [{"lossless_restatement": "A", "content": "B"}, {"lossless_restatement": "C"}])
    assert list(result) == ["status", "entry_ids", "count"] and result["count"] == 2
    first = steward.store.get_memory_by_id(AGENT, result["entry_ids"][0])
    assert (first["content"], first["lossless_restatement"], first["memory_type"], first["topic"]) == (
        "A", "A", "semantic", "")
    assert (first["importance"], first["keywords"], first["persons"], first["entities"], first["metadata"]) == (
        0.5, [], [], [], {})
    assert steward.store.get_memory_by_id(AGENT, result["entry_ids"][1])["content"] == "C"


def test_a_memory_input_with_only_content_keeps_that_content(steward):
    entry = steward.add_memory(AGENT, [{"content": "only content", "topic": "t", "importance": 1}])["entry_ids"][0]
    record = steward.store.get_memory_by_id(AGENT, entry)
    assert record["content"] == "only content" and record["lossless_restatement"] == "only content"
    assert steward.add_memory(AGENT, []) == {"status": "OK", "entry_ids": [], "count": 0}


@pytest.mark.parametrize("bad, message", [
    ("not a dict", "Argument 'memories' has incorrect type (expected dict, got str)"),
    ({"lossless_restatement": None}, "Argument 'content' has incorrect type (expected str, got NoneType)"),
    ({"lossless_restatement": "x", "keywords": "k"}, "Argument 'keywords' has incorrect type (expected list, got str)"),
    ({"lossless_restatement": "x", "importance": "high"}, "Argument 'importance' has incorrect type"),
])
def test_a_bad_memory_input_stores_nothing_of_the_batch(steward, bad, message):
    with pytest.raises(TypeError) as info:
        steward.add_memory(AGENT, [{"lossless_restatement": "good"}, bad])
    assert str(info.value).startswith(message)
    assert stored(steward) == []


def test_search_records_the_last_ten_queries_of_the_open_session(steward):
    add(steward, "python packaging notes", "rust borrow checker")
    steward.search_memory(AGENT, "before the session")
    steward.session_start(AGENT)
    before = steward._sessions[AGENT].last_activity
    for i in range(11):
        steward.search_memory(AGENT, f"query {i}")
    session = steward._sessions[AGENT]
    assert session.recent_queries == [f"query {i}" for i in range(1, 11)] and session.last_activity >= before
    plain = steward.search_memory(AGENT, "rust checker", top_k=1)
    assert plain == steward.search_memory(AGENT, "rust checker", 1, enable_reflection=True)
    assert list(plain) == ["status", "results", "count", "query"] and plain["count"] == 1
    assert plain["results"][0]["content"] == "rust borrow checker" and plain["results"][0]["score"] > 0


def test_context_answer_uses_restatements_and_short_sources(steward):
    assert steward.get_context_answer(AGENT, "anything") == {
        "status": "OK", "context": [], "sources": [], "source_count": 0}
    long_text = "deploy " + "x" * 150
    ids = add(steward, long_text)
    result = steward.get_context_answer(AGENT, "deploy")
    assert result["context"] == [long_text]
    assert result["sources"] == [{"id": ids[0], "content": long_text[:100]}] and result["source_count"] == 1


def test_context_answer_falls_back_to_content_for_an_empty_restatement(steward):
    entry = add(steward, "deploy on friday")[0]
    steward.store.update_memory(AGENT, entry, {"lossless_restatement": ""})
    assert steward.get_context_answer(AGENT, "deploy friday")["context"] == ["deploy on friday"]


@pytest.fixture
def ten(steward):
    """Ten memories, newest last in the list returned."""
    return add(steward, *[f"memory {i}" for i in range(10)])


@pytest.mark.parametrize("limit, offset, expected", [
    (2, 0, [9, 8]),
    (2, 4, [5, 4]),
    (2, 6, [3, 2]),
    (2, 8, [1, 0]),
    (2, 10, []),
    (3, 9, [0]),
    (2, -3, [2, 1]),
    (2, -2, []),
    (-8, 0, [9, 8]),
    (0, 0, []),
    (50, 0, list(range(9, -1, -1))),
])
def test_pages_at_any_offset_and_every_match_counted(steward, ten, limit, offset, expected):
    result = steward.list_memories(AGENT, limit=limit, offset=offset)
    assert list(result) == ["status", "memories", "total", "offset", "limit"]
    assert [m["id"] for m in result["memories"]] == [ten[i] for i in expected]
    assert (result["total"], result["offset"], result["limit"]) == (10, offset, limit)


def test_page_arguments_are_truncated_integers(steward, ten):
    result = steward.list_memories(AGENT, 2.9, True)
    assert (result["limit"], result["offset"]) == (2, 1)
    with pytest.raises(TypeError, match=r"Argument 'limit' has incorrect type \(expected int, got str\)"):
        steward.list_memories(AGENT, "2")


@pytest.fixture
def people(steward):
    steward.add_memory(AGENT, [
        {"lossless_restatement": "standup", "persons": ["Team Lead"], "topic": "Work"},
        {"lossless_restatement": "hobby", "persons": ["Bo", "Al"], "topic": "Side Projects"},
        {"lossless_restatement": "quiet", "topic": "Reading"},
    ])


@pytest.mark.parametrize("topic, person, expected", [
    ("proj", None, ["hobby"]),
    (None, "LEAD", ["standup"]),
    (None, "', '", ["hobby"]),
    ("", "", ["quiet", "hobby", "standup"]),
    ("work", "bo", []),
])
def test_page_filters_match_substrings_in_any_case(steward, people, topic, person, expected):
    result = steward.list_memories(AGENT, filter_topic=topic, filter_person=person)
    assert [m["content"] for m in result["memories"]] == expected and result["total"] == len(expected)


def test_filtered_pages_count_every_match_past_twice_the_limit(steward):
    for i in range(12):
        steward.add_memory(AGENT, [{"lossless_restatement": f"m{i}", "topic": "even" if i % 2 == 0 else "odd"}])
    result = steward.list_memories(AGENT, limit=2, offset=4, filter_topic="EVEN")
    assert [m["content"] for m in result["memories"]] == ["m2", "m0"] and result["total"] == 6


def test_summary_groups_by_topic_newest_first(steward):
    add(steward, "a1", "a2", "a3", "a4", topic="a")
    add(steward, "b" * 150, topic="b")
    result = steward.memory_summary(AGENT)
    assert list(result) == ["status", "summary", "topics", "total_memories"]
    assert result["summary"].split("\n") == [
        "**b**: 1 memories", "  - " + "b" * 100 + "...",
        "**a**: 4 memories", "  - a4...", "  - a3...", "  - a2...",
    ]
    assert result["topics"] == ["b", "a"] and result["total_memories"] == 5
    assert steward.memory_summary(AGENT, summary_length="detailed")["summary"] == result["summary"]


@pytest.mark.parametrize("focus, length, lines, total", [
    (None, "brief", ["**b**: 1 memories", "**a**: 2 memories"], 3),
    ("QB1", "medium", ["**b**: 1 memories", "  - qb1..."], 1),
    ("topic", "", ["**b**: 1 memories", "**a**: 2 memories"], 3),
    ("nothing like it", "medium", [""], 0),
])
def test_summary_focus_and_length(steward, focus, length, lines, total):
    add(steward, "a1", "a2", topic="a")
    add(steward, "qb1", topic="b")
    result = steward.memory_summary(AGENT, focus, length)
    assert result["summary"].split("\n") == lines and result["total_memories"] == total


def test_summary_counts_every_memory(steward):
    steward.store.import_memories(AGENT, {"memories": [
        {"id": str(i), "content": f"note {i}", "topic": "t" if i % 2 else "u", "created_at": f"2024-01-01T00:{i:03d}"}
        for i in range(130)]})
    result = steward.memory_summary(AGENT, summary_length="brief")
    assert result["total_memories"] == 130
    assert result["summary"] == "**t**: 65 memories\n**u**: 65 memories"


def test_summary_of_no_memories_and_topicless_records(steward):
    assert steward.memory_summary(AGENT) == {"status": "OK", "summary": "", "topics": [], "total_memories": 0}
    steward.store.import_memories(AGENT, {"memories": [{"id": "x", "content": "no topic", "created_at": "1"}]})
    assert steward.memory_summary(AGENT)["topics"] == ["general"]
