"""Token savings and usage reports, and the detailed cache statistics."""

import os

import pytest

from sourcevault_support import AGENT, freshness_hash, store, sv, write  # noqa: F401


def given(store, contexts=(), sessions=()):
    store._save_agent_data(AGENT, "file_contexts", list(contexts))
    store._save_agent_data(AGENT, "coding_sessions", list(sessions))


def test_empty_agent(store):
    assert store.get_token_savings_report(AGENT) == {
        "total_tokens_stored": 0, "total_tokens_retrieved_from_cache": 0, "estimated_token_savings": 0,
        "total_cache_hits": 0, "total_cache_misses": 0, "hit_rate": 0, "current_cache_token_value": 0,
        "files_in_cache": 0, "sessions_tracked": 0}
    assert store.get_usage_report(AGENT) == {
        "sessions": {"total": 0, "total_tokens_stored": 0, "total_tokens_retrieved": 0, "total_cache_hits": 0,
                     "total_cache_misses": 0},
        "most_accessed_files": [],
        "indexing_activity": {"total_files_indexed": 0, "total_chunks": 0, "avg_chunks_per_file": 0,
                              "language_distribution": {}},
        "total_tokens_cached": 0}
    assert store.get_detailed_cache_stats(AGENT) == {
        "overview": {"total_files": 0, "total_chunks": 0, "total_tokens_cached": 0, "cache_hit_rate": 0,
                     "sessions_tracked": 0},
        "freshness": {"fresh": 0, "stale": 0, "missing": 0, "unknown": 0},
        "per_file": [], "recommendations": []}


@pytest.mark.parametrize(
    "hits, misses",
    [([2], [1]), ([1], [2]), ([1], []), ([], [3]), ([1, 2], [0, 1]), ([1, 1], [1, 0, 1]), ([0.1] * 3, [0.2]),
     ([2**62] * 2, [2**62]), ([10**40], [10**40, 1]), ([10**400], [10**400 * 2]), ([3], [10**30])],
)
def test_hit_rate(store, hits, misses):
    sessions = [{"cache_hits": h} for h in hits] + [{"cache_misses": m} for m in misses]
    given(store, sessions=sessions)
    total_hits, total_misses = sum(hits), sum(misses)
    expected = round(total_hits / (total_hits + total_misses) * 100, 2) if total_hits + total_misses > 0 else 0
    report = store.get_token_savings_report(AGENT)
    assert report["hit_rate"] == expected and type(report["hit_rate"]) is type(expected)
    assert (report["total_cache_hits"], report["total_cache_misses"]) == (total_hits, total_misses)
    stats = store.get_detailed_cache_stats(AGENT)["overview"]["cache_hit_rate"]
    assert stats == expected and type(stats) is type(expected)


@pytest.mark.parametrize(
    "values",
    [[1, 2, 3], [0.1] * 10, [1, 0.1, 0.2, True], [1e16, 1, 1], [1e16, 1.0, 1.0], [2.5, 3], [True, True],
     [2**62] * 3, [10**40, 2], [2**63 - 1, 1, -(2**63)], [-(2**63), -1, 1], [2**70, -(2**70), 5],
     [2**62, 2**62, 0.1, 0.2, 0.3], [0.1, 0.2, 2**70, 0.1, 0.3], [0.1, 0.2, 10**17, 0.3], [10**30, 1e-3, True]],
)
def test_sums_are_the_hosts_sum(store, values):
    given(store, contexts=[{"token_estimate": v} for v in values],
          sessions=[{"tokens_stored": v, "tokens_retrieved": v} for v in values])
    expected = sum(values)
    savings = store.get_token_savings_report(AGENT)
    usage = store.get_usage_report(AGENT)
    for got in (savings["current_cache_token_value"], savings["total_tokens_stored"],
                savings["estimated_token_savings"], usage["total_tokens_cached"],
                usage["sessions"]["total_tokens_retrieved"]):
        assert got == expected and type(got) is type(expected)


