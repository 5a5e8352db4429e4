"""The coding facade: construction, performance counters and the tools that
hand a call on (listing, removal, reports), driven as an MCP server would."""

import threading

import pytest

from tarvoline_mcp.brisol_coding import sourcedesk
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

from sourcedesk_support import AGENT, PY_FILES, contexts, desk, indexed, project  # noqa: F401

ZERO = {"total_ms": 0, "count": 0, "last_ms": 0}


def test_builds_its_collaborators_on_one_root(desk, project):
    assert isinstance(desk.store, CodingContextStore)
    assert isinstance(desk.embedbank, Sourceembedbank)
    assert isinstance(desk.builder, Sourceintake)
    assert desk.builder.store is desk.store and desk.builder.embedbank is desk.embedbank
    assert desk.builder.embedding_client is desk.embedbank.embedding_client
    assert desk.store.root_path == project / ".cache"
    assert desk._perf_tracker == {name: ZERO for name in ("indexing", "retrieval", "search", "embedding")}
    assert list(desk._perf_tracker) == ["indexing", "retrieval", "search", "embedding"]
    assert "High-level API for coding context storage." in Sourcedesk.__doc__


@pytest.mark.parametrize("root", [None, 5, b"root"])
def test_root_must_be_text_and_nothing_is_created(project, root):
    with pytest.raises(TypeError, match="Argument 'root_path' has incorrect type"):
        Sourcedesk(root)
    assert not (project / ".brisol_coding").exists()


def test_module_names_its_siblings():
    assert sourcedesk.CodingContextStore is CodingContextStore
    assert sourcedesk.Sourceembedbank is Sourceembedbank
    assert sourcedesk.Sourceintake is Sourceintake


def test_record_perf_sums_counts_and_rounds(desk):
    assert desk._record_perf("retrieval", 5) is None
    assert desk._perf_tracker["retrieval"] == {"total_ms": 5.0, "count": 1, "last_ms": 5.0}
    assert isinstance(desk._perf_tracker["retrieval"]["total_ms"], float)
    desk._record_perf("retrieval", 2.25)
    assert desk._perf_tracker["retrieval"] == {"total_ms": 7.25, "count": 2, "last_ms": 2.2}
    desk._record_perf("retrieval", 2.35)
    assert desk._perf_tracker["retrieval"]["last_ms"] == 2.4
    desk._record_perf(op="embedding", elapsed_ms=-1)
    assert desk._perf_tracker["embedding"] == {"total_ms": -1.0, "count": 1, "last_ms": -1.0}


def test_record_perf_ignores_unknown_names_and_checks_types(desk):
    assert desk._record_perf("parsing", 3.0) is None
    assert desk._record_perf("search\x00x", 3.0) is None
    assert desk._perf_tracker["search"] == ZERO and "parsing" not in desk._perf_tracker
    with pytest.raises(TypeError, match="Argument 'elapsed_ms' has incorrect type"):
        desk._record_perf("search", "3")
    with pytest.raises(TypeError, match="Argument 'op' has incorrect type"):
        desk._record_perf(None, 3)


def test_performance_profile_averages_the_counters(desk):
    assert desk.performance_profile("anyone") == {
        "status": "ok",
        "profile": {name: {"avg_ms": 0, "count": 0} for name in ("indexing", "retrieval", "search", "embedding")},
    }
    desk._record_perf("search", 10)
    desk._record_perf("search", 20)
    profile = desk.performance_profile("anyone")["profile"]
    assert profile["search"] == {"avg_ms": 15.0, "count": 2}
    assert profile["indexing"] == {"avg_ms": 0, "count": 0} and isinstance(profile["indexing"]["avg_ms"], int)
    with pytest.raises(TypeError, match="Argument 'agent_id'"):
        desk.performance_profile(None)


def test_the_counters_are_one_dict_that_indexing_and_search_feed_and_the_profile_reads(desk):
    tracker = desk._perf_tracker
    assert desk._perf_tracker is tracker
    desk.index_file(AGENT, "models.py")
    desk.search_codebase(AGENT, "save record")
    desk._record_perf("embedding", 4)
    assert [tracker[name]["count"] for name in tracker] == [1, 0, 1, 1]
    tracker["retrieval"].update(total_ms=30, count=4)
    assert desk.performance_profile(AGENT)["profile"]["retrieval"] == {"avg_ms": 7.5, "count": 4}
    del tracker["search"]["count"]
    with pytest.raises(KeyError, match="count"):
        desk.performance_profile(AGENT)


def test_a_caller_may_replace_the_counters_or_one_record(desk):
    desk._perf_tracker = {"search": {"total_ms": 6, "count": 2, "last_ms": 0}}
    desk._record_perf("search", 4)
    desk.index_file(AGENT, "models.py")  # "indexing" is not among the caller's counters
    assert desk._perf_tracker == {"search": {"total_ms": 10.0, "count": 3, "last_ms": 4.0}}
    assert desk.performance_profile(AGENT)["profile"] == {"search": {"avg_ms": 3.3, "count": 3}}
    record = {"total_ms": 0, "count": 0, "last_ms": 0}
    desk._perf_tracker["search"] = record
    desk.search_codebase(AGENT, "save record")
    assert record["count"] == 1


