"""The memory retriever: query analysis, depth, person boost, time range,
reflection rounds, the retrieval flow and the process-wide retriever."""

import dataclasses
import datetime
import subprocess
import sys
import threading
import time

import pytest

from blendfinder_support import StandInStore, memory
from tarvoline_mcp.brisol import blendfinder
from tarvoline_mcp.brisol.blendfinder import Blendfinder, RetrievalConfig


@pytest.fixture
def store():
    return StandInStore()


@pytest.fixture
def retriever(store):
    return Blendfinder(embedbank=store)


def hit(memory_id, score, **fields):
    return {"id": memory_id, "hybrid_score": score, **fields}


def ids(hits):
    return [h.get("id") for h in hits]


def analysis(keywords=(), persons=(), time_filter=None, complexity=0.0):
    return {"keywords": list(keywords), "persons": list(persons), "time_filter": time_filter,
            "entities": [], "complexity": complexity, "original_query": ""}


def day_range(days_back=1):
    end = datetime.datetime.now()
    return {"type": "yesterday", "start": (end - datetime.timedelta(days=days_back)).isoformat(),
            "end": end.isoformat()}


# --- RetrievalConfig -----------------------------------------------------------

def test_config_is_a_dataclass_with_the_fields_in_order():
    assert dataclasses.is_dataclass(RetrievalConfig)
    assert [(f.name, f.default) for f in dataclasses.fields(RetrievalConfig)] == [
        ("semantic_top_k", 10), ("keyword_top_k", 10), ("final_top_k", 5), ("semantic_weight", 0.6),
        ("keyword_weight", 0.4), ("enable_query_expansion", False), ("enable_reflection", False),
        ("max_reflection_rounds", 2), ("min_score_threshold", 0.1)]
    assert RetrievalConfig(semantic_weight=0.6, keyword_weight=0.4, enable_reflection=False) == RetrievalConfig()
    assert RetrievalConfig(1, 2, 3).final_top_k == 3
    assert RetrievalConfig(final_top_k=7) != RetrievalConfig()
    assert "max_reflection_rounds=2" in repr(RetrievalConfig())
    assert RetrievalConfig.__module__ == "tarvoline_mcp.brisol.blendfinder"


# --- query analysis ------------------------------------------------------------

@pytest.mark.parametrize("query, keywords, persons, time_type, complexity, depth", [
    ("", [], [], None, 0.0, 5),
    ("Today", ["today"], ["Today"], "today", 0.45, 7),
    ("What did Alice say about Bob?", ["alice", "say", "bob?"], ["Alice", "Bob?"], None, 0.8, 9),
    # "show" holds "how": a question by substring.
    ("show me my notes", ["notes"], [], None, 0.4, 7),
    ("notes and plans", ["notes", "plans"], [], None, 0.45, 7),
    ("notes AND plans", ["notes", "plans"], [], None, 0.45, 7),
    ("notes,plans", ["notes,plans"], [], None, 0.25, 6),
    ("notes&plans", ["notes&plans"], [], None, 0.15, 5),
    # The table's order decides: "yesterday" before "recently"; "I" is too short.
    ("I met Project Zeta yesterday and recently", ["met", "project", "zeta", "yesterday", "recently"],
     ["Project", "Zeta"], "yesterday", 0.9, 9),
    # Full lower-casing: "İ" becomes two code points.
    ("İstanbul trip with Ömer", ["i\u0307stanbul", "trip", "ömer"], ["İstanbul", "Ömer"], None, 0.6, 8),
    # 40 words add no more for length than 6 words do.
    (" ".join(f"word{i}" for i in range(40)), [f"word{i}" for i in range(40)], [], None, 0.5, 7),
    ("Tell me what Remember said about Ada and Ada, last week", ["said", "ada", "ada,", "last", "week"],
     ["Ada", "Ada,"], "last_week", 1.0, 10),
])
def test_query_analysis(retriever, query, keywords, persons, time_type, complexity, depth):
    record = retriever._analyze_query(query)
    assert list(record) == ["keywords", "persons", "time_filter", "entities", "complexity", "original_query"]
    assert record["keywords"] == keywords
    assert record["persons"] == persons
    assert (record["time_filter"] or {}).get("type") == time_type
    assert record["entities"] == []
    assert record["complexity"] == pytest.approx(complexity)
    assert record["complexity"] <= 1.0
    assert record["original_query"] is query
    assert retriever._compute_dynamic_k(record, 5) == depth


