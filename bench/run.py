"""Runs every bench/bench_*.py in its own interpreter and passes their figure
lines (one JSON object per line, see benchlib) through to standard output. A
script that fails, or prints a line that is not a whole figure line, fails the
run."""

import pathlib
import subprocess
import sys

from benchlib import figure_lines


def main() -> int:
    here = pathlib.Path(__file__).resolve().parent
    failed = []
    for script in sorted(here.glob("bench_*.py")):
        result = subprocess.run([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
        sys.stdout.write(result.stdout)
        sys.stdout.flush()
        try:
            figure_lines(result.stdout, script.name)
        except ValueError as exc:
            print(exc, file=sys.stderr)
            failed.append(script.name)
            continue
        if result.returncode != 0:
            failed.append(script.name)
    if failed:
        print("failed: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
