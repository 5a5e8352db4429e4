"""Runs benchmark scripts under this interpreter and under other ones (another
build's venv python) taking turns in one run, so that every build sees the same
machine, and prints each figure of each round beside the other build's as a JSON
line, then the medians over the rounds:

    .venv/bin/python bench/against.py --against ../base/.venv/bin/python \\
        --rounds 5 --figure store --figure retrieve bench_sourcevault.py

Each round runs every interpreter once, the order turning each round, so that no
build always goes first. Both builds run the script of this folder, so they give
the same figures. A figure of one build is matched with the other's by its bench
and "name", never by its label, which may carry counts that differ between runs;
it is compared by the "better" its line states (benchlib describes the figure
line). A figure line without them, or with a number that is not finite (NaN,
Infinity), stops the run with an error that names the script, the benchmark and
the line: nothing is guessed (exit status 2). A script that cannot run, or ends
with an error, stops the run with an error that names it, below the script's own
(exit status 1).

Printed lines, one JSON object each:
  - per round: "bench", "name", "figure" (this build's label), "better", "round",
    "value" (this interpreter's figure), "baseline" (the other's), "against" (its
    path) and "ratio": > 1 means this build does better, by "better";
    "against_figure" holds the other build's label where it differs;
  - per figure, after the rounds: the same with the medians of the values,
    "rounds" (how many rounds both builds gave it) and "ratios" (each round's).
A figure that only one build gives is named on standard error. The environment
is passed on, so the scripts' own settings (TV_BENCH_SCRATCH for a disk folder,
sizes) hold for all.
"""

import argparse
import json
import pathlib
import signal
import statistics
import subprocess
import sys

from benchlib import figure_lines, ratio

HERE = pathlib.Path(__file__).resolve().parent


class ScriptFailed(Exception):
    """A benchmark script that could not run or ended with an error."""


def script_path(script):
    """The script as given, or by that name in this folder."""
    for path in (pathlib.Path(script), HERE / script):
        if path.is_file():
            return path
    raise ScriptFailed(f"{script}: no such benchmark script (nor in {HERE})")


def figures(python, script, wanted):
    """{(bench, name): line} of one run of the script under `python`."""
    where = f"{script} under {python}"
    try:
        result = subprocess.run([python, str(script_path(script))], stdout=subprocess.PIPE, text=True)
    except OSError as exc:
        raise ScriptFailed(f"{where}: cannot run: {exc}") from None
    if result.returncode < 0:
        raise ScriptFailed(f"{where}: killed by signal {-result.returncode} ({signal.strsignal(-result.returncode)})")
    if result.returncode:
        raise ScriptFailed(f"{where}: exited with status {result.returncode} (its errors are above)")
    out = {}
    for line in figure_lines(result.stdout, where):
        if not wanted or any(w in line["name"] or w in line["figure"] for w in wanted):
            out[(line["bench"], line["name"])] = line
    return out


def compared(ours, theirs, against, **extra):
    """Our line beside theirs, the ratio taken by the direction both state."""
    if ours["better"] != theirs["better"]:
        raise ValueError(f"bench {ours['bench']}, figure {ours['name']}: better is {ours['better']} here, "
                         f"{theirs['better']} under {against}")
    out = {"bench": ours["bench"], "name": ours["name"], "figure": ours["figure"], "better": ours["better"], **extra,
           "value": ours["value"], "baseline": theirs["value"], "against": against,
           "ratio": ratio(ours["value"], theirs["value"], ours["better"])}
    if theirs["figure"] != ours["figure"]:
        out["against_figure"] = theirs["figure"]
    return out


def medians(pairs, against):
    """The medians over the rounds of (our line, their line) pairs, with each round's ratio."""
    ours, theirs = pairs[0]
    summary = compared({**ours, "value": round(statistics.median(o["value"] for o, _ in pairs), 3)},
                       {**theirs, "value": round(statistics.median(t["value"] for _, t in pairs), 3)},
                       against, rounds=len(pairs))
    return {**summary, "ratios": [compared(o, t, against)["ratio"] for o, t in pairs]}


def compare_script(script, pythons, rounds, wanted):
    """Every round's figures of each interpreter, by its place in `pythons` (one may be
    given twice, to see the noise), this interpreter first."""
    seen = [[] for _ in pythons]
    for round_ in range(1, rounds + 1):
        turn = (round_ - 1) % len(pythons)
        order = list(range(turn, len(pythons))) + list(range(turn))
        runs = {index: figures(pythons[index], script, wanted) for index in order}
        for index, run in runs.items():
            seen[index].append(run)
        for key, line in runs[0].items():
            for index in range(1, len(pythons)):
                if key in runs[index]:
                    print(json.dumps(compared(line, runs[index][key], pythons[index], round=round_)), flush=True)
    ours_keys = {key: None for run in seen[0] for key in run}
    for other, their_runs in zip(pythons[1:], seen[1:]):
        their_keys = {key for run in their_runs for key in run}
        for key in ours_keys:
            pairs = [(mine[key], theirs[key]) for mine, theirs in zip(seen[0], their_runs)
                     if key in mine and key in theirs]
            if pairs:
                print(json.dumps(medians(pairs, other)), flush=True)
        for bench, name in [key for key in ours_keys if key not in their_keys]:
            print(f"{script}: bench {bench}, figure {name}: not given under {other}", file=sys.stderr)
        for bench, name in sorted(their_keys - ours_keys.keys()):
            print(f"{script}: bench {bench}, figure {name}: given under {other} only", file=sys.stderr)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("scripts", nargs="+", help="bench_*.py scripts of this folder")
    parser.add_argument("--against", action="append", required=True, help="another interpreter")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--figure", action="append", default=[], help="only figures whose name or label holds this")
    args = parser.parse_args()
    try:
        for script in args.scripts:
            compare_script(script, [sys.executable] + args.against, args.rounds, args.figure)
    except ScriptFailed as exc:
        print(f"against.py: {exc}", file=sys.stderr)
        return 1
    except ValueError as exc:
        print(f"against.py: {exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
