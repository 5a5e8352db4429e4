"""Helpers shared by the benchmarks: the standard library and memory lists as test data,
timing, output."""

import json
import os
import pathlib
import random
import statistics
import sys
import sysconfig
import tempfile
import time

MEMORY_WORDS = ("deploy staging server friday release database migration index query cache python rust "
                "meeting alice bob review design schema token vector memory agent project budget").split()


def skip(bench, exc):
    """Report the benchmark as skipped (a module it needs is not built yet) and stop."""
    print(json.dumps({"bench": bench, "skipped": str(exc)}))
    sys.exit(0)


def env_sizes(name, default="10000,100000"):
    """The comma-separated sizes in environment variable `name`, as ints."""
    return [int(n) for n in os.environ.get(name, default).split(",")]


def scratch_folder(prefix):
    """A fresh folder for a benchmark's stores: in TV_BENCH_SCRATCH when set (a disk
    folder, say), else in memory (/dev/shm) where the machine has it, so that the
    syncs of a disk do not drown the work."""
    base = os.environ.get("TV_BENCH_SCRATCH")
    if not base and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = "/dev/shm"
    return tempfile.mkdtemp(prefix=prefix, dir=base or None)


def stdlib_paths():
    """Every .py file of the running interpreter's standard library, sorted."""
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    return sorted(p for p in root.rglob("*.py") if "site-packages" not in p.relative_to(root).parts)


def stdlib_sources():
    """[(path, text)] of the standard library read as the engine reads files, and the bytes read."""
    data = [(p, p.read_bytes()) for p in stdlib_paths()]
    return [(str(p), raw.decode("utf-8", "replace")) for p, raw in data], sum(len(raw) for _, raw in data)


def best_times(runs, repeat, *args):
    """Best of `repeat` rounds for each run, the runs taking turns so that all see the same machine."""
    best = [float("inf")] * len(runs)
    for _ in range(repeat):
        for index, run in enumerate(runs):
            start = time.perf_counter()
            run(*args)
            best[index] = min(best[index], time.perf_counter() - start)
    return best


def emit(bench, figure, value, baseline, digits=2):
    """One figure as a JSON line; ratio > 1 means ours does better than the baseline."""
    print(json.dumps({"bench": bench, "figure": figure, "value": round(value, digits),
                      "baseline": round(baseline, digits), "ratio": round(value / baseline, 3)}), flush=True)


def emit_ms(bench, figure, value, baseline, digits=3):
    """A time figure in ms; as for every figure, ratio > 1 means ours does better (takes less time)."""
    print(json.dumps({"bench": bench, "figure": figure, "value": round(value, digits),
                      "baseline": round(baseline, digits), "ratio": round(baseline / value, 3)}), flush=True)


def median_ms(run, calls):
    """Median ms of `calls` calls of run()."""
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times) * 1000


def load_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def dump_json(data, path):
    """As the host's json store writes a list: indented."""
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f, indent=2)


def memory_records(count, agent):
    """`count` memory records of `agent` as the memory store keeps them, the same for every run."""
    rng = random.Random(7)
    out = []
    for i in range(count):
        words = rng.choices(MEMORY_WORDS, k=12)
        out.append({"id": f"{i:08d}-0000-4000-8000-000000000000", "content": " ".join(words),
                    "lossless_restatement": " ".join(words), "memory_type": rng.choice(["episodic", "semantic"]),
                    "keywords": words[:3], "persons": ["Alice"] if i % 7 == 0 else [], "entities": [],
                    "topic": words[4], "importance": 0.5, "metadata": {"n": i}, "agent_id": agent,
                    "created_at": f"2024-01-01T00:00:{i % 60:02d}.{i:06d}", "updated_at": "2024-01-01T00:00:00"})
    return out


class NoHistory:
    """An object store that keeps nothing, so the figures are the memory store's own."""

    def __init__(self, path):
        self.index = []

    def set_agent(self, agent_id):
        pass

    def add(self, **kwargs):
        pass

    def commit(self, message):
        raise ValueError("nothing to commit")

    def log(self, limit=10):
        return []


def chunk_records(path):
    """What the coding facade hands the index builder for one file: its language and chunk records."""
    from tarvoline_mcp.brisol_coding import slicewright  # here, so benchmarks without it still load

    content = path.read_bytes().decode("utf-8", "replace")
    language = slicewright.detect_language(str(path))
    chunker = slicewright.Slicewright.get_chunker(language)
    records = [chunk.to_dict() for chunk in chunker.chunk_file(content, str(path))]
    for record in records:
        if not record.get("summary"):
            record["summary"] = "Code unit: " + (record.get("name") or "unnamed")
    return language, records
