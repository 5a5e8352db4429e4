"""Snapshots of an agent's cache with the whole standard library indexed.

One file context record per .py file of the interpreter's library (about
1,700), holding what a snapshot reads of a record (path, name, language,
content hash, token estimate); the chunks, which a snapshot never reads, are
left out so the set-up takes seconds. Timed: commit_snapshot (a new tree each
round: one record changes between rounds), get_history, get_snapshot by an
8-digit prefix, and get_diff of two snapshots, in ms; each line also gives
the number of records.

The baseline is the same object store work written in plain Python with the
host's json and hashlib: the snapshot entries and tree built, hashed and
written through a temporary file that is flushed, synced and renamed, the
head moved last; reads verify each object's hash as ours do. Both work in
/dev/shm when the machine has it (TV_BENCH_SCRATCH names another folder), so the
syncs of a disk do not drown the work.
"""

import hashlib
import json
import os
import shutil
import time
import uuid

from benchlib import emit_ms, scratch_folder, stdlib_sources
from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

BENCH = "sourceatlas"
AGENT = "bench-agent"
ROUNDS = 5


def library_records():
    sources, _ = stdlib_sources()
    records = []
    for path, text in sources:
        records.append({
            "id": str(uuid.uuid4()),
            "file_path": os.path.normpath(path),
            "file_name": os.path.basename(path),
            "language": "python",
            "chunks": [],
            "content_hash": hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest(),
            "token_estimate": len(text) // 4,
        })
    return records


# --- the same object store work in plain Python ---------------------------------


class PlainHistory:
    def __init__(self, root):
        self.root = root

    def _write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        temp = path + ".tmp"
        with open(temp, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, path)

    def _put(self, obj):
        data = json.dumps(obj, sort_keys=True).encode()
        sha = hashlib.sha256(data).hexdigest()
        if not os.path.exists(os.path.join(self.root, "objects", sha[:2], sha[2:])):
            self._write(f"objects/{sha[:2]}/{sha[2:]}", data)
        return sha

    def _get(self, sha):
        with open(os.path.join(self.root, "objects", sha[:2], sha[2:]), "rb") as f:
            data = f.read()
        assert hashlib.sha256(data).hexdigest() == sha
        return json.loads(data)

    def _head(self):
        try:
            with open(os.path.join(self.root, "HEAD")) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def _resolve(self, prefix):
        folder = os.path.join(self.root, "objects", prefix[:2])
        return next(prefix[:2] + n for n in sorted(os.listdir(folder)) if n.startswith(prefix[2:]))

    def commit(self, records, message):
        rows = []
        for r in records:
            content = json.dumps({k: r.get(k, "") for k in ("file_path", "file_name", "content_hash", "language")}
                                 | {k: r.get(k, 0) for k in ("line_count", "size_bytes", "token_estimate")})
            entry = {"content": content, "memory_type": "coding_context", "importance": 0.7,
                     "tags": r.get("keywords", []),
                     "metadata": {"file_path": r.get("file_path", ""), "language": r.get("language", "")}}
            rows.append({"id": hashlib.sha256(json.dumps(entry, sort_keys=True).encode()).hexdigest(),
                         "name": r["file_path"], "entry": entry})
        tree = self._put({"type": "tree", "entries": rows})
        commit = self._put({"type": "commit", "agent": AGENT, "tree": tree, "parent": self._head(),
                            "message": message, "author": "agent:" + AGENT, "timestamp": time.time(),
                            "entry_count": len(rows)})
        self._write("HEAD", commit.encode())
        return commit

    def log(self, limit):
        out, at = [], self._head()
        while at and len(out) < limit:
            c = self._get(at)
            out.append({"sha": at, "message": c["message"], "parent": c["parent"]})
            at = c["parent"]
        return out

    def state(self, prefix):
        commit = self._get(self._resolve(prefix))
        return [row["entry"] for row in self._get(commit["tree"])["entries"]]

    def diff(self, a, b):
        before = {r["name"]: r["id"] for r in self._get(self._get(a)["tree"])["entries"]}
        after = {r["name"]: r["id"] for r in self._get(self._get(b)["tree"])["entries"]}
        return ([n for n in after if n not in before], [n for n in before if n not in after],
                [n for n in after if n in before and before[n] != after[n]])


def main():
    records = library_records()
    # In memory where the machine has it, so the figures show the work rather than the disk's syncs.
    folder = scratch_folder("bench-sourceatlas-")
    def milliseconds(name, seconds, baseline_seconds):
        emit_ms(BENCH, name, name.replace("_ms", " ms"), seconds * 1000, baseline_seconds * 1000,
                records=len(records))

    try:
        store = CodingContextStore(root_path=os.path.join(folder, "cache"))
        atlas = Sourceatlas(store)
        plain = PlainHistory(os.path.join(folder, "plain"))

        ours_commit, plain_commit = float("inf"), float("inf")
        for round_ in range(ROUNDS):
            records[round_]["content_hash"] = hashlib.sha256(str(round_).encode()).hexdigest()
            store._save_agent_data(AGENT, "file_contexts", records)
            start = time.perf_counter()
            sha = atlas.commit_snapshot(AGENT, f"round {round_}")
            ours_commit = min(ours_commit, time.perf_counter() - start)
            assert sha
            start = time.perf_counter()
            plain.commit(records, f"round {round_}")
            plain_commit = min(plain_commit, time.perf_counter() - start)
        milliseconds("commit_snapshot_ms", ours_commit, plain_commit)

        history = atlas.get_history(AGENT, 10)
        first, last = history[-1]["sha"], history[0]["sha"]
        plain_log = plain.log(10)
        plain_first, plain_last = plain_log[-1]["sha"], plain_log[0]["sha"]

        def best(work):
            times = []
            for _ in range(ROUNDS):
                start = time.perf_counter()
                work()
                times.append(time.perf_counter() - start)
            return min(times)

        milliseconds("get_history_ms", best(lambda: atlas.get_history(AGENT, 10)), best(lambda: plain.log(10)))
        assert len(atlas.get_snapshot(AGENT, last[:8])["entries"]) == len(records)
        milliseconds("get_snapshot_ms", best(lambda: atlas.get_snapshot(AGENT, last[:8])),
                     best(lambda: plain.state(plain_last[:8])))
        assert len(atlas.get_diff(AGENT, first, last)["changed"]) == ROUNDS - 1
        milliseconds("get_diff_ms", best(lambda: atlas.get_diff(AGENT, first, last)),
                     best(lambda: plain.diff(plain_first, plain_last)))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
