"""Indexing the interpreter's standard library for one agent.

slicewright chunks each .py file and Sourceintake enriches, embeds and stores
its chunks, as the coding facade's index call does. Beside it, the same file
work replayed with the host's json module: per file, the chunk registry, the
agent's file contexts, the global symbol index and the code vectors file read
and written whole (through a temporary file, flushed, then renamed), with the
content the pass left. The replay does no chunking or embedding, so its ratio
understates the native side. Also: one rewrite of the final vectors file, and
the embedding layer's texts/s on the chunks' embedding texts beside the same
hashed embedding written in plain Python (checked to give the same vectors).

Every file rewrites the agent's whole files, so the cost per file grows with
what is already indexed (quadratic over a run). TV_BENCH_INTAKE_FILES sets how
many files, in path order, are indexed (default 60; "all" for the whole
library, about 1,700 files: tens of minutes natively, far longer for the
replay, which TV_BENCH_INTAKE_REPLAY=0 skips).
"""

import json
import math
import os
import pathlib
import re
import shutil
import tempfile
import time

from benchlib import chunk_records, emit, stdlib_paths
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

BENCH = "sourceintake"
AGENT = "bench-agent"


def library_files():
    files = stdlib_paths()
    wanted = os.environ.get("TV_BENCH_INTAKE_FILES", "60")
    return files if wanted == "all" else files[: int(wanted)]


def index_natively(files, root):
    store = CodingContextStore(root_path=str(root))
    bank = Sourceembedbank(root_path=str(root))
    intake = Sourceintake(store, bank)
    chunks = 0
    started = time.perf_counter()
    for path in files:
        language, records = chunk_records(path)
        intake.process_file_chunks(agent_id=AGENT, file_path=str(path), chunks=records, language=language)
        chunks += len(records)
    return time.perf_counter() - started, chunks, store, bank, intake


# --- the host-json replay -------------------------------------------------------------


def load(path, default):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def dump(path, value, indent):
    path.parent.mkdir(parents=True, exist_ok=True)
    temp = path.with_name(path.name + ".tmp")
    with open(temp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=indent, default=str)
        f.flush()
        os.fsync(f.fileno())
    os.replace(temp, path)


def replay_work(store, bank):
    """Per file, what the pass added to each shared file, in indexing order."""
    contexts = store._load_agent_data(AGENT, "file_contexts")
    registry = store._load_chunks()
    vectors = bank._load_vectors(AGENT)
    index = json.loads(pathlib.Path(store.global_index_path).read_text(encoding="utf-8"))
    symbols_of = {}
    for symbol, paths in index.items():
        for p in paths:
            symbols_of.setdefault(p, []).append(symbol)
    seen = set()
    work = []
    for context in contexts:
        new = [h for h in dict.fromkeys(c.get("hash_id") for c in context["chunks"]) if h and h not in seen]
        seen.update(new)
        work.append({
            "context": context,
            "registry": {h: registry[h] for h in new if h in registry},
            "vectors": {h: vectors[h] for h in new if h in vectors},
            "symbols": symbols_of.get(context["file_path"], []),
        })
    return work


def replay_with_host_json(work, root):
    registry_path = root / "chunks.json"
    index_path = root / "index" / "global_index.json"
    contexts_path = root / "agents" / AGENT / "file_contexts.json"
    vectors_path = root / "agents" / AGENT / "vectors.json"
    started = time.perf_counter()
    for item in work:
        registry = load(registry_path, {})
        for h, record in item["registry"].items():
            registry.setdefault(h, record)
        dump(registry_path, registry, 2)
        vectors = load(vectors_path, {})
        vectors.update(item["vectors"])
        dump(vectors_path, vectors, None)
        index = load(index_path, {})
        for symbol in item["symbols"]:
            index.setdefault(symbol, []).append(item["context"]["file_path"])
        dump(index_path, index, 2)
        contexts = load(contexts_path, [])
        contexts.append(item["context"])
        dump(contexts_path, contexts, 2)
    return time.perf_counter() - started


def vectors_rewrite(bank, root):
    """One more vector stored: the whole final file written again, natively
    and with the host's json (a store that holds the map needs no load)."""
    started = time.perf_counter()
    bank.add_vector_raw(AGENT, "bench-extra", [0.5] * 384)
    native = time.perf_counter() - started
    vectors = bank._load_vectors(AGENT)
    started = time.perf_counter()
    dump(root / "host-vectors.json", vectors, None)
    return native, time.perf_counter() - started, len(vectors)


# --- the hashed embedding in plain Python ------------------------------------------------

