"""The coding context store on the interpreter's standard library, for one agent.

Every store rewrites the agent's whole file context list (chunks included),
so storing n files writes a quantity of JSON that grows with n squared: the
whole library (about 1700 files, some 300 MB of chunk records) would write
hundreds of gigabytes. The run therefore takes an evenly spaced sample of the
library's files (TV_BENCH_SOURCEVAULT_FILES, default 300; "all" for every file).

Figures, each beside a replay of the same file loads and saves done with the
host's json module in the same run (ratio = how many times faster the store is):
  - store files/s: store_file_chunks for every file, chunks from slicewright;
  - retrieve ms: retrieve_file_context at the end, with every file stored;
  - <report> ms: each report over the full cache (best of three runs);
  - cold list_code_mems ms: the same after the list changed on disk, so that
    it is read and parsed again.
The replay of the stores is timed at evenly spaced steps (each with the list as
long as it is at that step) and scaled to all steps, since replaying every
step with the host's json would take hours. TV_BENCH_SOURCEVAULT_REPLAY=0
leaves the replays out (the store's figures alone, without a baseline), for
runs that put builds side by side (against.py).
"""

import json
import os
import shutil
import time

from benchlib import best_times, emit, emit_ms, scratch_folder, skip, stdlib_paths

try:
    from tarvoline_mcp.brisol_coding import slicewright, sourcevault
except ImportError as exc:  # the module is not built yet
    skip("sourcevault", exc)

AGENT = "bench-agent"
REPLAY_SAMPLES = 12
RETRIEVES = 20
REPLAY = os.environ.get("TV_BENCH_SOURCEVAULT_REPLAY", "1") != "0"


def library_files(count):
    found = [str(p) for p in stdlib_paths()]
    if count == "all" or int(count) >= len(found):
        return found
    step = len(found) / int(count)
    return [found[int(i * step)] for i in range(int(count))]


def chunk_records(files):
    chunker = slicewright.PythonChunker()
    out = []
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        records = []
        for c in chunker.chunk_file(text, path):
            record = c.to_dict()
            record["summary"] = record.get("summary") or "Code unit: " + str(record.get("name", "unnamed"))
            records.append(record)
        out.append((path, records))
    return out


def dump(data, path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def replay_stores(records, symbols, folder):
    """Host-json time of the stores' loads and saves, scaled from sampled steps."""
    contexts_path = os.path.join(folder, "file_contexts.json")
    index_path = os.path.join(folder, "global_index.json")
    n = len(records)
    steps = sorted({int(i * n / REPLAY_SAMPLES) for i in range(REPLAY_SAMPLES)})
    timed = 0.0
    for step in steps:
        index = {}
        for i in range(step + 1):
            for s in symbols[i]:
                index.setdefault(s, []).append(records[i]["file_path"])
        dump(records[:step], contexts_path)
        start = time.perf_counter()
        dump(index, index_path)  # the index save
        contexts = load(contexts_path)  # the list load
        contexts.append(records[step])
        dump(contexts, contexts_path)  # the list save
        timed += time.perf_counter() - start
    return timed / len(steps) * n


def replay_retrieve(records, folder):
    path = os.path.join(folder, "file_contexts.json")
    dump(records, path)
    start = time.perf_counter()
    for i in range(3):
        contexts = load(path)
        contexts[i]["access_count"] += 1
        dump(contexts, path)
    return (time.perf_counter() - start) / 3


def replay_report(folder, files_loaded):
    for name in files_loaded:
        load(os.path.join(folder, name))


def main():
    count = os.environ.get("TV_BENCH_SOURCEVAULT_FILES", "300")
    files = chunk_records(library_files(count))
    folder = scratch_folder("bench-sourcevault-")
    try:
        store = sourcevault.CodingContextStore(os.path.join(folder, "cache"))
        start = time.perf_counter()
        for path, chunks in files:
            store.store_file_chunks(AGENT, path, chunks, "python", "bench")
        store_seconds = time.perf_counter() - start

        agent_folder = store._get_agent_path(AGENT)
        list_mb = os.path.getsize(agent_folder / "file_contexts.json") / 1e6
        replay_folder = os.path.join(folder, "replay")
        os.makedirs(replay_folder)
        chunks = sum(len(c) for _, c in files)
        label = f"store files/s ({len(files)} files, {chunks} chunks, list {list_mb:.1f} MB)"
        replay = None
        if REPLAY:
            records = store._load_agent_data(AGENT, "file_contexts")
            symbols = [list(json.loads(r["compact_skeleton"])["index"]) for r in records]
            replay = len(files) / replay_stores(records, symbols, replay_folder)
        emit("sourcevault", "store_files_per_s", label, len(files) / store_seconds, replay, better="higher",
             files=len(files), chunks=chunks, list_mb=round(list_mb, 1))

        picks = [files[int(i * len(files) / RETRIEVES)][0] for i in range(RETRIEVES)]
        start = time.perf_counter()
        for path in picks:
            assert store.retrieve_file_context(AGENT, path)["freshness"] == "fresh"
        retrieve_ms = (time.perf_counter() - start) / len(picks) * 1000
        emit_ms("sourcevault", "retrieve_ms", "retrieve ms", retrieve_ms,
                replay_retrieve(records, replay_folder) * 1000 if REPLAY else None)

        shutil.copy(agent_folder / "file_contexts.json", replay_folder)
        shutil.copy(agent_folder / "coding_sessions.json", replay_folder)
        both = ("file_contexts.json", "coding_sessions.json")
        reports = [
            ("get_token_savings_report ms", lambda: store.get_token_savings_report(AGENT), both),
            ("get_usage_report ms", lambda: store.get_usage_report(AGENT), both),
            ("get_detailed_cache_stats ms", lambda: store.get_detailed_cache_stats(AGENT), both),
            ("find_symbol_references ms", lambda: store.find_symbol_references(AGENT, "parse"), both[:1]),
            ("find_importers ms", lambda: store.find_importers(AGENT, "os"), both[:1]),
            ("get_file_imports ms", lambda: store.get_file_imports(AGENT, picks[-1]), both[:1]),
            ("list_code_mems ms", lambda: store.list_code_mems(AGENT), both[:1]),
            ("invalidate_stale ms", lambda: store.invalidate_stale(AGENT), both[:1]),
        ]
        for name, run, loaded in reports:
            times = best_times([run, lambda: replay_report(replay_folder, loaded)][: 2 if REPLAY else 1], 3)
            emit_ms("sourcevault", name.replace(" ", "_"), name, times[0] * 1000,
                    times[1] * 1000 if REPLAY else None)

        # A list changed by someone else is read and parsed again: the native parser's share.
        contexts_file = agent_folder / "file_contexts.json"

        def cold_listing():
            os.utime(contexts_file, ns=(time.time_ns(), time.time_ns() + 1))
            store.list_code_mems(AGENT)

        times = best_times([cold_listing, lambda: replay_report(replay_folder, both[:1])][: 2 if REPLAY else 1], 3)
        emit_ms("sourcevault", "cold_list_code_mems_ms", "cold list_code_mems ms", times[0] * 1000,
                times[1] * 1000 if REPLAY else None)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
