"""The benchmarks' figure lines (bench/benchlib.py) and the side-by-side comparison
of two builds that reads them (bench/against.py)."""

import importlib.util
import json
import subprocess
import sys
from pathlib import Path

import pytest

BENCH = Path(__file__).resolve().parent.parent / "bench"
_spec = importlib.util.spec_from_file_location("benchlib", BENCH / "benchlib.py")
benchlib = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(benchlib)


@pytest.mark.parametrize("emit, kwargs, value, expected", [
    (benchlib.emit, {"better": "higher"}, 2.0, {"better": "higher", "value": 2.0, "baseline": 4.0, "ratio": 0.5}),
    (benchlib.emit, {"better": "lower"}, 2.0, {"better": "lower", "value": 2.0, "baseline": 4.0, "ratio": 2.0}),
    (benchlib.emit_ms, {}, 2.0, {"better": "lower", "value": 2.0, "baseline": 4.0, "ratio": 2.0}),
    # The ratio is taken before rounding; a time of 0 has none rather than a division by zero.
    (benchlib.emit_ms, {}, 0.0001, {"better": "lower", "value": 0.0, "baseline": 4.0, "ratio": 40000.0}),
    (benchlib.emit_ms, {}, 0.0, {"better": "lower", "value": 0.0, "baseline": 4.0, "ratio": None}),
])
def test_a_figure_line_states_its_direction_and_its_ratio_follows_it(capsys, emit, kwargs, value, expected):
    emit("fake", "search_ms@100", "search ms (100 items, 7 chunks)", value, 4.0, chunks=7, **kwargs)
    line = json.loads(capsys.readouterr().out)
    assert line == {"bench": "fake", "name": "search_ms@100", "figure": "search ms (100 items, 7 chunks)",
                    **expected, "chunks": 7}
    assert benchlib.figure_lines(json.dumps(line), "fake output") == [line]


def test_a_figure_without_a_baseline_has_no_ratio(capsys):
    benchlib.emit("fake", "store_files_per_s", "store files/s, no replay", 12.345, better="higher")
    assert json.loads(capsys.readouterr().out) == {"bench": "fake", "name": "store_files_per_s",
                                                   "figure": "store files/s, no replay", "better": "higher",
                                                   "value": 12.35}


@pytest.mark.parametrize("name, better, value, baseline, message", [
    ("search ms", "lower", 1.0, 2.0, "figure name 'search ms'"),
    ("Search_ms", "lower", 1.0, 2.0, "figure name 'Search_ms'"),
    ("search_ms@", "lower", 1.0, 2.0, "figure name 'search_ms@'"),
    ("search_ms", "faster", 1.0, 2.0, "better must be 'lower' or 'higher', not 'faster'"),
    ("search_ms", None, 1.0, 2.0, "better must be 'lower' or 'higher', not None"),
    ("search_ms", "lower", float("nan"), 2.0, "figure search_ms: value is not a finite number: nan"),
    ("search_ms", "higher", float("inf"), None, "figure search_ms: value is not a finite number: inf"),
    ("search_ms", "lower", 1.0, float("-inf"), "figure search_ms: baseline is not a finite number: -inf"),
])
def test_emit_refuses_a_figure_it_cannot_match_or_compare(capsys, name, better, value, baseline, message):
    with pytest.raises(ValueError, match="bench fake") as raised:
        benchlib.emit("fake", name, "search ms", value, baseline, better=better)
    assert message in str(raised.value)
    assert capsys.readouterr().out == ""


# --- against.py on two fake builds ---------------------------------------------

def figure(name, label, better, value, **fields):
    return {"bench": "fake", "name": name, "figure": label, "better": better, "value": value, **fields}


OURS = [
    # A time whose label names no unit, without a baseline: only "better" tells its direction.
    figure("get_history_ms", "get_history_ms", "lower", 10.0),
    figure("store_files_per_s", "store files/s", "higher", 300.0, baseline=100.0, ratio=3.0),
    figure("index_chunks_per_s", "index chunks/s (60 files, 1234 chunks)", "higher", 50.0, chunks=1234),
    figure("ours_only_ms", "ours only ms", "lower", 1.0),
]
THEIRS = [
    figure("theirs_only_ms", "theirs only ms", "lower", 1.0),
    figure("index_chunks_per_s", "index chunks/s (60 files, 1240 chunks)", "higher", 100.0, chunks=1240),
    figure("store_files_per_s", "store files/s", "higher", 100.0, baseline=100.0, ratio=1.0),
    figure("get_history_ms", "get_history_ms", "lower", 20.0),
]
# This build's figure against the other's, > 1 where this build does better.
EXPECTED = {"get_history_ms": 2.0, "store_files_per_s": 3.0, "index_chunks_per_s": 0.5}