@pytest.mark.parametrize("query, time_type, span_days", [
    ("what happened today", "today", 0),
    ("today's plan", "today", 0),
    ("today\u0301", "today", 0),         # a combining mark is no word character
    ("tod\u00e1y", None, None),
    ("YESTERDAY", "yesterday", 1),
    ("last  week", "last_week", 7),
    ("last\x1cweek", "last_week", 7),     # the host's white space
    ("last\x85week", "last_week", 7),
    ("Last Month", "last_month", 30),
    ("THİS WEEK", "this_week", 7),        # İ and ı match i without regard to case
    ("thıs week", "this_week", 7),
    ("this\u00a0month", "this_month", 30),
    ("recent notes", "recent", 7),
    ("recently", "recent", 7),
    ("todays", None, None),
    ("today_", None, None),
    ("recentlyy", None, None),
    ("last\u200bweek", None, None),       # a zero-width space is no white space
    ("lastweek", None, None),
])
def test_time_phrases(retriever, query, time_type, span_days):
    before = datetime.datetime.now()
    found = retriever._extract_time_filter(query)
    if time_type is None:
        assert found is None
        return
    assert list(found) == ["type", "start", "end"]
    assert found["type"] == time_type
    start, end = datetime.datetime.fromisoformat(found["start"]), datetime.datetime.fromisoformat(found["end"])
    assert end - start == datetime.timedelta(days=span_days)
    assert before <= end <= datetime.datetime.now()


def test_stopwords_are_a_new_set_each_time(retriever):
    words = retriever._get_stopwords()
    assert isinstance(words, set) and len(words) == 103
    assert {"the", "remember", "show", "user", "agent", "against"} <= words
    words.add("alice")
    assert "alice" not in retriever._get_stopwords()
    assert retriever._analyze_query("Alice")["persons"] == ["Alice"]


@pytest.mark.parametrize("record, base_k, depth", [
    ({}, 5, 7), ({}, 4, 6), ({}, 1, 1),                     # no complexity counts as 0.5
    ({"complexity": 0.0}, 5, 5),
    ({"complexity": 1}, 5, 10),
    ({"complexity": 2.5}, 5, 15),                           # capped at three times
    ({"complexity": 0.45}, 3.9, 4),                         # the depth truncates to 3 first
    ({"complexity": 0.5}, 0, 0),
    ({"complexity": 0.5}, -4, -4),
    ({"complexity": 1.0}, 2**62, 2**63),                    # beyond 64 bits, as the host counts
    ({"complexity": 1e300}, 5, 15),
])
def test_dynamic_depth(retriever, record, base_k, depth):
    assert retriever._compute_dynamic_k(record, base_k) == depth


@pytest.mark.parametrize("record, base_k, error", [
    ({"complexity": "x"}, 5, TypeError),
    ({"complexity": None}, 5, TypeError),
    ({"complexity": float("nan")}, 5, ValueError),
    ({"complexity": float("inf")}, 5, OverflowError),
    ([], 5, TypeError),
    ({}, "5", TypeError),
])
def test_dynamic_depth_errors(retriever, record, base_k, error):
    with pytest.raises(error):
        retriever._compute_dynamic_k(record, base_k)


def test_complexity_from_its_parts(retriever):
    assert retriever._estimate_complexity("a b", ["k"] * 3, ["P"], {"type": "today"}) == pytest.approx(0.1 + 0.2 + 0.2 + 0.1)
    assert retriever._estimate_complexity("a b", [], [], {}) == pytest.approx(0.1)
    with pytest.raises(TypeError, match="Argument 'keywords' has incorrect type"):
        retriever._estimate_complexity("a", ("k",), [], None)


# --- person boost -------------------------------------------------------------

