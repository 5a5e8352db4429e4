"""A store root moved, or a link to it pointed elsewhere, while stores on it
write: every record a store acknowledged is found afterwards in the folder
its store's path named when it wrote it, whether the stores share a process
(threads) or not, and a write through one store from inside another's lock
finishes."""

import os
import subprocess
import sys
import threading
import time

import pytest

import relink_support
from relink_support import KINDS, make_store, records_in, write_record, write_records

COUNT = 50  # records per store
TIMEOUT = 60


class ThreadWriter:
    def __init__(self, kind, root, tag):
        self.kind, self.tag, self.acked, self.failed, self.error = kind, tag, [], [], None
        self.store = make_store(kind, root)
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()

    def run(self):
        try:
            write_records(self.kind, self.store, self.tag, COUNT, self.acked.append, self.failed.append)
        except BaseException as e:  # reported by finish()
            self.error = e

    def done(self):
        return not self.thread.is_alive()

    def finish(self):
        self.thread.join(TIMEOUT)
        assert not self.thread.is_alive(), f"{self.tag} hangs"
        assert self.error is None, f"{self.tag}: {self.error!r}"


class ProcessWriter:
    def __init__(self, kind, root, tag):
        self.tag, self.acked, self.failed, self.err = tag, [], [], []
        args = [sys.executable, relink_support.__file__, kind, str(root), tag, str(COUNT)]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        assert self.proc.stdout.readline() == "made\n"  # stores are made in the order asked
        self.readers = [threading.Thread(target=self.read),
                        threading.Thread(target=lambda: self.err.extend(self.proc.stderr))]
        for reader in self.readers:
            reader.start()

    def start(self):
        self.proc.stdin.write("go\n")
        self.proc.stdin.close()

    def read(self):
        for line in self.proc.stdout:
            (self.failed if line.startswith("!") else self.acked).append(line.strip().lstrip("!"))

    def done(self):
        return self.proc.poll() is not None

    def finish(self):
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail(f"{self.tag} hangs")
        for reader in self.readers:
            reader.join(TIMEOUT)
        assert self.proc.returncode == 0, "".join(self.err)


WRITERS = {"threads": ThreadWriter, "processes": ProcessWriter}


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


# Each case: how the folders start, the stores made before the writes start
# (in that order: tag, root), the change made while they write, stores made
# after it, and where each store's records may be found. A coding store
# makes its folders when it is made: the folder a link is pointed at has had
# one made on it.
def relinked(tmp):
    (tmp / "old").mkdir(), (tmp / "new").mkdir(), (tmp / "link").symlink_to(tmp / "old")
    return dict(before=[("plain", tmp / "old"), ("link", tmp / "link"), ("other", tmp / "new")],
                change=lambda: relink(tmp / "link", tmp / "new"), after=[],
                places={"plain": ["old"], "link": ["old", "new"], "other": ["new"]})


def link_made_first(tmp):
    (tmp / "old").mkdir(), (tmp / "new").mkdir(), (tmp / "link").symlink_to(tmp / "old")
    return dict(before=[("link", tmp / "link"), ("plain", tmp / "old")], made=[tmp / "new"],
                change=lambda: relink(tmp / "link", tmp / "new"), after=[],
                places={"link": ["old", "new"], "plain": ["old"]})


def moved(tmp):
    (tmp / "a").mkdir(), (tmp / "link").symlink_to(tmp / "a")

    def change():
        os.rename(tmp / "a", tmp / "b")
        relink(tmp / "link", tmp / "b")

    # Between the two steps the link leads nowhere: a write through it then
    # is refused (the host's FileExistsError for a folder made through a
    # dangling link), never lost.
    return dict(before=[("link", tmp / "link")], change=change, after=[("other", tmp / "b")],
                places={"link": ["b"], "other": ["b"]}, refused={"link"})


CASES = {"relinked, plain store made first": relinked, "relinked, link store made first": link_made_first,
         "moved and relinked": moved}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("mode", WRITERS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_root_relinked_or_moved_while_stores_write_loses_nothing(tmp_path, kind, mode, case):
    setup = CASES[case](tmp_path)
    for root in setup.get("made", []):
        make_store(kind, root)
    Writer = WRITERS[mode]
    writers = [Writer(kind, root, tag) for tag, root in setup["before"]]
    for w in writers:
        w.start()
    link = next(w for w in writers if w.tag == "link")
    # With every store writing.
    wait_until(lambda: len(link.acked) >= COUNT // 5 and all(w.acked for w in writers))
    assert not any(w.done() for w in writers), "a store finished before the change"
    setup["change"]()
    for tag, root in setup["after"]:
        writers.append(Writer(kind, root, tag))
        writers[-1].start()
    for w in writers:
        w.finish()

    found = {folder: records_in(kind, tmp_path / folder) for folder in ("old", "new", "a", "b")}
    for w in writers:
        assert len(w.acked) + len(w.failed) == COUNT
        assert not w.failed or w.tag in setup.get("refused", ()), w.failed
        places = setup["places"][w.tag]
        stored = [name for folder in places for name in found[folder] if name.startswith(w.tag + "-")]
        # A refused write may have landed all the same: that loses nothing.
        assert sorted(set(stored) - set(w.failed)) == sorted(w.acked), f"{w.tag}'s records in {places}"
        assert len(set(stored)) == len(stored), f"{w.tag}'s records stored twice"


@pytest.mark.parametrize("kind", KINDS)
def test_a_write_through_one_store_from_inside_the_others_lock_finishes(tmp_path, kind):
    # The link store made first, the link then pointed elsewhere: the two
    # stores' folders differ, and so do their locks.
    (tmp_path / "old").mkdir(), (tmp_path / "new").mkdir(), (tmp_path / "link").symlink_to(tmp_path / "old")
    make_store(kind, tmp_path / "new")
    through_link = make_store(kind, tmp_path / "link")
    plain = make_store(kind, tmp_path / "old")
    write_record(kind, through_link, "link-0")
    relink(tmp_path / "link", tmp_path / "new")

    def nested():
        with through_link._lock:
            write_record(kind, plain, "plain-1")
            write_record(kind, through_link, "link-1")
        with plain._lock:
            write_record(kind, through_link, "link-2")
            write_record(kind, plain, "plain-2")

    worker = threading.Thread(target=nested, daemon=True)
    worker.start()
    worker.join(TIMEOUT)
    assert not worker.is_alive(), "a nested write waits for ever"
    assert sorted(records_in(kind, tmp_path / "old")) == ["link-0", "plain-1", "plain-2"]
    assert sorted(records_in(kind, tmp_path / "new")) == ["link-1", "link-2"]