def lines_text(lines):
    return "".join((line if isinstance(line, str) else json.dumps(line)) + "\n" for line in lines)


def against(tmp_path, ours, theirs, rounds=2, script=None, other_shell=None):
    """Runs against.py with a fake benchmark script printing the lines `ours` (or
    running the code `script`) under this interpreter, and a fake interpreter
    printing the lines `theirs` (or running the shell code `other_shell`) whatever
    it is given."""
    (tmp_path / "ours.jsonl").write_text(lines_text(ours))
    (tmp_path / "theirs.jsonl").write_text(lines_text(theirs))
    path = tmp_path / "bench_fake.py"
    path.write_text(script or f"import sys\nsys.stdout.write(open({str(tmp_path / 'ours.jsonl')!r}).read())\n")
    other = tmp_path / "other-python"
    other.write_text("#!/bin/sh\n" + (other_shell or f"cat '{tmp_path / 'theirs.jsonl'}'") + "\n")
    other.chmod(0o755)
    return subprocess.run([sys.executable, str(BENCH / "against.py"), "--against", str(other),
                           "--rounds", str(rounds), str(path)], capture_output=True, text=True, timeout=120), other


def test_against_matches_by_name_and_takes_each_ratio_by_the_stated_direction(tmp_path):
    result, other = against(tmp_path, OURS, THEIRS)
    assert result.returncode == 0, result.stderr
    printed = [json.loads(line) for line in result.stdout.splitlines()]
    per_round = [line for line in printed if "round" in line]
    summaries = [line for line in printed if "rounds" in line]
    assert len(per_round) + len(summaries) == len(printed)
    assert sorted((line["round"], line["name"]) for line in per_round) == sorted(
        (round_, name) for round_ in (1, 2) for name in EXPECTED)
    assert sorted(line["name"] for line in summaries) == sorted(EXPECTED)
    ours = {line["name"]: line for line in OURS}
    theirs = {line["name"]: line for line in THEIRS}
    for line in printed:
        name = line["name"]
        assert (line["bench"], line["figure"], line["better"]) == ("fake", ours[name]["figure"], ours[name]["better"])
        assert (line["value"], line["baseline"], line["against"]) == (ours[name]["value"], theirs[name]["value"],
                                                                     str(other))
        assert line["ratio"] == EXPECTED[name]
        assert line.get("against_figure") == (theirs[name]["figure"] if name == "index_chunks_per_s" else None)
    for line in summaries:
        assert (line["rounds"], line["ratios"]) == (2, [EXPECTED[line["name"]]] * 2)
    assert "figure ours_only_ms: not given under" in result.stderr
    assert "figure theirs_only_ms: given under" in result.stderr


def test_against_takes_the_median_of_each_build_over_the_rounds(tmp_path):
    # Our script prints a different time each round, counting its runs in a file.
    count = tmp_path / "count"
    count.write_text("0")
    script = (f"import json, pathlib\ncount = pathlib.Path({str(count)!r})\n"
              "n = int(count.read_text())\ncount.write_text(str(n + 1))\n"
              "print(json.dumps({'bench': 'fake', 'name': 'get_history_ms', 'figure': 'get_history_ms',"
              " 'better': 'lower', 'value': [10.0, 40.0, 5.0][n]}))\n")
    result, _ = against(tmp_path, [], [figure("get_history_ms", "get_history_ms", "lower", 20.0)], 3, script)
    assert result.returncode == 0, result.stderr
    summary = [json.loads(line) for line in result.stdout.splitlines() if '"rounds"' in line]
    assert [(s["value"], s["baseline"], s["ratio"], s["ratios"]) for s in summary] == [
        (10.0, 20.0, 2.0, [2.0, 0.5, 4.0])]