@pytest.mark.parametrize("persons, hits, expected", [
    # Other letter case still matches; a boost moves a hit ahead.
    (["Alice"], [hit("a", 0.5), hit("b", 0.4, persons=["ALICE"])], [("b", 0.6), ("a", 0.5)]),
    # Two query persons named by one memory, and one person asked twice.
    (["Alice", "Bob"], [hit("a", 0.1, persons=["bob", "alice"])], [("a", 0.5)]),
    (["Alice", "Alice"], [hit("a", 0.1, persons=["alice"])], [("a", 0.5)]),
    # Punctuation is part of the name; no partial names.
    (["Alice?"], [hit("a", 0.1, persons=["Alice"]), hit("b", 0.1, persons=["alice?"])], [("b", 0.3), ("a", 0.1)]),
    (["Ali"], [hit("a", 0.1, persons=["Alice"])], [("a", 0.1)]),
    # A boosted hit without a score gets the boost alone; unboosted ones sort as 0.
    (["Alice"], [{"id": "x"}, hit("a", -0.1), {"id": "b", "persons": ["alice"]}],
     [("b", 0.2), ("x", None), ("a", -0.1)]),
    # Equal scores keep the store's order.
    (["Zed"], [hit("a", 0.3), hit("b", 0.5), hit("c", 0.3)], [("b", 0.5), ("a", 0.3), ("c", 0.3)]),
])
def test_person_boost(retriever, persons, hits, expected):
    originals = [dict(h) for h in hits]
    result = retriever._apply_symbolic_filter(hits, analysis(persons=persons))
    assert [(h["id"], None if "hybrid_score" not in h else pytest.approx(h["hybrid_score"]))
            for h in result] == [(i, None if s is None else pytest.approx(s)) for i, s in expected]
    assert hits == originals                     # the store's hits are left as they were


def test_boost_copies_only_the_boosted_hits(retriever):
    hits = [hit("a", 0.9), hit("b", 0.1, persons=["Bo"])]
    result = retriever._apply_symbolic_filter(hits, analysis(persons=["Bo"]))
    assert result[0] is hits[0]
    assert result[1] is not hits[1] and result[1]["hybrid_score"] == pytest.approx(0.3)
    assert hits[1]["hybrid_score"] == 0.1


@pytest.mark.parametrize("persons_value, error", [(None, TypeError), ([1], AttributeError), (5, TypeError)])
def test_boost_rejects_a_bad_persons_list(retriever, persons_value, error):
    with pytest.raises(error):
        retriever._apply_symbolic_filter([hit("a", 0.1, persons=persons_value)], analysis(persons=["A"]))


# --- time range ----------------------------------------------------------------

def test_time_range_keeps_only_hits_in_range_when_some_are(retriever):
    today = datetime.datetime.now()
    hits = [hit("old", 0.9, created_at=(today - datetime.timedelta(days=40)).isoformat()),
            hit("now", 0.2, created_at=today.isoformat()),
            hit("stamp", 0.5, created_at="", timestamp=today.strftime("%Y-%m-%dT%H:%M:%SZ")),
            hit("bad", 0.8, created_at="not a date"),
            hit("none", 0.7),
            hit("number", 0.6, created_at=20240101)]
    result = retriever._apply_symbolic_filter(hits, analysis(time_filter=day_range()))
    assert ids(result) == ["stamp", "now"]


def test_time_range_that_matches_nothing_keeps_everything(retriever):
    old = (datetime.datetime.now() - datetime.timedelta(days=400)).date().isoformat()
    hits = [hit("a", 0.1, created_at=old), hit("b", 0.3), hit("c", 0.2, created_at="garbage")]
    assert ids(retriever._apply_symbolic_filter(hits, analysis(time_filter=day_range()))) == ["b", "c", "a"]


def test_time_range_counts_whole_days_at_both_ends(retriever):
    start = datetime.datetime(2024, 5, 1, 23, 59)
    time_filter = {"type": "yesterday", "start": start.isoformat(), "end": "2024-05-02T00:00:01"}
    hits = [hit("early", 0.1, created_at="2024-05-01T00:00:00"), hit("late", 0.2, created_at="2024-05-02T23:59:59+05:00"),
            hit("after", 0.3, created_at="2024-05-03"), hit("week", 0.4, created_at="2024-W18-3")]
    assert ids(retriever._apply_symbolic_filter(hits, analysis(time_filter=time_filter))) == ["week", "late", "early"]


def test_an_empty_time_filter_is_no_range(retriever):
    hits = [hit("a", 0.1, created_at="2001-01-01"), hit("b", 0.2)]
    assert ids(retriever._apply_symbolic_filter(hits, analysis(time_filter={}))) == ["b", "a"]


def test_time_range_fails_on_a_byte_string_time(retriever):
    with pytest.raises(TypeError):
        retriever._apply_symbolic_filter([hit("a", 0.1, created_at=b"2024-05-01")], analysis(time_filter=day_range()))


def test_retrieve_honours_the_time_phrase(store, retriever):
    now = datetime.datetime.now()
    memories = [memory("m1", "we decided to ship the parser", created_at=(now - datetime.timedelta(days=10)).isoformat()),
                memory("m2", "we decided on the parser name", created_at=now.isoformat()),
                memory("m3", "lunch plans", created_at=now.isoformat())]
    result = retriever.retrieve("agent", "what did we decide yesterday about the parser", memories)
    assert ids(result) == ["m2"]