def test_threads_sharing_a_facade_lose_no_count_while_a_caller_swaps_records(indexed):
    tracker, rounds, workers = indexed._perf_tracker, 40, 6
    seen = {"search": [tracker["search"]], "retrieval": [tracker["retrieval"]]}
    done = threading.Event()

    def work():
        for _ in range(rounds):
            indexed.search_codebase(AGENT, "save record")
            indexed._record_perf("retrieval", 1.5)

    def swap():
        while not done.is_set():
            for name in seen:
                seen[name].append({"total_ms": 0, "count": 0, "last_ms": 0})
                tracker[name] = seen[name][-1]

    threads = [threading.Thread(target=work) for _ in range(workers)]
    swapper = threading.Thread(target=swap)
    swapper.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    swapper.join()
    for name, records in seen.items():
        assert sum(record["count"] for record in records) == rounds * workers


@pytest.mark.parametrize(
    "content, tokens", [(b"x" * 10, 2), (b"x" * 7, 1), (b"abc", 0), (None, 0)]
)
def test_estimate_file_tokens(project, desk, content, tokens):
    path = project / "sized.bin"
    if content is not None:
        path.write_bytes(content)
    assert desk._estimate_file_tokens(str(path)) == tokens


def test_estimate_file_tokens_follows_the_model_token_ratio(project, desk, monkeypatch):
    from tarvoline_mcp.brisol_coding import models
    monkeypatch.setattr(models, "TOKENS_PER_CHAR_RATIO", 0.5)
    (project / "sized.bin").write_bytes(b"x" * 7)
    assert desk._estimate_file_tokens(str(project / "sized.bin")) == 3


def test_estimate_file_tokens_of_a_path_with_a_nul_is_zero(project, desk):
    (project / "big").write_bytes(b"x" * 100)
    assert desk._estimate_file_tokens("big\x00.txt") == 0


def test_listing_pages_through_the_agents_files(indexed):
    listing = indexed.list_indexed_files(AGENT)
    assert listing["total"] == 4
    assert [item["file_path"] for item in listing["items"]] == PY_FILES + ["README.md"]
    assert [item["language"] for item in listing["items"]] == ["python"] * 3 + ["markdown"]
    assert indexed.list_indexed_files(AGENT, 2, 1)["items"] == listing["items"][1:3]
    assert indexed.list_indexed_files(AGENT, 50, 1000) == {"total": 4, "items": []}
    assert indexed.list_mems(AGENT, 2.9, True) == indexed.list_indexed_files(AGENT, 2, 1)
    assert indexed.list_indexed_files("nobody") == {"total": 0, "items": []}


def test_remove_index_drops_the_record_but_not_its_vectors(indexed):
    vectors_before = indexed.embedbank.get_stats(AGENT)["vector_count"]
    assert indexed.remove_index(AGENT, "./views.py") is True
    assert [c["file_path"] for c in contexts(indexed)] == ["models.py", "service.py", "README.md"]
    assert all("views.py" not in paths for paths in indexed.store._load_global_index().values())
    assert indexed.embedbank.get_stats(AGENT)["vector_count"] == vectors_before
    assert indexed.remove_index(AGENT, "views.py") is False
    assert indexed.delete_mem(AGENT, "models.py") is True
    assert indexed.delete_mem(AGENT, "models.py") is False


def test_removal_for_one_agent_keeps_the_index_entries_another_agent_needs(indexed):
    assert "message" in indexed.index_file("other", "models.py")
    before = {s: p for s, p in indexed.store._load_global_index().items() if "models.py" in p}
    assert before
    assert indexed.remove_index(AGENT, "models.py") is True
    after = indexed.store._load_global_index()
    assert all("models.py" in after[symbol] for symbol in before)
    assert indexed.remove_index("other", "models.py") is True
    assert all("models.py" not in paths for paths in indexed.store._load_global_index().values())


@pytest.mark.parametrize(
    "tool, store_op",
    [
        ("get_token_savings", "get_token_savings_report"),
        ("usage_report", "get_usage_report"),
    ],
)
def test_reports_are_the_stores_own(indexed, tool, store_op):
    indexed.store.record_session_activity(AGENT, "s1", "store", "models.py", 120)
    assert getattr(indexed, tool)(AGENT) == getattr(indexed.store, store_op)(AGENT)


def test_cache_stats_report_the_agents_files(indexed):
    stats = indexed.cache_stats(AGENT)
    assert list(stats) == ["overview", "freshness", "per_file", "recommendations"]
    assert stats == indexed.store.get_detailed_cache_stats(AGENT)


def test_usage_report_for_an_empty_cache_has_no_status(desk):
    report = desk.usage_report("nobody")
    assert "status" not in report and report["indexing_activity"]["total_files_indexed"] == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.get_token_savings(5),
        lambda d: d.list_indexed_files(AGENT, None),
        lambda d: d.remove_index(AGENT, None),
        lambda d: d.cache_stats(b"dev"),
        lambda d: d.invalidate_cache(AGENT, 3),
        lambda d: d.dependency_graph(AGENT, ("a.py",)),
        lambda d: d.summarize_context(AGENT, "a.py", None),
    ],
)
def test_argument_types_are_checked_first(desk, call):
    with pytest.raises(TypeError, match="Argument '.*' has incorrect type"):
        call(desk)
