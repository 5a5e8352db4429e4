"""Helpers shared by the benchmarks: the standard library as test data, timing, output."""

import json
import pathlib
import sysconfig
import time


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
