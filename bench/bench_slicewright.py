"""Chunk the interpreter's whole standard library with the Python chunker.

Prints files/s and MB/s, each beside the same run's figure for the host's
`ast.parse` alone over the same texts: the floor, since the chunker must parse.
One JSON line per figure; the best of --repeat rounds counts, the two runs
taking turns.
"""

import argparse
import ast

from benchlib import best_times, emit, stdlib_sources
from tarvoline_mcp.brisol_coding.slicewright import PythonChunker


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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=2)
    args = parser.parse_args()
    sources, size = stdlib_sources()
    parse_seconds, chunk_seconds = best_times([parse_only, chunk_all], args.repeat, sources)
    megabytes = size / 1e6
    figures = [
        ("chunk_files_per_s", "chunk stdlib files/s (baseline: ast.parse alone)", len(sources) / chunk_seconds,
         len(sources) / parse_seconds),
        ("chunk_mb_per_s", "chunk stdlib MB/s (baseline: ast.parse alone)", megabytes / chunk_seconds,
         megabytes / parse_seconds),
    ]
    for name, figure, value, baseline in figures:
        emit("slicewright", name, figure, value, baseline, better="higher", files=len(sources),
             mb=round(megabytes, 1))


if __name__ == "__main__":
    main()