MASK = (1 << 64) - 1
STOP = {
    "an", "and", "are", "as", "at", "be", "by", "cls", "def", "do", "does", "elif", "else", "false", "for",
    "from", "how", "if", "in", "is", "it", "line", "none", "not", "of", "on", "or", "pass", "return", "self",
    "the", "this", "to", "true", "what", "which", "with", "work",
}
TERM, TRIGRAM = 0x7465726D, 0x74726967
WORD = re.compile(r"\w+")
DIGITS = re.compile(r"[0-9]+")


def feature_hash(data, seed):
    h = 1469598103934665603 ^ seed
    for byte in data:
        h = ((h ^ byte) * 1099511628211) & MASK
    h ^= h >> 30
    h = (h * 0xBF58476D1CE4E5B9) & MASK
    h ^= h >> 27
    h = (h * 0x94D049BB133111EB) & MASK
    return h ^ (h >> 31)


def pieces_of(word):
    pieces, start = [], 0
    for i, c in enumerate(word):
        if c == "_":
            if i > start:
                pieces.append(word[start:i])
            start = i + 1
            continue
        if i == start:
            continue
        prev = word[i - 1]
        upper, lower, digit = "A" <= c <= "Z", "a" <= c <= "z", "0" <= c <= "9"
        prev_upper, prev_lower, prev_digit = "A" <= prev <= "Z", "a" <= prev <= "z", "0" <= prev <= "9"
        nxt = word[i + 1] if i + 1 < len(word) else ""
        if ((upper and (prev_lower or prev_digit)) or (upper and prev_upper and "a" <= nxt <= "z")
                or (digit and not prev_digit) or (not digit and prev_digit)):
            pieces.append(word[start:i])
            start = i
    if len(word) > start:
        pieces.append(word[start:])
    return pieces


def plain_embed(text, dimension=384):
    weights = {}

    def add(data, kind, weight):
        h = feature_hash(data, kind)
        weights[h] = weights.get(h, 0.0) + weight

    def add_piece(piece, weight):
        add(piece.encode(), TERM, weight)
        raw = piece.encode()
        if len(raw) >= 4:
            padded = b"^" + raw + b"$"
            for i in range(len(padded) - 2):
                add(padded[i:i + 3], TRIGRAM, 0.15)

    for match in WORD.finditer(text):
        word = match.group()
        if DIGITS.fullmatch(word):
            continue
        pieces = pieces_of(word)
        if not pieces:
            continue
        if len(pieces) == 1:
            piece = pieces[0].lower()
            if len(piece) >= 2 and piece not in STOP:
                add_piece(piece, 1.0)
            continue
        add(word.lower().encode(), TERM, 1.0)
        for raw in pieces:
            piece = raw.lower()
            if not DIGITS.fullmatch(raw) and len(piece) >= 2 and piece not in STOP:
                add_piece(piece, 0.6)
    vector = [0.0] * dimension
    for h, w in weights.items():
        vector[h % dimension] += (-1.0 if h >> 63 else 1.0) * math.sqrt(w)
    total = 0.0
    for x in vector:
        total += x * x
    norm = math.sqrt(total)
    if norm > 0:
        vector = [(round(x / norm * 1e6) / 1e6) or 0.0 for x in vector]
    return vector


def embedding_rates(intake, store):
    texts = [
        intake._prepare_embedding_text(chunk)
        for context in store._load_agent_data(AGENT, "file_contexts")
        for chunk in context["chunks"]
    ]
    client = type(intake.embedding_client)()
    started = time.perf_counter()
    native = client.embed_batch(texts)
    native_seconds = time.perf_counter() - started
    started = time.perf_counter()
    plain = [plain_embed(t) for t in texts]
    plain_seconds = time.perf_counter() - started
    assert plain == native, "the plain embedding differs from the native one"
    return len(texts) / native_seconds, len(texts) / plain_seconds


def main():
    files = library_files()
    work_dir = pathlib.Path(tempfile.mkdtemp(prefix="bench_intake_"))
    try:
        native_root = work_dir / "native"
        seconds, chunks, store, bank, intake = index_natively(files, native_root)
        label = f"{len(files)} stdlib files, {chunks} chunks"
        sizes = {"files": len(files), "chunks": chunks}
        replay, note = None, ", no replay"
        if os.environ.get("TV_BENCH_INTAKE_REPLAY", "1") != "0":
            replay, note = replay_with_host_json(replay_work(store, bank), work_dir / "host"), ""
        for unit, count in (("files", len(files)), ("chunks", chunks)):
            emit(BENCH, f"index_{unit}_per_s", f"index {unit}/s ({label}){note}", count / seconds,
                 count / replay if replay else None, better="higher", **sizes)
        native, host, count = vectors_rewrite(bank, native_root)
        emit(BENCH, "vectors_file_rewrites_per_s", f"vectors file rewrites/s ({count} vectors)", 1 / native, 1 / host,
             better="higher", vectors=count)
        emit(BENCH, "embedding_texts_per_s", "embedding texts/s", *embedding_rates(intake, store), better="higher")
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