GOOD = figure("get_history_ms", "get_history_ms", "lower", 10.0)
NO_BETTER = {k: v for k, v in GOOD.items() if k != "better"}
NO_NAME = {k: v for k, v in GOOD.items() if k != "name"}


@pytest.mark.parametrize("ours, theirs, message, shown", [
    ([NO_BETTER], [GOOD], "bench fake, line 1: figure line without better", NO_BETTER),
    ([GOOD], [NO_BETTER], "bench fake, line 1: figure line without better", NO_BETTER),
    ([GOOD, NO_NAME], [GOOD], "bench fake, line 2: figure line without name", NO_NAME),
    ([{**GOOD, "better": "faster"}], [GOOD], "better must be 'lower' or 'higher'", {**GOOD, "better": "faster"}),
    ([{**GOOD, "name": "get_history ms (12 commits)"}], [GOOD], "name is not lower-case words",
     {**GOOD, "name": "get_history ms (12 commits)"}),
    ([GOOD, {**GOOD, "value": 11.0}], [GOOD], "bench fake, line 2: a second figure named get_history_ms",
     {**GOOD, "value": 11.0}),
    ([{**GOOD, "value": None}], [GOOD], "value is not a number", {**GOOD, "value": None}),
    ([GOOD], [{**GOOD, "better": "higher"}], "bench fake, figure get_history_ms: better is lower here, higher under",
     None),
    (["get_history_ms 10.0"], [GOOD], "line 1: not a JSON object: get_history_ms 10.0", None),
    # The host's json reads these; no ratio or median can use them.
    ([{**GOOD, "value": float("nan")}], [GOOD], "bench fake, line 1, figure get_history_ms: not a finite number: value",
     {**GOOD, "value": float("nan")}),
    ([GOOD], [{**GOOD, "value": float("inf")}], "line 1, figure get_history_ms: not a finite number: value",
     {**GOOD, "value": float("inf")}),
    ([{**GOOD, "value": 1.0, "baseline": float("-inf")}], [GOOD], "not a finite number: baseline",
     {**GOOD, "value": 1.0, "baseline": float("-inf")}),
])
def test_against_refuses_a_figure_line_it_would_have_to_guess_about(tmp_path, ours, theirs, message, shown):
    result, _ = against(tmp_path, ours, theirs, rounds=1)
    assert (result.returncode, result.stdout) == (2, "")
    assert message in result.stderr
    if shown:
        assert json.dumps(shown) in result.stderr



def printing_good_then(end):
    """A benchmark script that prints a good figure line, then runs `end`."""
    return f"print({json.dumps(GOOD)!r}, flush=True)\n{end}\n"


@pytest.mark.parametrize("ours_end, other_shell, message", [
    # Figures printed, then an error: none of them is taken.
    ("raise RuntimeError('the store broke')", None, "bench_fake.py under {python}: exited with status 1"),
    ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", None,
     "bench_fake.py under {python}: killed by signal 9 (Killed)"),
    ("", "echo 'it broke' >&2; exit 3", "bench_fake.py under {other}: exited with status 3"),
])
def test_against_names_a_benchmark_script_that_fails(tmp_path, ours_end, other_shell, message):
    result, other = against(tmp_path, [], [GOOD], rounds=1, script=printing_good_then(ours_end),
                            other_shell=other_shell)
    assert (result.returncode, result.stdout) == (1, "")
    assert message.format(python=sys.executable, other=other) in result.stderr
    assert str(BENCH / "against.py") not in result.stderr  # its own error, no traceback through it


@pytest.mark.parametrize("script, other, message", [
    ("bench_nothing.py", None, "against.py: bench_nothing.py: no such benchmark script"),
    (None, "nothing", "bench_fake.py under {tmp}/nothing: cannot run: [Errno 2] No such file or directory"),
])
def test_against_names_a_script_or_an_interpreter_it_cannot_run(tmp_path, script, other, message):
    _, made = against(tmp_path, [GOOD], [GOOD], rounds=1)
    result = subprocess.run([sys.executable, str(BENCH / "against.py"), "--against", str(tmp_path / other if other else made),
                             script or str(tmp_path / "bench_fake.py")], capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (1, "")
    assert message.format(tmp=tmp_path) in result.stderr
    assert str(BENCH / "against.py") not in result.stderr