def test_savings_report_counts(store):
    given(store, contexts=[{"token_estimate": 10}, {}, {"token_estimate": 5}],
          sessions=[{"tokens_stored": 7, "tokens_retrieved": 4, "cache_hits": 3, "cache_misses": 1}, {}])
    report = store.get_token_savings_report(AGENT)
    assert list(report) == ["total_tokens_stored", "total_tokens_retrieved_from_cache", "estimated_token_savings",
                            "total_cache_hits", "total_cache_misses", "hit_rate", "current_cache_token_value",
                            "files_in_cache", "sessions_tracked"]
    assert report == {"total_tokens_stored": 7, "total_tokens_retrieved_from_cache": 4, "estimated_token_savings": 4,
                      "total_cache_hits": 3, "total_cache_misses": 1, "hit_rate": 75.0,
                      "current_cache_token_value": 15, "files_in_cache": 3, "sessions_tracked": 2}


def test_most_accessed_files(store):
    contexts = [{"file_path": f"d/f{i}.py", "access_count": c, "token_estimate": i, "language": "python"}
                for i, c in enumerate([1, 5, 3, 5, 2, 9, 1, 4, 7, 8, 6, 5])]
    contexts.append({"access_count": 5})
    given(store, contexts=contexts)
    most = store.get_usage_report(AGENT)["most_accessed_files"]
    expected = sorted(contexts, key=lambda r: r.get("access_count", 0), reverse=True)[:10]
    assert [m["file_path"] for m in most] == [r.get("file_path", "") for r in expected]
    assert most[0] == {"file": "f5.py", "file_path": "d/f5.py", "access_count": 9, "tokens": 5, "language": "python"}
    assert {"file": "", "file_path": "", "access_count": 5, "tokens": 0, "language": "unknown"} in most


@pytest.mark.parametrize(
    "counts",
    [["3"], [None], ["3", "10", "2"], [True, 2.5, 1],
     [10**40, 5, 2**64, 1.5e40, 2**64 + 1, 1.8446744073709552e19, -(10**40), -1e300, 2**63]],
)
def test_most_accessed_orders_keys_as_the_host(store, counts):
    # Access counts are compared only when two records meet: a lone record's
    # count is taken as stored, and texts order among themselves.
    contexts = [{"file_path": f"f{i}.py", "access_count": c} for i, c in enumerate(counts)]
    given(store, contexts=contexts)
    expected = sorted(contexts, key=lambda r: r["access_count"], reverse=True)
    most = store.get_usage_report(AGENT)["most_accessed_files"]
    assert [(m["file_path"], m["access_count"]) for m in most] == [(r["file_path"], r["access_count"]) for r in expected]


@pytest.mark.parametrize(
    "chunk_counts, total, average",
    [([1, 1, 2], 4, 1.3), ([2, 3, 4], 9, 3.0), ([0], 0, 0.0), ([1, 2], 3, 1.5), ([1, 1, 1, 2], 5, 1.2)],
)
def test_indexing_activity(store, chunk_counts, total, average):
    given(store, contexts=[{"chunks": [{}] * n, "language": "python" if n % 2 else "text"} for n in chunk_counts])
    activity = store.get_usage_report(AGENT)["indexing_activity"]
    assert (activity["total_chunks"], activity["avg_chunks_per_file"]) == (total, average)
    assert type(activity["avg_chunks_per_file"]) is float
    expected_languages = {}
    for n in chunk_counts:
        lang = "python" if n % 2 else "text"
        expected_languages[lang] = expected_languages.get(lang, 0) + 1
    assert activity["language_distribution"] == expected_languages
    assert list(activity["language_distribution"]) == list(expected_languages)


def test_language_distribution_counts_unknown(store):
    given(store, contexts=[{"language": "go"}, {}, {"language": "go"}])
    assert store.get_usage_report(AGENT)["indexing_activity"]["language_distribution"] == {"go": 2, "unknown": 1}


def test_sum_past_the_float_range_fails_as_the_host(store):
    given(store, contexts=[{"token_estimate": 0.5}, {"token_estimate": 10**400}])
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        store.get_usage_report(AGENT)


