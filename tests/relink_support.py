"""Stores that write numbered records, each in a thread of its own, until
told to stop, in this process (ThreadGroup) or in one of their own
(ProcessGroup, which runs this file: `relink_support.py <kind>
<tag>=<root>...`; it makes the stores in that order and says "made", starts
on a line on stdin and stops on the next, writing one line on stdout per
record acknowledged, "<name> <started> <ended>", or "!<name> <started>
<ended>" for one refused), the records found in a root folder afterwards,
and the changes made to a root's path while they write."""

import json
import os
import pathlib
import subprocess
import sys
import threading
import time

AGENT = "agent-1"
KINDS = ("memory", "coding")
CHUNK = {"hash_id": "h", "content": "line:1 x", "type": "function", "name": "n", "start_line": 1, "end_line": 1,
         "language": "python", "token_count": 1}
TIMEOUT = 20  # only detects a hang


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
    """Writes records until `stop` is set; calls `acknowledged(name, started,
    ended)` after each, or `failed(name, started, ended)` for one refused with
    an OSError, `started` and `ended` the time.monotonic() (one clock for
    every process) the write started and returned at."""
    i = 0
    while not stop.is_set():
        name, started = f"{tag}-{i}", time.monotonic()
        try:
            write_record(kind, store, name)
        except OSError:
            failed(name, started, time.monotonic())
        else:
            acknowledged(name, started, time.monotonic())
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


def relink(link, target):
    """`ln -sfn target link`, in one step."""
    made = link.with_name(link.name + ".new")
    made.symlink_to(target)
    os.replace(made, link)


def wait_until(ready):
    deadline = time.monotonic() + TIMEOUT
    while not ready():
        assert time.monotonic() < deadline, "the writers never got there"
        time.sleep(0.001)


class Log:
    """What a store was told of its writes: the names acknowledged and
    refused, when each write started and ended, and when the last one it was
    told of started."""

    def __init__(self):
        self.acked, self.failed, self.times, self.last_started = [], [], {}, float("-inf")

    def done(self):
        return len(self.acked) + len(self.failed)

    def ack(self, name, started, ended):
        self.times[name] = (started, ended)
        self.acked.append(name)
        self.last_started = started

    def fail(self, name, started, ended):
        self.times[name] = (started, ended)
        self.failed.append(name)
        self.last_started = started


class ThreadGroup:
    """Stores made in this process, in the order given."""

    def __init__(self, kind, stores):
        self.logs = {tag: Log() for tag, _ in stores}
        self.stopped, self.errors = threading.Event(), []
        made = [(tag, make_store(kind, root)) for tag, root in stores]
        self.threads = [threading.Thread(target=self.run, args=(kind, tag, store), daemon=True) for tag, store in made]

    def start(self):
        for thread in self.threads:
            thread.start()

    def run(self, kind, tag, store):
        try:
            log = self.logs[tag]
            write_records(kind, store, tag, self.stopped, log.ack, log.fail)
        except BaseException as e:  # reported by finish()
            self.errors.append(e)

    def stop(self):
        self.stopped.set()

    def finish(self):
        for thread in self.threads:
            thread.join(TIMEOUT)
            assert not thread.is_alive(), "a store hangs"
        assert not self.errors, self.errors


class ProcessGroup:
    """Stores made in a process of their own, in the order given."""

    def __init__(self, kind, stores):
        self.logs = {tag: Log() for tag, _ in stores}
        self.err = []
        args = [sys.executable, __file__, kind] + [f"{tag}={root}" for tag, root in stores]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        assert self.proc.stdout.readline() == "made\n"  # groups are made in the order asked
        self.readers = [threading.Thread(target=self.read, daemon=True),
                        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True)]
        for reader in self.readers:
            reader.start()

    def start(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def read(self):
        for line in self.proc.stdout:
            name, started, ended = line.split()
            log = self.logs[tag_of(name.lstrip("!"))]
            note = log.fail if name.startswith("!") else log.ack
            note(name.lstrip("!"), float(started), float(ended))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.close()

    def finish(self):
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise AssertionError("a store hangs") from None
        for reader in self.readers:
            reader.join(TIMEOUT)
        assert self.proc.returncode == 0, "".join(self.err)


GROUPS = {"threads": ThreadGroup, "processes": ProcessGroup}


if __name__ == "__main__":
    kind, pairs = sys.argv[1], [arg.split("=", 1) for arg in sys.argv[2:]]
    stores = [(tag, make_store(kind, root)) for tag, root in pairs]
    print("made", flush=True)
    sys.stdin.readline()
    stop, out = threading.Event(), threading.Lock()

    def say(name, started, ended):
        with out:
            sys.stdout.write(f"{name} {started!r} {ended!r}\n")
            sys.stdout.flush()

    writers = [threading.Thread(target=write_records,
                                args=(kind, store, tag, stop, say, lambda n, *times: say("!" + n, *times)))
               for tag, store in stores]
    for w in writers:
        w.start()
    sys.stdin.readline()
    stop.set()
    for w in writers:
        w.join()
