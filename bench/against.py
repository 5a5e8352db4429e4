"""Runs benchmark scripts under this interpreter and under other ones (another
build's venv python) taking turns in one run, so that every build sees the same
machine, and prints each figure of each round beside the other build's as a JSON
line, then the medians over the rounds:

    .venv/bin/python bench/against.py --against ../base/.venv/bin/python \\
        --rounds 5 --figure store --figure retrieve bench_sourcevault.py

Each round runs every interpreter once, the order turning each round, so that no
build always goes first. Lines carry "value" (this interpreter's figure),
"baseline" (the other's), "against" (its path) and "ratio": > 1 means this
build does better, as in every figure. The environment is passed on, so the
scripts' own settings (TV_BENCH_SCRATCH for a disk folder, sizes) hold for all.
"""

import argparse
import json
import pathlib
import re
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
# A figure without a ratio of its own is a time when its unit is "ms" or "s".
TIME_UNIT = re.compile(r"(?<![\w/])m?s\b")


def figures(python, script, wanted):
    """{(bench, figure): line} of one run of the script under `python`."""
    path = pathlib.Path(script) if pathlib.Path(script).exists() else HERE / script
    result = subprocess.run([python, str(path)], stdout=subprocess.PIPE, text=True, check=True)
    out = {}
    for text in result.stdout.splitlines():
        line = json.loads(text)
        if "value" in line and (not wanted or any(w in line["figure"] for w in wanted)):
            out[(line["bench"], line["figure"])] = line
    return out


def lower_is_better(line):
    """Read from the figure's own ratio where it tells (not near 1), else from its unit."""
    value, baseline, ratio = line["value"], line.get("baseline"), line.get("ratio")
    if value and baseline and ratio is not None and abs(value / baseline - 1) > 0.05:
        return abs(ratio - baseline / value) < abs(ratio - value / baseline)
    return bool(TIME_UNIT.search(line["figure"]))


def compared(ours, theirs, against, **extra):
    ratio = theirs / ours if lower_is_better(extra.pop("line")) else ours / theirs
    return {**extra, "value": round(ours, 3), "baseline": round(theirs, 3), "against": against,
            "ratio": round(ratio, 3)}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scripts", nargs="+", help="bench_*.py scripts of this folder")
    parser.add_argument("--against", action="append", required=True, help="another interpreter")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--figure", action="append", default=[], help="only figures naming this text")
    args = parser.parse_args()
    pythons = [sys.executable] + args.against
    for script in args.scripts:
        seen = {python: [] for python in pythons}
        for round_ in range(1, args.rounds + 1):
            turn = (round_ - 1) % len(pythons)
            runs = {python: figures(python, script, args.figure) for python in pythons[turn:] + pythons[:turn]}
            for python in pythons:
                seen[python].append(runs[python])
            for key, line in runs[sys.executable].items():
                for other in args.against:
                    if key in runs[other]:
                        print(json.dumps(compared(line["value"], runs[other][key]["value"], other, line=line,
                                                  bench=key[0], figure=key[1], round=round_)), flush=True)
        for key, line in seen[sys.executable][0].items():
            ours = [run[key]["value"] for run in seen[sys.executable] if key in run]
            for other in args.against:
                theirs = [run[key]["value"] for run in seen[other] if key in run]
                if not theirs:
                    continue
                ratios = [compared(o, t, other, line=line)["ratio"] for o, t in zip(ours, theirs)]
                summary = compared(statistics.median(ours), statistics.median(theirs), other, line=line,
                                   bench=key[0], figure=key[1] + f" (median of {len(ratios)} rounds)")
                print(json.dumps({**summary, "ratios": ratios}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