# --- reflection ----------------------------------------------------------------

@pytest.mark.parametrize("keywords, persons, queries", [
    (["cat", "dogs"], [], ["dogs", "cat dogs"]),
    (["alpha", "beta", "gamma", "delta"], ["Ann"], ["alpha", "beta", "gamma"]),
    (["cat"], ["Ann"], ["Ann"]),
    (["cat"], ["Ann", "Bo", "Cy"], ["Ann", "Bo"]),
    (["tree", "cat"], ["Ann", "Bo"], ["tree", "tree cat", "Ann"]),
    ([], ["Ann"], []),
])
def test_additional_queries(retriever, keywords, persons, queries):
    assert retriever._generate_additional_queries("ignored", analysis(keywords, persons), []) == queries


def test_reflection_merges_new_hits_at_a_lower_score(store, retriever):
    store.answers = {"dogs": [hit("a", 0.99), hit("n1", 0.5), {"hybrid_score": 0.9}, hit("", 0.9)],
                     "cat dogs": [hit("n2", 1.0), hit("n1", 0.7)]}
    initial = [hit("a", 0.6), {"hybrid_score": 0.3}]
    result = retriever._retrieve_with_reflection("ag", "q", [memory("a", "x")], initial,
                                                 analysis(["cat", "dogs"]), 10)
    assert [(h.get("id"), h["hybrid_score"]) for h in result] == [
        ("n2", pytest.approx(0.9)), ("a", 0.6), ("n1", pytest.approx(0.45)), (None, 0.3)]
    # Two rounds, each asking the same two queries at the target depth.
    assert store.queries() == ["dogs", "cat dogs", "dogs", "cat dogs"]
    assert {kw["top_k"] for _, kw in store.calls} == {10}
    assert initial == [hit("a", 0.6), {"hybrid_score": 0.3}]


@pytest.mark.parametrize("rounds, keywords, target, searches", [
    (0, ["dogs"], 10, 0),
    (-1, ["dogs"], 10, 0),
    (2, [], 10, 0),           # no keywords: no extra query
    (2, ["dogs"], 2, 0),      # already deep enough
    (-10**30, ["dogs"], 10, 0),
])
def test_reflection_rounds_that_leave_the_hits_alone(store, rounds, keywords, target, searches):
    retriever = Blendfinder(embedbank=store, config=RetrievalConfig(max_reflection_rounds=rounds))
    initial = [hit("b", 0.1), hit("a", 0.9)]
    result = retriever._retrieve_with_reflection("ag", "q", [], initial, analysis(keywords), target)
    assert result == initial and result is not initial
    assert len(store.calls) == searches


def test_a_huge_round_count_stops_at_the_depth(store):
    store.answers = {"dogs": [hit("n1", 0.5)]}
    retriever = Blendfinder(embedbank=store, config=RetrievalConfig(max_reflection_rounds=10**30))
    result = retriever._retrieve_with_reflection("ag", "q", [], [], analysis(["dogs"]), 1)
    assert ids(result) == ["n1"] and store.queries() == ["dogs"]


def test_reflection_rounds_must_be_an_integer(store):
    retriever = Blendfinder(embedbank=store, config=RetrievalConfig(max_reflection_rounds=1.5))
    with pytest.raises(TypeError):
        retriever._retrieve_with_reflection("ag", "q", [], [], analysis(["dogs"]), 5)


# --- retrieve --------------------------------------------------------------------

MEMORIES = [memory("m1", "the build uses cmake"), memory("m2", "cmake presets for the build"),
            memory("m3", "lunch on friday"), memory("m4", "release build notes")]


def test_retrieve_asks_the_store_once_at_the_widened_depth(store, retriever):
    result = retriever.retrieve("agent", "cmake build", MEMORIES, top_k=4)
    assert ids(result) == ["m1", "m2", "m4"]
    [(name, kwargs)] = store.calls
    assert name == "hybrid_search"
    assert kwargs == {"agent_id": "agent", "query": "cmake build", "memories": MEMORIES, "top_k": 5,
                      "semantic_weight": 0.6, "keyword_weight": 0.4}
    assert kwargs["memories"] is MEMORIES


@pytest.mark.parametrize("top_k, depth", [(None, 5), (0, 5), (3.9, 3), (True, 1), (10**30, 20), (-10**30, 0)])
def test_retrieve_depth(store, top_k, depth):
    many = [memory(f"m{i}", "build notes") for i in range(20)]
    assert len(Blendfinder(embedbank=store).retrieve("agent", "build", many, top_k=top_k)) == depth


