"""Chunk the interpreter's whole standard library with the Python chunker.

Prints files/s and MB/s, each beside the same run's figure for the host's
`ast.parse` alone over the same texts: the floor, since the chunker must parse.
One JSON line per figure; the best of --repeat rounds counts, the two runs
taking turns.
"""

import argparse
import ast
import json
import pathlib
import sysconfig
import time

from tarvoline_mcp.brisol_coding.slicewright import PythonChunker


def stdlib_sources():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in root.rglob("*.py") if "site-packages" not in p.relative_to(root).parts)
    data = [p.read_bytes() for p in files]
    return [(str(p), raw.decode("utf-8", "replace")) for p, raw in zip(files, data)], sum(map(len, data))


def parse_only(sources):
    for _, text in sources:
        try:
            ast.parse(text)
        except SyntaxError:
            pass


def chunk_all(sources):
    chunker = PythonChunker()
    for path, text in sources:
        chunker.chunk_file(text, path)


def best_times(runs, sources, repeat):
    """Best of `repeat` rounds for each run, the runs taking turns so that all see the same machine."""
    best = [float("inf")] * len(runs)
    for _ in range(repeat):
        for index, run in enumerate(runs):
            start = time.perf_counter()
            run(sources)
            best[index] = min(best[index], time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    sources, size = stdlib_sources()
    parse_seconds, chunk_seconds = best_times([parse_only, chunk_all], sources, args.repeat)
    megabytes = size / 1e6
    figures = [
        ("chunk stdlib files/s (baseline: ast.parse alone)", len(sources) / chunk_seconds, len(sources) / parse_seconds),
        ("chunk stdlib MB/s (baseline: ast.parse alone)", megabytes / chunk_seconds, megabytes / parse_seconds),
    ]
    for figure, value, baseline in figures:
        print(json.dumps({"bench": "slicewright", "figure": figure, "value": round(value, 2),
                          "baseline": round(baseline, 2), "ratio": round(value / baseline, 3)}))


if __name__ == "__main__":
    main()
