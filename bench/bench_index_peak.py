"""Peak memory of indexing one large generated Python file through the coding
facade, beside the peak of the host's ast.parse of the same file.

Each figure is measured in a fresh interpreter of its own, which imports the
coding facade, reads the file and then either indexes it (Sourcedesk.index_file
into an empty cache root) or only parses it (ast.parse): the figure is that
process's peak resident memory (VmHWM), so both carry the same interpreter and
imports. The file holds TV_BENCH_PEAK_FUNCTIONS small functions (comma
separated sizes; default 10000 and 60000, about 0.4 MB and 2.5 MB), two chunks
each. Lower is better; as for every figure, ratio > 1 means ours does better
(uses less); "multiple" is the indexing peak over the parse peak.
"""

import os
import pathlib
import subprocess
import sys
import tempfile

from benchlib import emit, env_sizes

BENCH = "index_peak"
SIZES = env_sizes("TV_BENCH_PEAK_FUNCTIONS", "10000,60000")

STEP = """
import ast, sys
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
mode, path, root = sys.argv[1:4]
text = open(path, encoding="utf-8").read()
if mode == "index":
    result = Sourcedesk(root).index_file("bench-agent", path)
    assert result.get("status") != "error", result
else:
    tree = ast.parse(text)
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


def write_functions(path, count):
    with open(path, "w", encoding="utf-8") as f:
        for i in range(count):
            f.write(f"def func_{i}(a):\n    return a + {i}\n\n\n")


def peak_mib(mode, path, root):
    out = subprocess.run([sys.executable, "-c", STEP, mode, str(path), str(root)],
                         stdout=subprocess.PIPE, text=True, check=True)
    return int(out.stdout.split()[-1]) / 1024


def main():
    with tempfile.TemporaryDirectory(prefix="bench_index_peak_") as work:
        work = pathlib.Path(work)
        for count in SIZES:
            source = work / f"functions_{count}.py"
            write_functions(source, count)
            parse = peak_mib("parse", source, work / "unused")
            index = peak_mib("index", source, work / f"cache_{count}")
            size_mb = os.path.getsize(source) / 1e6
            emit(BENCH, f"index_file_peak_rss_mib@{count}",
                 f"index_file peak RSS MiB ({count} functions, {size_mb:.2f} MB)", index, parse, better="lower",
                 digits=1, multiple=round(index / parse, 2), file_mb=round(size_mb, 2))


if __name__ == "__main__":
    main()
