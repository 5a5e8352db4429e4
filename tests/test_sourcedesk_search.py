"""The search tool through the facade: the retriever's result, timed, with
the call chain and the grouping by semantic purpose on request."""

import pytest

from sourcedesk_support import AGENT, chunk, desk, indexed, project  # noqa: F401


def test_search_returns_the_retrievers_result(indexed):
    result = indexed.search_codebase(AGENT, "handle request")
    assert list(result) == ["status", "query", "filter", "results", "count"]
    assert result["status"] == "search_results" and result["count"] == len(result["results"])
    assert indexed.get_mem(AGENT, "handle request", 5, None) == result
    assert indexed._perf_tracker["search"]["count"] == 2


@pytest.mark.parametrize("trace", [1, "yes", True])
def test_any_true_value_asks_for_the_call_chain(indexed, trace):
    result = indexed.search_codebase(AGENT, "handle", trace_calls=trace)
    assert list(result)[-1] == "call_chain"


@pytest.mark.parametrize("trace, group_by", [(0, None), ("", "Semantic_Purpose"), (False, "semantic"), (None, "")])
def test_no_views_unless_asked(indexed, trace, group_by):
    result = indexed.search_codebase(AGENT, "handle", 5, None, trace, group_by)
    assert list(result) == ["status", "query", "filter", "results", "count"]


def test_call_chain_lines(desk):
    content = "line:12 def bar(self): line:13     data = 1 line:14     self.save(data)"
    desk.index_file(AGENT, "src/app/main.py", [
        chunk("Foo.bar", content, kind="method", start=12, calls=[{"target": "self.save", "line": 14},
                                                                  {"target": "log"}])])
    result = desk.search_codebase(AGENT, "bar save data", trace_calls=True)
    assert result["count"] == 1
    assert result["call_chain"] == ["main.py:Foo.bar [line 12]", "  \u2192 self.save [line 14]",
                                    "  \u2192 log [line None]"]


def test_hits_are_grouped_by_purpose(desk):
    expected = {
        "writer": ("line:1 def writer(): pass", "Writes to the Database", "storage_operations"),
        "both": ("line:1 def both(): embed(x)", "embed then save", "storage_operations"),
        "finder": ("line:1 def finder(): pass", "find a user", "search_operations"),
        "hasher": ("line:1 def hasher(): pass", "hash a text", "encoding_operations"),
        "asker": ("line:1 def asker(): pass", "prompt a chat", "llm_interactions"),
        "plain": ("line:1 def plain(): pass", "nothing special", "other"),
    }
    for name, (content, summary, _) in expected.items():
        desk.index_file(AGENT, name + ".py", [chunk(name, content, summary=summary)])
    result = desk.search_codebase(AGENT, "writer both finder hasher asker plain", top_k=10,
                                  trace_calls=True, group_by="semantic_purpose")
    assert list(result)[-2:] == ["call_chain", "grouped_results"]
    grouped = result["grouped_results"]
    assert list(grouped) == ["storage_operations", "search_operations", "encoding_operations",
                             "llm_interactions", "other"]
    placed = {hit["chunk"]["name"]: group for group, hits in grouped.items() for hit in hits}
    assert placed == {name: expected[name][2] for name in placed}
    assert sum(len(hits) for hits in grouped.values()) == result["count"]
    assert all(hit in result["results"] for hits in grouped.values() for hit in hits)


def test_a_search_without_hits_still_counts(indexed):
    result = indexed.search_codebase("nobody", "anything", trace_calls=True, group_by="semantic_purpose")
    assert result["results"] == [] and result["call_chain"] == []
    assert all(hits == [] for hits in result["grouped_results"].values())
    assert indexed._perf_tracker["search"]["count"] == 1


def test_a_route_finds_its_handler(indexed):
    result = indexed.search_codebase(AGENT, "/api/users")
    assert result["results"][0]["file_path"] == "views.py"
    assert result["results"][0]["chunk"]["name"].startswith("list_users")


def test_file_paths_narrow_the_search(indexed):
    result = indexed.search_codebase(AGENT, "store save record", 10, ["service.py"])
    assert result["count"] > 0
    assert {hit["file_path"] for hit in result["results"]} == {"service.py"}
    assert indexed.get_mem(AGENT, "store save record", 10, ["service.py"]) == result
