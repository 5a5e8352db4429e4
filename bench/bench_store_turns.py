"""Two processes taking turns on one root, against one process alone.

Two engine processes keep a store open on one root and make calls in turns,
so that every call comes right after the other process wrote; the baseline
is one of them making the same calls alone. Median ms per call (lower is
better; ratio = alone / alternating, so < 1 is what taking turns costs):
  - the coding store's save (store_file_chunks of one of the agent's files,
    TV_BENCH_STORE_TURNS_FILES of the standard library's, default 100) and
    retrieve (retrieve_file_context, which records the access);
  - the memory store's add (add_memory, TV_BENCH_STORE_TURNS_MEMORIES
    memories already kept, default 10000; vectors off, no history) and search
    (search_memory, each after an add_memory by the other process, or by the
    same one alone).
A call is timed inside its process, without the pipes. The root is in the
benchmarks' scratch folder (TV_BENCH_SCRATCH for a disk folder)."""

import os
import shutil
import statistics
import subprocess
import sys
import textwrap

from benchlib import NoHistory, emit_ms, memory_records, scratch_folder, skip, stdlib_paths

try:
    from tarvoline_mcp.brisol import recallbank
    from tarvoline_mcp.brisol_coding import slicewright, sourcevault  # noqa: F401 (the workers need them)
except ImportError as exc:  # a module is not built yet
    skip("store_turns", exc)

AGENT = "bench-agent"
FILES = int(os.environ.get("TV_BENCH_STORE_TURNS_FILES", "100"))
MEMORIES = int(os.environ.get("TV_BENCH_STORE_TURNS_MEMORIES", "10000"))
ROUNDS = 3
CALLS = 10  # timed calls per round and way, after one that is not timed

# One engine process: opens the store, then for each line "<operation> <n>"
# makes the call and answers with the ms it took.
WORKER = """
    import sys, time
    sys.path.insert(0, sys.argv[1])
    from benchlib import NoHistory
    from tarvoline_mcp.brisol import recallbank
    from tarvoline_mcp.brisol_coding import slicewright, sourcevault
    kind, root, agent, files = sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
    if kind == "coding":
        store = sourcevault.CodingContextStore(root)
        chunker = slicewright.PythonChunker()
        chunks = []
        for path in files:
            with open(path, encoding="utf-8", errors="replace") as f:
                chunks.append([c.to_dict() for c in chunker.chunk_file(f.read(), path)])
        calls = {
            "save": lambda n: store.store_file_chunks(agent, files[n % len(files)], chunks[n % len(files)],
                                                      "python", "bench"),
            "retrieve": lambda n: store.retrieve_file_context(agent, files[n % len(files)]),
        }
    else:
        recallbank.MemoryDAG = NoHistory
        store = recallbank.LocalRecallbank(root, enable_vectors=False)
        calls = {
            "add": lambda n: store.add_memory(agent, f"added fact number {n}", keywords=["added"]),
            "search": lambda n: store.search_memory(agent, "deploy staging server", 10),
        }
    print("ready", flush=True)
    for line in sys.stdin:
        name, n = line.split()
        start = time.perf_counter()
        calls[name](int(n))
        print((time.perf_counter() - start) * 1000, flush=True)
"""


class Engine:
    def __init__(self, kind, root, files):
        here = os.path.dirname(os.path.abspath(__file__))
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(WORKER), here, kind, root, AGENT, *files],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit(f"a {kind} engine process did not start")

    def ms(self, name, n):
        self.proc.stdin.write(f"{name} {n}\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        if not line:
            raise SystemExit(f"an engine process failed at {name}")
        return float(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def median_pair(engines, name, before=None):
    """Median ms of `name` (alternating, alone), the two ways taking turns by
    rounds; `before`, a write made just before each call: by the other
    process alternating, by the same one alone."""
    a, b = engines
    times = {"alternating": [], "alone": []}
    n = 0
    for _ in range(ROUNDS):
        for way, took in times.items():
            for call in range(CALLS + 1):  # the first follows the other way's calls
                # Alternating, the processes swap roles at every call.
                first = b if way == "alternating" and n % 2 else a
                other = (a if first is b else b) if way == "alternating" else a
                if before:
                    other.ms(before, n)
                ms = first.ms(name, n)
                n += 1
                if call:
                    took.append(ms)
    return statistics.median(times["alternating"]), statistics.median(times["alone"])


def figure(name, what, pair):
    emit_ms("store_turns", name, f"{what} ms, two processes alternating on one root (baseline: one process alone)", *pair)


def main():
    found = [str(p) for p in stdlib_paths()]
    step = max(1, len(found) // FILES)
    files = found[::step][:FILES]
    folder = scratch_folder("bench-store-turns-")
    engines = []
    try:
        coding_root = os.path.join(folder, "coding")
        engines = [Engine("coding", coding_root, files) for _ in range(2)]
        for n in range(len(files)):  # every file stored once
            engines[0].ms("save", n)
        figure("coding_save_alternating_ms", "coding store save", median_pair(engines, "save"))
        figure("coding_retrieve_alternating_ms", "coding store retrieve", median_pair(engines, "retrieve"))
        for engine in engines:
            engine.close()

        memory_root = os.path.join(folder, "memory")
        recallbank.MemoryDAG = NoHistory
        seed = recallbank.LocalRecallbank(memory_root, enable_vectors=False)
        seed._save_agent_data(AGENT, "memories", memory_records(MEMORIES, AGENT))
        engines = [Engine("memory", memory_root, []) for _ in range(2)]
        figure("memory_add_alternating_ms", "memory store add", median_pair(engines, "add"))
        figure("memory_search_after_add_alternating_ms", "memory store search after an add",
               median_pair(engines, "search", before="add"))
    finally:
        for engine in engines:
            if engine.proc.poll() is None:
                engine.close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
