"""The memory store with 10k and 100k memories of one agent.

Figures, each beside a replay of the same file loads and saves done with the
host's json module in the same run (ratio > 1: the store does better):
  - add_memory memories/s: memories added one by one to the full list
    (each rewrites the list and the activity log);
  - search_memory, hybrid_search_memory (vectors off, so the keyword search
    answers), list_memories and get_agent_stats: median ms per call;
  - search_memory right after an add_memory (the search's index of the list
    is then made again): median ms;
  - export then import s: export_memories, then import_memories of the export
    into a second agent.
The memory vector store is left out (vectors off): its figures are its own.
"""

import os
import shutil
import statistics
import time

from benchlib import (NoHistory, dump_json, emit, emit_ms, env_sizes, load_json, median_ms, memory_records,
                      scratch_folder, skip)

try:
    from tarvoline_mcp.brisol import recallbank
except ImportError as exc:  # the module or the object store it needs is not built yet
    skip("recallbank", exc)

AGENT = "bench-agent"
SIZES = env_sizes("TV_BENCH_RECALLBANK_SIZES")
ADDS = 20
CALLS = 9


def run_size(folder, count):
    store = recallbank.LocalRecallbank(os.path.join(folder, f"store{count}"), enable_vectors=False)
    agent = store._get_agent_path(AGENT)
    store._save_agent_data(AGENT, "memories", memory_records(count, AGENT))
    mem_path, log_path = str(agent / "memories.json"), str(agent / "logs.json")
    mb = os.path.getsize(mem_path) / 1e6
    label = f"{count} memories, {mb:.0f} MB"
    sizes = {"memories": count, "list_mb": round(mb, 1)}

    start = time.perf_counter()
    for i in range(ADDS):
        store.add_memory(AGENT, f"added fact number {i}", keywords=["added"])
    ours = ADDS / (time.perf_counter() - start)
    start = time.perf_counter()
    for i in range(ADDS):
        mems = load_json(mem_path)
        mems.append({"content": f"added fact number {i}"})
        dump_json(mems, mem_path)
        logs = load_json(log_path)
        logs.append({"action": "create"})
        dump_json(logs, log_path)
    host = ADDS / (time.perf_counter() - start)
    store._save_agent_data(AGENT, "memories", memory_records(count, AGENT))
    emit("recallbank", f"add_memory_per_s@{count}", f"add_memory memories/s ({label})", ours, host, better="higher",
         **sizes)

    one_load = median_ms(lambda: load_json(mem_path), CALLS)
    for name, run, loads in [
        ("search_memory", lambda: store.search_memory(AGENT, "deploy staging server", 10), 1),
        ("hybrid_search_memory", lambda: store.hybrid_search_memory(AGENT, "deploy staging server", 10), 2),
        ("list_memories", lambda: store.list_memories(AGENT), 1),
        ("get_agent_stats", lambda: store.get_agent_stats(AGENT), 2),
    ]:
        emit_ms("recallbank", f"{name}_median_ms@{count}", f"{name} median ms ({label})", median_ms(run, CALLS),
                one_load * loads, **sizes)

    # The first search after a change rebuilds the search's index of the list.
    def search_after_change():
        store.add_memory(AGENT, "one more fact")
        start = time.perf_counter()
        store.search_memory(AGENT, "deploy staging server", 10)
        return time.perf_counter() - start
    after = statistics.median(search_after_change() for _ in range(5)) * 1000
    emit_ms("recallbank", f"search_memory_after_add_median_ms@{count}",
            f"search_memory after add_memory median ms ({label})", after, one_load, **sizes)

    start = time.perf_counter()
    export = store.export_memories(AGENT)
    store.import_memories("imported", export)
    ours = time.perf_counter() - start
    target = str(store._get_agent_path("imported") / "memories.json")
    start = time.perf_counter()
    data = {"memories": load_json(mem_path), "documents": [], "checkpoints": []}
    dump_json(data["memories"], target)
    host = time.perf_counter() - start
    emit("recallbank", f"export_then_import_s@{count}", f"export then import s ({label})", ours, host, better="lower",
         digits=3, **sizes)


def main():
    recallbank.MemoryDAG = NoHistory
    folder = scratch_folder("bench-recallbank-")
    try:
        for count in SIZES:
            run_size(folder, count)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
