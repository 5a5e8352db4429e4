"""JSON codec figures on a record-heavy store text of about 20 MB, each beside
the host's json module timed in the same run.

The records look like the coding store's file contexts and their chunks are
cut from real source files (the interpreter's own standard library).
"""

import json
import pathlib
import random
import sysconfig

from benchlib import best_times, emit
from tarvoline_mcp import _core

TARGET_BYTES = 20_000_000
ROUNDS = 7


def source_files():
    root = pathlib.Path(sysconfig.get_paths()["stdlib"])
    for path in sorted(root.rglob("*.py")):
        if "test" in path.parts:
            continue
        try:
            yield path, path.read_text(encoding="utf-8")
        except (UnicodeDecodeError, OSError):
            continue

def chunk_dicts(path, text, rng):
    lines = text.splitlines()
    chunks = []
    start = 0
    while start < len(lines) and len(chunks) < 12:
        size = rng.randint(8, 60)
        body = "\n".join(lines[start:start + size])
        words = sorted({w for w in body.replace("(", " ").replace(".", " ").split() if w.isidentifier()})[:12]
        chunks.append({
            "hash_id": f"{rng.getrandbits(128):032x}",
            "content": body,
            "type": rng.choice(["function", "class", "method", "block"]),
            "name": words[0] if words else "",
            "start_line": start + 1,
            "end_line": start + size,
            "language": "python",
            "token_count": len(body) // 4,
            "signature": f"def {words[0] if words else 'f'}(self, value: int = 0) -> str",
            "parameters": words[:3],
            "return_type": rng.choice([None, "str", "int", "dict[str, Any]"]),
            "calls": words[3:8],
            "imports": [],
            "keywords": words,
            "docstring": rng.choice([None, "Résumé of the naïve approach → faster"]),
            "complexity": round(rng.random() * 10, 3),
            "parent": None,
        })
        start += size
    return chunks

def build_records():
    rng = random.Random(2024)
    files = list(source_files())
    records = []
    size = 0
    while size < TARGET_BYTES:
        path, text = files[len(records) % len(files)]
        chunks = chunk_dicts(path, text, rng)
        skeleton = {"nodes": [{"id": c["hash_id"][:8], "name": c["name"], "line": c["start_line"]} for c in chunks],
                    "edges": [[j, j + 1] for j in range(len(chunks) - 1)]}
        record = {
            "id": f"{rng.getrandbits(128):032x}",
            "file_path": str(path),
            "file_name": path.name,
            "language": "python",
            "chunks": chunks,
            "compact_skeleton": json.dumps(skeleton),
            "content_hash": f"{rng.getrandbits(256):064x}",
            "token_estimate": len(text) // 4,
            "access_count": rng.randint(0, 500),
            "agent_id": "bench-agent",
            "session_id": f"session-{len(records) % 17}",
            "created_at": "2024-05-01T10:20:30.123456",
            "last_accessed_at": "2024-05-02T08:00:00",
            "file_modified_at": 1714550000.0 + rng.random() * 1e6,
            "relevance": rng.random(),
        }
        records.append(record)
        written = json.dumps(record, indent=2)
        size += len(written) + 2 * written.count("\n") + 4  # as it sits in the list, one level deeper
    return records

def report(name, figure, mb, ours, host):
    ours, host = best_times([ours, host], ROUNDS)
    emit("json", name + "_mb_per_s", figure + " (MB/s)", mb / ours, mb / host, better="higher", digits=1)

def main():
    records = build_records()
    text = json.dumps(records, indent=2)
    compact = json.dumps(records)
    assert _core.native_roundtrip(text, 2) == text
    assert _core.loads(text) == records
    assert _core.dumps(records) == compact
    assert _core.dumps(records, indent=2) == text
    mb = len(text) / 1e6
    mb_compact = len(compact) / 1e6

    report("store_round_trip", "store round trip, indent=2", mb,
           lambda: _core.native_roundtrip(text, 2), lambda: json.dumps(json.loads(text), indent=2))
    report("loads", "loads", mb, lambda: _core.loads(text), lambda: json.loads(text))
    report("dumps_compact", "dumps compact", mb_compact, lambda: _core.dumps(records), lambda: json.dumps(records))
    report("dumps_indent_2", "dumps indent=2", mb,
           lambda: _core.dumps(records, 2), lambda: json.dumps(records, indent=2))

if __name__ == "__main__":
    main()
