"""The coding facade driven as an MCP server drives it, on the interpreter's
standard library.

Every figure is a call through `Sourcedesk` only. Beside each, the same file
work replayed with the host's json module: the store files that the
operation reads and writes (as a store that re-reads its files at every use
would), loaded and written whole, with no chunking, embedding or analysis,
so those ratios understate the native side.

- indexing: TV_BENCH_DESK_FILES files (default 60; "all" for the whole
  library) indexed one by one, files/s; the replay is the per-file store work
  of the ingestion pass.
- dependency_graph on 10 indexed files; the replay loads the agent's list
  once and twice per file (its import and importer lookups).
- circular_dependency_check over the whole library (every file chunked and
  its record written directly); the replay loads the list once for the graph
  and once per file for its import lookup, timed on a sample of loads.
- delta_update after touching 10 files, ms per file.
- summarize_context of one file (brief).
- 50 searches, median and p95 ms; beside them the same searches through a
  facade whose retriever is a host's subclass, so each goes through Python.
"""

import json
import os
import shutil
import statistics
import tempfile
import time
from pathlib import Path

from bench_sourceintake import AGENT, chunk_records, dump, library_files, load, replay_with_host_json, replay_work
from benchlib import emit, emit_ms, stdlib_paths
from tarvoline_mcp.brisol_coding import sourcedesk
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk

BENCH = "sourcedesk"
LIBRARY = "bench-library"
QUERIES = ["parse arguments", "open a file", "http request headers", "json decode", "thread lock",
           "regular expression match", "date time format", "socket connect", "path join", "compress data"]


def timed(fn, *args, **kwargs):
    started = time.perf_counter()
    result = fn(*args, **kwargs)
    return time.perf_counter() - started, result


def host_loads(path, count):
    """`count` whole reads of one store file with the host's json."""
    started = time.perf_counter()
    for _ in range(count):
        load(path, None)
    return time.perf_counter() - started


def index_library_slice(desk, files, root):
    seconds, _ = timed(lambda: [desk.index_file(AGENT, str(p)) for p in files])
    replay = replay_with_host_json(replay_work(desk.store, desk.embedbank), root / "replay")
    emit(BENCH, "index_file_files_per_s", "index_file files/s", len(files) / seconds, len(files) / replay,
         better="higher", files=len(files))


def graph_of_ten(desk, files, contexts_path):
    paths = [str(p) for p in files[:10]]
    seconds, result = timed(desk.dependency_graph, AGENT, paths)
    assert result["status"] == "ok"
    replay = host_loads(contexts_path, 1 + 2 * len(paths))
    emit_ms(BENCH, "dependency_graph_10_files_ms", "dependency_graph 10 files ms", seconds * 1000, replay * 1000)


def summarize_one(desk, files, contexts_path):
    seconds, result = timed(desk.summarize_context, AGENT, str(files[0]))
    assert result["status"] == "ok", result
    started = time.perf_counter()
    contexts = load(contexts_path, [])
    dump(contexts_path.with_name("replay.json"), contexts, 2)
    load(contexts_path, [])
    emit_ms(BENCH, "summarize_context_ms", "summarize_context ms", seconds * 1000,
            (time.perf_counter() - started) * 1000)


def delta_after_touching_ten(desk, files, work_dir):
    copies = []
    for index, path in enumerate(files[:10]):
        copy = work_dir / f"touched_{index}.py"
        shutil.copyfile(path, copy)
        desk.index_file(AGENT, str(copy))
        copies.append(copy)
    for copy in copies:
        with open(copy, "a", encoding="utf-8") as f:
            f.write("\n\ndef touched_by_the_bench():\n    return 1\n")
    seconds, results = timed(lambda: [desk.delta_update(AGENT, str(c)) for c in copies])
    assert all(r["status"] == "delta_applied" for r in results)
    contexts_path = desk.store.root_path / "agents" / AGENT / "file_contexts.json"
    replay = replay_with_host_json(replay_work(desk.store, desk.embedbank)[-len(copies):], work_dir / "replay")
    replay += host_loads(contexts_path, len(copies))  # the stored record's hashes, read first
    emit_ms(BENCH, "delta_update_ms_per_file", "delta_update ms/file", seconds * 1000 / len(copies),
            replay * 1000 / len(copies))


def cycles_over_the_library(desk):
    records = []
    for path in stdlib_paths():
        try:
            _, chunks = chunk_records(path)
        except (SyntaxError, ValueError, RecursionError):
            continue
        records.append({"file_path": os.path.normpath(str(path)), "chunks": chunks})
    desk.store._save_agent_data(LIBRARY, "file_contexts", records)
    contexts_path = desk.store.root_path / "agents" / LIBRARY / "file_contexts.json"
    desk.circular_dependency_check(LIBRARY)  # the first call parses the list
    seconds, report = timed(desk.circular_dependency_check, LIBRARY)
    sample = 3
    replay = host_loads(contexts_path, sample) / sample * (1 + len(records))
    emit_ms(BENCH, "circular_dependency_check_ms", f"circular_dependency_check {report['module_count']} modules ms",
            seconds * 1000, replay * 1000, modules=report["module_count"])


def facade_with_a_python_retriever(root):
    """A second facade on the root whose retriever is a host's subclass."""
    ours = sourcedesk.Sourceblender
    sourcedesk.Sourceblender = type("HostRetriever", (ours,), {})
    try:
        return Sourcedesk(str(root))
    finally:
        sourcedesk.Sourceblender = ours


def searches(desk, contexts_path, vectors_path):
    roads = {("", ""): desk,
             ("@python_retriever", " (retriever through Python)"): facade_with_a_python_retriever(desk.store.root_path)}
    times = {label: [] for label in roads}
    for i in range(50):
        # Alternated, so that neither road always finds the query vector cached by the other.
        for label, facade in list(roads.items())[:: 1 if i % 2 else -1]:
            seconds, result = timed(facade.search_codebase, AGENT, QUERIES[i % len(QUERIES)])
            assert result["status"] == "search_results"
            times[label].append(seconds * 1000)
    started = time.perf_counter()
    for _ in range(5):
        load(contexts_path, [])
        load(vectors_path, {})
    per_search = (time.perf_counter() - started) * 1000 / 5
    for (case, label), taken in times.items():
        emit_ms(BENCH, f"search_codebase_median_ms{case}", f"search_codebase median ms{label}",
                statistics.median(taken), per_search)
        emit_ms(BENCH, f"search_codebase_p95_ms{case}", f"search_codebase p95 ms{label}",
                statistics.quantiles(taken, n=20)[-1], per_search)


def main():
    files = library_files() if "TV_BENCH_DESK_FILES" not in os.environ else (
        stdlib_paths() if os.environ["TV_BENCH_DESK_FILES"] == "all"
        else stdlib_paths()[: int(os.environ["TV_BENCH_DESK_FILES"])])
    with tempfile.TemporaryDirectory() as tmp:
        root = Path(tmp) / "cache"
        desk = Sourcedesk(str(root))
        index_library_slice(desk, files, Path(tmp))
        contexts_path = root / "agents" / AGENT / "file_contexts.json"
        graph_of_ten(desk, files, contexts_path)
        summarize_one(desk, files, contexts_path)
        searches(desk, contexts_path, root / "agents" / AGENT / "vectors.json")
        work = Path(tmp) / "work"
        work.mkdir()
        delta_after_touching_ten(desk, files, work)
        cycles_over_the_library(desk)


if __name__ == "__main__":
    main()
