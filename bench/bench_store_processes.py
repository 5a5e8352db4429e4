"""Four processes storing into one coding cache root, each its own agent and
files, against one process storing all of them (files/s in total). Every
store holds the root's lock (shared by the processes through the lock file)
across its load-change-save, so the figure shows what the lock costs and
what the processes still gain by working at once."""

import os
import shutil
import subprocess
import sys
import textwrap
import time

from benchlib import emit, scratch_folder, skip, stdlib_paths

try:
    from tarvoline_mcp.brisol_coding import sourcevault  # noqa: F401
except ImportError as exc:  # the module is not built yet
    skip("store_processes", exc)

PROCESSES = 4
FILES_EACH = int(os.environ.get("TV_BENCH_STORE_PROCESS_FILES", "60"))

WORKER = """
    import sys, time
    from tarvoline_mcp.brisol_coding import slicewright, sourcevault
    root, agent, files = sys.argv[1], sys.argv[2], sys.argv[3:]
    chunker = slicewright.PythonChunker()
    work = []
    for path in files:
        with open(path, encoding="utf-8", errors="replace") as f:
            work.append((path, [c.to_dict() for c in chunker.chunk_file(f.read(), path)]))
    store = sourcevault.CodingContextStore(root)
    sys.stdin.readline()  # start together
    for path, chunks in work:
        store.store_file_chunks(agent, path, chunks, "python", "bench")
"""


def run(root, groups):
    """Seconds for one process per group of files to store them all, started together."""
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(WORKER), root, f"agent-{i}", *files],
                              stdin=subprocess.PIPE)
             for i, files in enumerate(groups)]
    time.sleep(2.0)  # let every worker chunk its files and open the store
    start = time.perf_counter()
    for p in procs:
        p.stdin.write(b"\n")
        p.stdin.flush()
    for p in procs:
        p.stdin.close()
        if p.wait() != 0:
            raise SystemExit("a worker failed")
    return time.perf_counter() - start


def main():
    found = [str(p) for p in stdlib_paths()]
    step = max(1, len(found) // (PROCESSES * FILES_EACH))
    files = found[::step][: PROCESSES * FILES_EACH]
    groups = [files[i::PROCESSES] for i in range(PROCESSES)]
    folder = scratch_folder("bench-store-processes-")
    try:
        together = run(os.path.join(folder, "together"), groups)
        alone = run(os.path.join(folder, "alone"), [files])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    emit("store_processes", "store_files_per_s_processes_on_one_root",
         f"store files/s, {PROCESSES} processes on one root ({len(files)} files; baseline: one process)",
         len(files) / together, len(files) / alone, better="higher", processes=PROCESSES, files=len(files))


if __name__ == "__main__":
    main()
