"""Helpers shared by the benchmarks: the standard library and memory lists as test data,
timing, output.

Every benchmark prints one JSON object per line on standard output and nothing
else. A line is either a skip, {"bench": ..., "skipped": "<why>"}, or a figure:

    {"bench": "recallbank", "name": "search_memory_median_ms@10000",
     "figure": "search_memory median ms (10000 memories, 3 MB)", "better": "lower",
     "value": 1.234, "baseline": 5.678, "ratio": 4.601, "memories": 10000, "list_mb": 3.1}

- "name" is what two runs are matched by (against.py): lower-case words joined by
  "_", and after an "@" the case where one run gives the figure several times (a
  size the benchmark is configured with, a variant). Nothing the run itself
  measures or counts goes into it (chunks, facts, megabytes written).
- "figure" is the label for people; it may carry such counts, which also go in
  fields of their own ("chunks", "facts", ...).
- "better" says which way is better for "value": "lower" (times, bytes) or
  "higher" (rates). Readers take it from here and never guess.
- "baseline" is the same work done another way in the same run (the host's json,
  a plain Python replay); "ratio" compares the value with it by "better": > 1
  means the value does better. Both are left out when a run has no baseline.
"""

import json
import math
import os
import pathlib
import random
import re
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


BETTER = ("lower", "higher")
NAME = re.compile(r"[a-z][a-z0-9_]*(@[a-z0-9_]+)?")


def ratio(value, baseline, better):
    """`value` against `baseline`: > 1 when `value` does better by `better`; None when
    the one divided by is 0."""
    top, bottom = (baseline, value) if better == "lower" else (value, baseline)
    return round(top / bottom, 3) if bottom else None


def emit(bench, name, figure, value, baseline=None, *, better, digits=2, **fields):
    """One figure line (see the top of this file); `fields` are the run's own numbers."""
    if not NAME.fullmatch(name):
        raise ValueError(f"bench {bench}: figure name {name!r} is not lower-case words joined by '_'")
    if better not in BETTER:
        raise ValueError(f"bench {bench}, figure {name}: better must be 'lower' or 'higher', not {better!r}")
    for key, number in (("value", value), ("baseline", baseline)):
        if number is not None and not math.isfinite(number):
            raise ValueError(f"bench {bench}, figure {name}: {key} is not a finite number: {number}")
    line = {"bench": bench, "name": name, "figure": figure, "better": better, "value": round(value, digits)}
    if baseline is not None:
        line.update(baseline=round(baseline, digits), ratio=ratio(value, baseline, better))
    print(json.dumps({**line, **fields}), flush=True)


def emit_ms(bench, name, figure, value, baseline=None, **fields):
    """A time figure in ms: lower is better."""
    emit(bench, name, figure, value, baseline, better="lower", digits=3, **fields)


def figure_lines(text, source):
    """The figure lines of a benchmark's output `text` as dicts, skips left out; a line
    that is neither a skip nor a whole figure line, one with a number that is not
    finite, or a second figure of a name, is a ValueError naming `source`, the
    benchmark and the line."""
    out, names = [], set()
    for number, raw in enumerate(text.splitlines(), 1):
        try:
            line = json.loads(raw)
        except ValueError:
            line = None
        if not isinstance(line, dict):
            raise ValueError(f"{source}, line {number}: not a JSON object: {raw}")
        if "skipped" in line and "value" not in line:
            continue
        where = f"{source}, bench {line.get('bench', '?')}, line {number}"
        missing = [key for key in ("bench", "name", "figure", "better", "value") if key not in line]
        if missing:
            raise ValueError(f"{where}: figure line without {', '.join(missing)}: {raw}")
        if line["better"] not in BETTER:
            raise ValueError(f"{where}: better must be 'lower' or 'higher': {raw}")
        if not isinstance(line["name"], str) or not NAME.fullmatch(line["name"]):
            raise ValueError(f"{where}: name is not lower-case words joined by '_': {raw}")
        if isinstance(line["value"], bool) or not isinstance(line["value"], (int, float)):
            raise ValueError(f"{where}: value is not a number: {raw}")
        # The host's json reads NaN and Infinity, which no ratio or median can use.
        unbounded = [key for key, value in line.items() if isinstance(value, float) and not math.isfinite(value)]
        if unbounded:
            raise ValueError(f"{where}, figure {line['name']}: not a finite number: {', '.join(unbounded)}: {raw}")
        if (line["bench"], line["name"]) in names:
            raise ValueError(f"{where}: a second figure named {line['name']}: {raw}")
        names.add((line["bench"], line["name"]))
        out.append(line)
    return out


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
