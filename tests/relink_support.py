"""Stores that write numbered records, each in a thread of its own, until
told to stop, in this process or in one of their own (run this file:
`relink_support.py <kind> <tag>=<root>...`; it makes the stores in that
order and says "made", starts on a line on stdin and stops on the next,
writing one line on stdout per record acknowledged, "<name> <started>",
or "!<name> <started>" for one refused), and the records found in a root
folder afterwards."""

import json
import pathlib
import sys
import threading
import time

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


def write_records(kind, store, tag, stop, acknowledged, failed):
    """Writes records until `stop` is set; calls `acknowledged(name, started)`
    after each, or `failed(name, started)` for one refused with an OSError,
    `started` the time.monotonic() (one clock for every process) the write
    started at."""
    i = 0
    while not stop.is_set():
        name, started = f"{tag}-{i}", time.monotonic()
        try:
            write_record(kind, store, name)
        except OSError:
            failed(name, started)
        else:
            acknowledged(name, started)
        i += 1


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


def tag_of(name):
    return name.rpartition("-")[0]


if __name__ == "__main__":
    kind, pairs = sys.argv[1], [arg.split("=", 1) for arg in sys.argv[2:]]
    stores = [(tag, make_store(kind, root)) for tag, root in pairs]
    print("made", flush=True)
    sys.stdin.readline()
    stop, out = threading.Event(), threading.Lock()

    def say(name, started):
        with out:
            sys.stdout.write(f"{name} {started!r}\n")
            sys.stdout.flush()

    writers = [threading.Thread(target=write_records, args=(kind, store, tag, stop, say, lambda n, t: say("!" + n, t)))
               for tag, store in stores]
    for w in writers:
        w.start()
    sys.stdin.readline()
    stop.set()
    for w in writers:
        w.join()
