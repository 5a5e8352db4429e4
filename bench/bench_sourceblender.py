"""Code search over the interpreter's standard library for one agent.

300 evenly spaced .py files are indexed through Sourceintake, as the coding
facade's index call does; then a fixed list of 50 varied queries runs through
Sourceblender.search: the first search after indexing (it reads the agent's
files and gathers every chunk's words), then the median and p95 per query.
Beside them, the floor of any retriever that re-reads the agent's files on
every search: the time the host's json needs just to load the agent's file
context list and vectors file. Then the same over the whole library (its
files written in one go, with the same chunk records and vectors) to show how
the cost grows with the number of chunks. TV_BENCH_BLENDER_ALL=0 skips the
whole-library part.
"""

import json
import os
import pathlib
import shutil
import statistics
import tempfile
import time

from benchlib import chunk_records, emit_ms, stdlib_paths
from tarvoline_mcp.brisol_coding.sourceblender import Sourceblender
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

BENCH = "sourceblender"
AGENT = "bench-agent"
FILES = 300

QUERIES = [
    "parse the config file", "how is the cache invalidated", "list all classes", "GET /api/users handler",
    "error at line 120", "which functions use socket", "thread lock acquire release", "__init__", "getattr",
    "read members in tarfile.py", "decode json response", "security token", "show me every test",
    "memoization", "validate email address", "class Message", "def main", "self.assertEqual", "os.path.join",
    "random seed", "HTTPServer request handler", "encode utf-8 bytes", "Lines: 45 and 300", "datetime timezone",
    "iterator protocol __next__", "raise ValueError", "/usr/lib/python3", "change version schema",
    "protect overwhelm", "file handling", "XMLParser feed", "queue put get", "logging handler emit",
    "async await coroutine", "sort key reverse", "email header parse", "subprocess pipe communicate",
    "compress gzip stream", "copy deep copy memo", "regular expression compile flags", "unittest mock patch",
    "format string template", "hash sha256 digest", "signal handler alarm", "sqlite3 cursor execute",
    "argparse add_argument", "csv writer row", "pickle dump load protocol", "weakref callback", "line 30",
]
assert len(QUERIES) == 50


def index_with_intake(files, root):
    store = CodingContextStore(root_path=str(root))
    bank = Sourceembedbank(root_path=str(root))
    intake = Sourceintake(store, bank)
    for path in files:
        language, records = chunk_records(path)
        intake.process_file_chunks(agent_id=AGENT, file_path=str(path), chunks=records, language=language)
    return store, bank


def index_in_one_go(files, source_store, source_bank, root):
    """The whole library as Sourceintake would leave it, written once: every
    file's records enriched and embedded as the builder does, in one list."""
    store = CodingContextStore(root_path=str(root))
    bank = Sourceembedbank(root_path=str(root))
    intake = Sourceintake(source_store, source_bank)
    contexts, vectors = [], {}
    for path in files:
        language, records = chunk_records(path)
        for record in records:
            Sourceintake._enrich_keywords(record)
            record["embedding_id"] = record["hash_id"]
        texts = [intake._prepare_embedding_text(r) for r in records]
        for record, vector in zip(records, intake.embedding_client.embed_batch(texts)):
            vectors[record["hash_id"]] = vector
        contexts.append({"file_path": str(path), "language": language, "chunks": records})
    store._save_agent_data(AGENT, "file_contexts", contexts)
    bank._save_vectors(AGENT, vectors)
    return store, bank


def json_floor_ms(root):
    folder = pathlib.Path(root) / "agents" / AGENT
    best = float("inf")
    for _ in range(3):
        started = time.perf_counter()
        for name in ("file_contexts.json", "vectors.json"):
            with open(folder / name, encoding="utf-8") as f:
                json.load(f)
        best = min(best, time.perf_counter() - started)
    return best * 1000


def measure(case, label, store, bank, root):
    contexts = store._load_agent_data(AGENT, "file_contexts")
    files, chunks = len(contexts), sum(len(c["chunks"]) for c in contexts)
    # A retriever of its own, as the facade builds one: nothing read yet.
    retriever = Sourceblender(store, bank)
    floor = json_floor_ms(root)
    started = time.perf_counter()
    retriever.search(AGENT, QUERIES[0])
    first = (time.perf_counter() - started) * 1000
    times = []
    for query in QUERIES:
        started = time.perf_counter()
        retriever.search(AGENT, query)
        times.append((time.perf_counter() - started) * 1000)
    times.sort()
    detail = f"{label}, {chunks} chunks"
    emit_ms(BENCH, f"first_search_ms@{case}", f"first search ms ({detail})", first, floor, files=files, chunks=chunks)
    emit_ms(BENCH, f"search_median_ms@{case}", f"search ms per query, median ({detail})", statistics.median(times),
            floor, files=files, chunks=chunks)
    emit_ms(BENCH, f"search_p95_ms@{case}", f"search ms per query, p95 ({detail})",
            times[int(len(times) * 0.95) - 1], floor, files=files, chunks=chunks)


def main():
    work_dir = pathlib.Path(tempfile.mkdtemp(prefix="bench_blender_"))
    try:
        every = stdlib_paths()
        step = max(len(every) // FILES, 1)
        files = every[::step][:FILES]
        store, bank = index_with_intake(files, work_dir / "some")
        measure("sample", f"{len(files)} stdlib files", store, bank, work_dir / "some")
        if os.environ.get("TV_BENCH_BLENDER_ALL", "1") != "0":
            store_all, bank_all = index_in_one_go(every, store, bank, work_dir / "all")
            measure("library", f"all {len(every)} stdlib files", store_all, bank_all, work_dir / "all")
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