def test_report_of_bad_counters_fails(store):
    given(store, contexts=[{"access_count": "many"}, {"access_count": 1}], sessions=[{"cache_hits": None}])
    with pytest.raises(TypeError):
        store.get_usage_report(AGENT)
    with pytest.raises(TypeError):
        store.get_token_savings_report(AGENT)


def test_cache_statistics(store, tmp_path):
    fresh = write(tmp_path / "fresh.py", "a = 1\r\n", newline="")
    stale = write(tmp_path / "stale.py", "b = 1\n")
    stale2 = write(tmp_path / "stale2.py", "c = 1\n")
    folder = tmp_path / "folder.py"
    folder.mkdir()
    fifo = tmp_path / "pipe.py"
    os.mkfifo(fifo)
    contexts = [
        {"file_path": fresh, "content_hash": freshness_hash(fresh), "chunks": [{}, {}], "token_estimate": 500,
         "language": "python", "last_accessed_at": "t1", "access_count": 3},
        {"file_path": stale, "content_hash": "0" * 64, "token_estimate": 1200},
        {"file_path": str(tmp_path / "gone.py"), "content_hash": "x", "chunks": [{}], "token_estimate": 500},
        {"file_path": "", "token_estimate": 7},
        {"file_path": str(folder)},
        {"file_path": str(fifo)},
        {"file_path": stale2},
    ]
    given(store, contexts=contexts, sessions=[{"cache_misses": 2}])
    write(fresh, "a = 1\n", newline="")  # only the line ends change
    report = store.get_detailed_cache_stats(AGENT)
    assert report["freshness"] == {"fresh": 1, "stale": 2, "missing": 1, "unknown": 3}
    assert report["overview"] == {"total_files": 7, "total_chunks": 3, "total_tokens_cached": 2207,
                                  "cache_hit_rate": 0.0, "sessions_tracked": 1}
    rows = report["per_file"]
    assert [r["tokens"] for r in rows] == [1200, 500, 500, 7, 0, 0, 0]
    assert [r["file"] for r in rows][:4] == ["stale.py", "fresh.py", "gone.py", "unknown"]
    assert rows[1] == {"file": "fresh.py", "file_path": fresh, "chunks": 2, "tokens": 500, "language": "python",
                       "freshness": "fresh", "last_accessed": "t1", "access_count": 3}
    assert rows[3] == {"file": "unknown", "file_path": "", "chunks": 0, "tokens": 7, "language": "unknown",
                       "freshness": "unknown", "last_accessed": "", "access_count": 0}
    assert report["recommendations"] == [
        "2 file(s) are stale \u2014 consider running delta_update",
        "1 file(s) missing from disk \u2014 consider remove_index",
        "No cache hits recorded yet \u2014 use summarize_context instead of view_file",
    ]


def test_cache_stats_of_tokens_past_64_bits(store):
    tokens = [3, 10**40, 2**64, 1.5e40, 2**63, 0.25]
    given(store, contexts=[{"token_estimate": t} for t in tokens],
          sessions=[{"cache_hits": 2**64, "cache_misses": 2**64}])
    report = store.get_detailed_cache_stats(AGENT)
    ordered = sorted(tokens, reverse=True)
    assert [r["tokens"] for r in report["per_file"]] == ordered
    total = report["overview"]["total_tokens_cached"]
    assert total == sum(ordered) and type(total) is float
    assert report["overview"]["cache_hit_rate"] == 50.0


def test_single_fresh_file_and_no_sessions(store, tmp_path):
    path = write(tmp_path / "a.py", "x = 1\n")
    store.store_file_chunks(AGENT, path, [])
    report = store.get_detailed_cache_stats(AGENT)
    assert report["freshness"]["fresh"] == 1
    assert report["recommendations"] == ["No cache hits recorded yet \u2014 use summarize_context instead of view_file"]
    store.record_session_activity(AGENT, "s", "retrieve", path, 3)
    assert store.get_detailed_cache_stats(AGENT)["recommendations"] == []
