"""Making a store object on a root that exists: the memory store, the coding
store and the vector store, µs per object (median of rounds), with the
process holding stores on TV_BENCH_STORE_OPEN_ROOTS other roots (default
1000). Two cases: another store of the root is open, so the root's lock is
found in the process's registry by the folder's device and inode; and none
is, so the registry asks each live lock whether it is that folder's (a lock
outlives no store that uses it)."""

import os
import shutil
import statistics
import time

from benchlib import emit, scratch_folder, skip

try:
    from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
    from tarvoline_mcp.brisol.recallbank import LocalRecallbank
    from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore
except ImportError as exc:
    skip("store_open", exc)

ROOTS = int(os.environ.get("TV_BENCH_STORE_OPEN_ROOTS", "1000"))
MAKES, FIRST_MAKES, ROUNDS = 200, 10, 7  # a first make walks every open root: fewer

STORES = {
    "memory_store": lambda root: LocalRecallbank(root, enable_vectors=False),
    "coding_store": CodingContextStore,
    "vector_store": lambda root: LocalEmbedbank(root_path=root),
}


def us_per_make(make, root, makes):
    rounds = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        for _ in range(makes):
            make(root)
        rounds.append((time.perf_counter() - start) / makes)
    return statistics.median(rounds) * 1e6


def main():
    folder = scratch_folder("bench-store-open-")
    try:
        others = [LocalRecallbank(os.path.join(folder, f"other{n}"), enable_vectors=False) for n in range(ROOTS)]
        for name, make in STORES.items():
            root = os.path.join(folder, name)
            make(root)  # its folder and first files exist
            label = f"{name.replace('_', ' ')} made, us per object ({ROOTS} other roots open"
            emit("store_open", f"{name}_first_make_us", label + ", none on its root)",
                 us_per_make(make, root, FIRST_MAKES), better="lower", roots=ROOTS)
            kept = make(root)
            emit("store_open", f"{name}_make_us", label + ", one on its root)",
                 us_per_make(make, root, MAKES), better="lower", roots=ROOTS)
            del kept
        del others
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