@pytest.mark.parametrize("top_k, depth", [(10**30, 3), (-10**30, 0)])
def test_single_pass_depths_past_64_bits(store, top_k, depth):
    notes = [memory(f"m{i}", "build notes") for i in range(3)]
    retriever = Blendfinder(embedbank=store)
    assert len(retriever.search_semantic_only("agent", "build", notes, top_k)) == depth
    assert len(retriever.search_keyword_only("build", notes, top_k)) == depth


def test_retrieve_with_no_memories_asks_nothing(store, retriever):
    assert retriever.retrieve("agent", "anything Alice said yesterday", []) == []
    assert store.calls == []


@pytest.mark.parametrize("kwargs, name", [
    ({"agent_id": 1}, "agent_id"), ({"query": None}, "query"), ({"memories": ()}, "memories"),
    ({"top_k": "5"}, "top_k"), ({"enable_reflection": 1}, "enable_reflection"),
])
def test_retrieve_argument_types(store, retriever, kwargs, name):
    args = {"agent_id": "agent", "query": "q", "memories": MEMORIES, **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        retriever.retrieve(**args)
    assert store.calls == []


@pytest.mark.parametrize("configured, given, reflects", [
    (False, None, False), (True, None, True), (True, False, False), (False, True, True)])
def test_reflection_switch(store, configured, given, reflects):
    retriever = Blendfinder(embedbank=store, config=RetrievalConfig(enable_reflection=configured))
    result = retriever.retrieve("agent", "cmake release", MEMORIES, top_k=4, enable_reflection=given)
    assert len(store.calls) > 1 if reflects else len(store.calls) == 1
    assert len(result) <= 4


def test_retrieve_cuts_reflection_results_to_the_depth(store):
    store.answers = {"release notes": [hit("r0", 0.5)], "release": [hit(f"r{i}", 0.5) for i in range(1, 5)]}
    retriever = Blendfinder(embedbank=store, config=RetrievalConfig(enable_reflection=True))
    result = retriever.retrieve("agent", "release notes", [memory("m", "nothing")], top_k=3)
    assert [(h["id"], h["hybrid_score"]) for h in result] == [
        ("r0", 0.5), ("r1", pytest.approx(0.45)), ("r2", pytest.approx(0.45))]


def test_final_top_k_must_be_a_number(store):
    retriever = Blendfinder(embedbank=store, config=RetrievalConfig(final_top_k="5"))
    with pytest.raises(TypeError, match="Expected int, got str"):
        retriever.retrieve("agent", "q", MEMORIES)
    assert Blendfinder(embedbank=store, config=RetrievalConfig(final_top_k=2.7)).retrieve("agent", "build", MEMORIES) != []


class OddStore(StandInStore):
    def __init__(self, result):
        super().__init__()
        self.result = result

    def hybrid_search(self, **kwargs):
        super().hybrid_search(**kwargs)
        return self.result

    def semantic_search(self, **kwargs):
        return self.result

    def keyword_search(self, **kwargs):
        return self.result


def test_a_store_result_that_is_not_a_list(store):
    retriever = Blendfinder(embedbank=OddStore("abc"))
    with pytest.raises(TypeError, match="Expected list, got str"):
        retriever.retrieve("agent", "q", MEMORIES)
    with pytest.raises(TypeError, match="Argument 'results' has incorrect type"):
        retriever.retrieve("agent", "what did Alice say", MEMORIES)
    with pytest.raises(TypeError, match="Expected list, got str"):
        retriever.search_semantic_only("agent", "q", MEMORIES)
    with pytest.raises(TypeError, match="Expected list, got str"):
        retriever.search_keyword_only("q", MEMORIES)
    assert Blendfinder(embedbank=OddStore(None)).search_keyword_only("q", MEMORIES) is None


def test_store_errors_reach_the_caller():
    class Broken(StandInStore):
        def hybrid_search(self, **kwargs):
            raise RuntimeError("store down")

    with pytest.raises(RuntimeError, match="store down"):
        Blendfinder(embedbank=Broken()).retrieve("agent", "q", MEMORIES)


def test_single_pass_searches(store, retriever):
    semantic = retriever.search_semantic_only("agent", "q", MEMORIES, top_k=2.5)
    keyword = retriever.search_keyword_only("q", MEMORIES)
    assert ids(semantic) == ["m1", "m2"] and ids(keyword) == ids(MEMORIES)
    assert store.calls == [("semantic_search", {"agent_id": "agent", "query": "q", "memories": MEMORIES, "top_k": 2}),
                           ("keyword_search", {"query": "q", "memories": MEMORIES, "top_k": 5})]


def test_a_subclass_replaces_a_step(store):
    class Plain(Blendfinder):
        def _analyze_query(self, query):
            return {"keywords": [], "persons": [], "time_filter": None, "complexity": 0.0}

    Plain(embedbank=store).retrieve("agent", "what did Alice say yesterday", MEMORIES, top_k=2)
    assert store.calls[0][1]["top_k"] == 2


STEPS = ["_analyze_query", "_get_stopwords", "_extract_time_filter", "_estimate_complexity", "_compute_dynamic_k",
         "_apply_symbolic_filter", "_retrieve_with_reflection", "_generate_additional_queries"]


@pytest.mark.parametrize("replaced", [STEPS, ["_get_stopwords", "_apply_symbolic_filter"],
                                      ["_generate_additional_queries"]])
def test_replaced_steps_are_called_in_order_with_their_arguments(store, replaced):
    calls = []

    def recording(name):
        def step(self, *args):
            calls.append((name, [a if isinstance(a, str) or a is None else type(a).__name__ for a in args]))
            return getattr(Blendfinder, name)(self, *args)
        return step

    Recording = type("Recording", (Blendfinder,), {name: recording(name) for name in replaced})
    retriever = Recording(embedbank=store, config=RetrievalConfig(enable_reflection=True, max_reflection_rounds=1))
    result = retriever.retrieve("agent", "Did Alice ship the build yesterday", MEMORIES, top_k=4)
    assert ids(result) == ["m1", "m2", "m4"]
    expected = [
        ("_analyze_query", ["Did Alice ship the build yesterday"]),
        ("_get_stopwords", []), ("_get_stopwords", []),
        ("_extract_time_filter", ["did alice ship the build yesterday"]),
        ("_get_stopwords", []),
        ("_estimate_complexity", ["Did Alice ship the build yesterday", "list", "list", "dict"]),
        ("_compute_dynamic_k", ["dict", "int"]),
        ("_apply_symbolic_filter", ["list", "dict"]),
        ("_retrieve_with_reflection", ["agent", "Did Alice ship the build yesterday", "list", "list", "dict", "int"]),
        ("_generate_additional_queries", ["Did Alice ship the build yesterday", "dict", "list"]),
    ]
    assert calls == [call for call in expected if call[0] in replaced]
    assert store.queries() == ["Did Alice ship the build yesterday", "alice", "ship", "build"]


# --- retrieval over a small memory set --------------------------------------------

def test_retrieval_ranks_persons_and_keywords(store, retriever):
    memories = [memory("m1", "design review notes"),
                memory("m2", "notes from the design review with Dana", persons=["Dana"]),
                memory("m3", "review of the budget"),
                memory("m4", "holiday photos")]
    result = retriever.retrieve("agent", "design review notes from Dana", memories, top_k=3)
    assert ids(result) == ["m2", "m1", "m3"]
    assert result[0]["hybrid_score"] == pytest.approx(1.0 + 0.2)


def test_retrieval_through_the_memory_vector_store(tmp_path):
    from tarvoline_mcp.brisol.embedbank import LocalEmbedbank

    now = datetime.datetime.now()
    memories = [memory("m1", "Dana wrote the parser release plan", persons=["Dana"]),
                memory("m2", "the parser release plan is ready", created_at=now.isoformat()),
                memory("m3", "release notes for the build"),
                memory("m4", "holiday photos from the beach"),
                memory("m5", "lunch with Dana on friday", persons=["Dana"])]
    retriever = Blendfinder(embedbank=LocalEmbedbank(root_path=str(tmp_path / "vectors")))
    # The person boost lifts the lunch with Dana past the release notes.
    ranked = retriever.retrieve("agent", "release plan from Dana", memories, top_k=3)
    assert ids(ranked) == ["m1", "m2", "m5"]
    assert ranked[0]["hybrid_score"] == pytest.approx(1.2)
    assert ids(retriever.retrieve("agent", "parser release plan", memories, top_k=3)) == ["m2", "m1", "m3"]
    # Only m2 was made today; the other memories have no time.
    assert ids(retriever.retrieve("agent", "what did we plan for the parser release today", memories)) == ["m2"]
    # Reflection asks again and finds nothing new among five memories.
    deep = retriever.retrieve("agent", "parser release plan", memories, top_k=10, enable_reflection=True)
    assert sorted(ids(deep)) == ["m1", "m2", "m3", "m4", "m5"]
    assert all("hybrid_score" in h and "id" in h for h in deep)
    assert memories[0] == memory("m1", "Dana wrote the parser release plan", persons=["Dana"])


# --- our own vector store, natively or through its methods ---------------------------

class CountingRecord(dict):
    """A memory whose reads through `get` are counted per field."""

    def __init__(self, *args, reads, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = reads

    def get(self, key, default=None):
        self.reads[key] = self.reads.get(key, 0) + 1
        return super().get(key, default)


def many_memories():
    now = datetime.datetime.now()
    topics = ["parser release plan", "build cache notes", "design review with Dana", "release checklist draft",
              "lunch plans on friday", "parser error messages", "holiday photos", "cache eviction design"]
    return [memory(f"m{i}", f"{topics[i % len(topics)]} item {i}", persons=["Dana"] if i % 5 == 0 else [],
                   keywords=[topics[i % len(topics)].split()[0]], importance=(i % 4) / 4,
                   created_at=(now - datetime.timedelta(days=i % 9)).isoformat())
            for i in range(60)]


def python_stores(bank):
    """Stores over the same vectors that the retriever must call through Python."""
    from tarvoline_mcp.brisol.embedbank import LocalEmbedbank

    class Subclass(LocalEmbedbank):
        def hybrid_search(self, *args, **kwargs):
            return super().hybrid_search(*args, **kwargs)

        def semantic_search(self, *args, **kwargs):
            return super().semantic_search(*args, **kwargs)

        def keyword_search(self, *args, **kwargs):
            return super().keyword_search(*args, **kwargs)

    class StandIn:
        def __getattr__(self, name):
            return getattr(bank, name)

    shadowed = LocalEmbedbank(root_path=str(bank.root_path))
    shadowed.hybrid_search = lambda **kwargs: LocalEmbedbank.hybrid_search(shadowed, **kwargs)
    shadowed.semantic_search = lambda **kwargs: LocalEmbedbank.semantic_search(shadowed, **kwargs)
    shadowed.keyword_search = lambda **kwargs: LocalEmbedbank.keyword_search(shadowed, **kwargs)
    return {"subclass": Subclass(root_path=str(bank.root_path)), "stand-in": StandIn(), "shadowed": shadowed}


@pytest.fixture(scope="module")
def our_bank(tmp_path_factory):
    from tarvoline_mcp.brisol.embedbank import LocalEmbedbank

    bank = LocalEmbedbank(root_path=str(tmp_path_factory.mktemp("vectors")))
    bank.add_vectors_batch("agent", many_memories())
    return bank


@pytest.mark.parametrize("kind", ["subclass", "stand-in", "shadowed"])
@pytest.mark.parametrize("query, top_k, reflect", [
    ("parser release plan", 5, False),
    ("design review from Dana yesterday", 5, False),
    ("cache eviction design", 40, True),            # rounds run: the depth is more than one search gives
    ("what did Dana say about the parser this week", 30, True),
    ("notes", 80, True),
    ("the of and", 10, True),                       # no keywords: no reflection queries
])
def test_our_store_natively_gives_what_its_methods_give(our_bank, kind, query, top_k, reflect):
    memories = many_memories()
    config = RetrievalConfig(enable_reflection=reflect)
    native = Blendfinder(embedbank=our_bank, config=config).retrieve("agent", query, memories, top_k=top_k)
    through_python = Blendfinder(embedbank=python_stores(our_bank)[kind], config=config)
    assert native == through_python.retrieve("agent", query, memories, top_k=top_k)
    assert native and all("hybrid_score" in hit for hit in native)
    assert Blendfinder(embedbank=our_bank).search_semantic_only("agent", query, memories, top_k=7) == \
        through_python.search_semantic_only("agent", query, memories, top_k=7)
    assert Blendfinder(embedbank=our_bank).search_keyword_only(query, memories, top_k=7) == \
        through_python.search_keyword_only(query, memories, top_k=7)


def test_a_python_store_is_asked_for_every_search(our_bank):
    calls = []

    class Watched(type(python_stores(our_bank)["subclass"])):
        def hybrid_search(self, *args, **kwargs):
            calls.append(kwargs["query"])
            return super().hybrid_search(*args, **kwargs)

    retriever = Blendfinder(embedbank=Watched(root_path=str(our_bank.root_path)),
                            config=RetrievalConfig(enable_reflection=True))
    retriever.retrieve("agent", "cache eviction design", many_memories(), top_k=80)
    assert calls[0] == "cache eviction design" and len(calls) > 1


def test_a_retrieval_reads_the_memory_list_once(our_bank):
    reads = {}
    memories = [CountingRecord(m, reads=reads) for m in many_memories()]
    our_bank.hybrid_search("agent", "cache eviction design", memories, top_k=80)
    one_search = dict(reads)
    reads.clear()
    retriever = Blendfinder(embedbank=our_bank, config=RetrievalConfig(enable_reflection=True))
    # Reflection asks three more queries in each of two rounds: the list is still read once.
    assert len(retriever.retrieve("agent", "cache eviction design", memories, top_k=80)) == 60
    assert reads["content"] == one_search["content"] and reads["importance"] == len(memories)


def test_a_malformed_memory_fails_either_way(our_bank):
    memories = many_memories() + [memory("bad", "parser release", keywords=[1])]
    for store in (our_bank, python_stores(our_bank)["subclass"]):
        with pytest.raises(AttributeError, match="'int' object has no attribute 'lower'"):
            Blendfinder(embedbank=store).retrieve("agent", "parser release", memories)


# --- the process-wide retriever and the module ---------------------------------------

@pytest.fixture
def fresh_singleton():
    blendfinder.reset_retriever()
    yield
    blendfinder.reset_retriever()


def test_the_module_names_its_neighbours():
    from tarvoline_mcp.brisol import embedding

    assert blendfinder.RemoteEmbeddingClient is embedding.RemoteEmbeddingClient


def test_get_retriever_builds_once(fresh_singleton, store):
    first = blendfinder.get_retriever(embedbank=store, config=RetrievalConfig(final_top_k=3))
    assert blendfinder._retriever is first
    assert blendfinder.get_retriever(embedbank=StandInStore(), config=RetrievalConfig()) is first
    assert first.embedbank is store and first.config.final_top_k == 3


def test_get_retriever_builds_once_when_threads_ask_at_once(fresh_singleton, monkeypatch, store):
    builds = []

    def slow_store():  # lets the other threads run while the first one builds
        builds.append(1)
        time.sleep(0.05)
        return store

    monkeypatch.setattr(blendfinder, "get_embedbank", slow_store)
    got = []
    threads = [threading.Thread(target=lambda: got.append(blendfinder.get_retriever())) for _ in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(builds) == 1 and len(got) == 6
    assert all(retriever is got[0] for retriever in got) and blendfinder._retriever is got[0]


def test_reset_retriever_forgets_the_instance(fresh_singleton, store):
    first = blendfinder.get_retriever(embedbank=store)
    assert blendfinder.reset_retriever() is None
    assert blendfinder._retriever is None and blendfinder._retriever_singleton is None
    assert blendfinder.get_retriever(embedbank=store) is not first
    assert isinstance(blendfinder._retriever_lock, type(threading.Lock()))


def test_without_a_store_the_process_wide_one_is_used(fresh_singleton, monkeypatch, store):
    monkeypatch.setattr(blendfinder, "get_embedbank", lambda: store)
    retriever = Blendfinder()
    assert retriever.embedbank is store and retriever.config == RetrievalConfig()

    def failing():
        raise OSError("no room")

    monkeypatch.setattr(blendfinder, "get_embedbank", failing)
    with pytest.raises(OSError, match="no room"):
        blendfinder.get_retriever()
    assert blendfinder._retriever is None


@pytest.mark.parametrize("setup, message", [
    ("sys.modules['tarvoline_mcp.brisol.embedding'] = None", "tarvoline_mcp.brisol.embedding"),
    ("sys.modules['tarvoline_mcp.brisol.embedbank'] = None", "tarvoline_mcp.brisol.embedbank"),
    ("sys.modules['tarvoline_mcp.brisol.embedbank'] = types.ModuleType('tarvoline_mcp.brisol.embedbank')",
     "cannot import name 'LocalEmbedbank'"),
])
def test_load_needs_its_neighbours(setup, message):
    code = (f"import sys, types\n{setup}\n"
            "try:\n    import tarvoline_mcp.brisol.blendfinder\n"
            "except ImportError as e:\n    print('ImportError:', e)\n"
            "    while e is not None:\n        print(e)\n        e = e.__cause__ or e.__context__\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.startswith("ImportError:") and message in out
