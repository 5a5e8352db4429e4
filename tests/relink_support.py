"""Stores that write numbered records, in a thread or as a process of their
own (run this file: `relink_support.py <kind> <root> <tag> <count>`, one
line on stdout per record acknowledged, "!<name>" for one refused, once a
line on stdin says to start), and the records found in a root
folder afterwards."""

import json
import pathlib
import sys

AGENT = "agent-1"
KINDS = ("memory", "coding")
CHUNK = {"hash_id": "h", "content": "line:1 x", "type": "function", "name": "n", "start_line": 1, "end_line": 1,
         "language": "python", "token_count": 1}


def make_store(kind, root):
    if kind == "memory":
        from tarvoline_mcp.brisol import recallbank
        return recallbank.LocalRecallbank(str(root), enable_vectors=False)
    from tarvoline_mcp.brisol_coding import sourcevault
    return sourcevault.CodingContextStore(str(root))


def write_record(kind, store, name):
    if kind == "memory":
        store.add_document(AGENT, name, "x")
    else:
        store.store_file_chunks(AGENT, f"{name}.py", [dict(CHUNK, name=name)])


def write_records(kind, store, tag, count, acknowledged, failed):
    """Writes `count` records; calls `acknowledged(name)` after each, or
    `failed(name)` for one refused with an OSError."""
    for i in range(count):
        name = f"{tag}-{i}"
        try:
            write_record(kind, store, name)
        except OSError:
            failed(name)
        else:
            acknowledged(name)


def records_in(kind, folder):
    """The names of the records stored in the root folder `folder`, as a list
    (a record stored twice shows twice)."""
    agent = pathlib.Path(folder) / "agents" / AGENT
    if kind == "memory":
        path, key, suffix = agent / "documents.json", "filename", ""
    else:
        path, key, suffix = agent / "file_contexts.json", "file_path", ".py"
    if not path.exists():
        return []
    return [item[key].removesuffix(suffix) for item in json.loads(path.read_text())]


if __name__ == "__main__":
    kind, root, tag, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    store = make_store(kind, root)
    print("made", flush=True)
    sys.stdin.readline()  # all stores made: write
    write_records(kind, store, tag, count, lambda name: print(name, flush=True),
                  lambda name: print("!" + name, flush=True))
