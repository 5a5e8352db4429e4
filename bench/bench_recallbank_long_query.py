"""The memory store's keyword search with long queries, and what it makes other
threads wait for.

Figures at one agent's 100k memories (TV_BENCH_LONG_QUERY_SIZE to change it):
  - search_memory with a 1 KB and a 10 KB query: median ms per call, beside
    the same search with a short query ("multiple": how many short searches
    one long search costs);
  - add_memory for another agent while the 10 KB search runs in a second
    thread: ms the add took, beside the same add with nothing running
    ("multiple": how many times longer it took).
Lower is better, so each ratio (> 1: the value does better than its baseline,
as for every figure) is the inverse of its multiple.
"""

import os
import shutil
import statistics
import threading
import time

from benchlib import MEMORY_WORDS, NoHistory, emit_ms, median_ms, memory_records, scratch_folder, skip

BENCH = "recallbank_long_query"

try:
    from tarvoline_mcp.brisol import recallbank
except ImportError as exc:  # the module or the object store it needs is not built yet
    skip(BENCH, exc)

AGENT = "bench-agent"
OTHER = "other-agent"
SIZE = int(os.environ.get("TV_BENCH_LONG_QUERY_SIZE", "100000"))
CALLS = 3


def query_of(size):
    """A query of about `size` bytes: the memories' own words, repeated, as a pasted text repeats them."""
    words, i = [], 0
    while sum(len(w) + 1 for w in words) < size:
        words.append(MEMORY_WORDS[(i * 7) % len(MEMORY_WORDS)])
        i += 1
    return " ".join(words)


def add_ms(store, n):
    start = time.perf_counter()
    store.add_memory(OTHER, f"a fact added meanwhile {n}")
    return (time.perf_counter() - start) * 1000


def add_during_search(store, query):
    """How long an add for another agent takes while the search runs in another thread."""
    started = threading.Event()

    def search():
        started.set()
        store.search_memory(AGENT, query, 10)

    thread = threading.Thread(target=search)
    thread.start()
    started.wait()
    time.sleep(0.05)  # let the search get past its read of the list
    took = add_ms(store, "during")
    thread.join()
    return took


def main():
    recallbank.MemoryDAG = NoHistory
    folder = scratch_folder("bench-recallbank-long-")
    try:
        store = recallbank.LocalRecallbank(os.path.join(folder, "store"), enable_vectors=False)
        store._save_agent_data(AGENT, "memories", memory_records(SIZE, AGENT))
        label = f"{SIZE} memories"
        store.search_memory(AGENT, "deploy", 10)  # the search's index of the list is made once
        short = median_ms(lambda: store.search_memory(AGENT, "deploy staging server", 10), CALLS)
        for kb in (1, 10):
            query = query_of(kb * 1000)
            long = median_ms(lambda: store.search_memory(AGENT, query, 10), CALLS)
            emit_ms(BENCH, f"search_memory_{kb}kb_query_median_ms", f"search_memory {kb} KB query median ms ({label})",
                    long, short, multiple=round(long / short, 2), memories=SIZE)
        alone = statistics.median(add_ms(store, n) for n in range(CALLS))
        during = statistics.median(add_during_search(store, query_of(10_000)) for _ in range(CALLS))
        emit_ms(BENCH, "add_memory_during_10kb_search_ms",
                f"add_memory of another agent during a 10 KB search ms ({label})", during, alone,
                multiple=round(during / alone, 2), memories=SIZE)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
