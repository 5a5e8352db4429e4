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
from relink_support import KINDS, make_store, records_in, tag_of, write_record, write_records

AFTER = 150  # records each store acknowledges after the change
TIMEOUT = 20


class Log:
    """What a store was told of its writes, and when the last one it was
    told of started."""

    def __init__(self):
        self.acked, self.failed, self.last_started = [], [], float("-inf")

    def done(self):
        return len(self.acked) + len(self.failed)

    def ack(self, name, started):
        self.acked.append(name)
        self.last_started = started

    def fail(self, name, started):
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
        args = [sys.executable, relink_support.__file__, kind] + [f"{tag}={root}" for tag, root in stores]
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
            name, started = line.split()
            log = self.logs[tag_of(name.lstrip("!"))]
            (log.fail(name[1:], float(started)) if name.startswith("!") else log.ack(name, float(started)))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("stop\n")
            self.proc.stdin.close()

    def finish(self):
        try:
            self.proc.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            pytest.fail("a store hangs")
        for reader in self.readers:
            reader.join(TIMEOUT)
        assert self.proc.returncode == 0, "".join(self.err)


GROUPS = {"threads": ThreadGroup, "processes": ProcessGroup}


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


def wait_for_each_store_to_write_after(logs, moment):
    wait_until(lambda: all(log.last_started > moment for log in logs.values()))


# Each case: how the folders start, the groups of stores made before the
# writes start (each group in one process, its stores made in the order
# given: tag, root), the change made while they write (in steps, each
# followed by a write of every store started after it), groups made after
# it, and where each store's records may be found. A coding store makes its
# folders when it is made: the folder a link is pointed at has had one made
# on it.
def relinked(tmp):
    (tmp / "old").mkdir(), (tmp / "new").mkdir(), (tmp / "link").symlink_to(tmp / "old")
    return dict(before=[[("plain", tmp / "old"), ("link", tmp / "link")], [("other", tmp / "new")]],
                change=[lambda: relink(tmp / "link", tmp / "new")], after=[],
                places={"plain": ["old"], "link": ["old", "new"], "other": ["new"]})


def link_made_first(tmp):
    (tmp / "old").mkdir(), (tmp / "new").mkdir(), (tmp / "link").symlink_to(tmp / "old")
    return dict(before=[[("link", tmp / "link"), ("plain", tmp / "old")], [("far", tmp / "old")]],
                made=[tmp / "new"], change=[lambda: relink(tmp / "link", tmp / "new")], after=[],
                places={"link": ["old", "new"], "plain": ["old"], "far": ["old"]})


def moved(link_group):
    def setup(tmp):
        (tmp / "a").mkdir(), (tmp / "link").symlink_to(tmp / "a")
        # Between the two steps the link leads to `a`: nowhere, where a write
        # through it is refused (the host's FileExistsError for a folder made
        # through a dangling link), never lost; or, once a store on `a` has
        # made it again, to that new folder. A coding store there has lost
        # the folders it made when it was made: its writes are refused.
        return dict(before=[[(tag, tmp / root) for tag, root in link_group]],
                    change=[lambda: os.rename(tmp / "a", tmp / "b"), lambda: relink(tmp / "link", tmp / "b")],
                    after=[[("other", tmp / "b")]], places={"plain": ["b", "a"], "link": ["b", "a"], "other": ["b"]},
                    refused={"plain", "link"})

    return setup


CASES = {"relinked, plain store made first": relinked, "relinked, link store made first": link_made_first,
         "moved and relinked": moved([("link", "link")]),
         "moved and relinked, plain store made first": moved([("plain", "a"), ("link", "link")])}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("mode", GROUPS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_root_relinked_or_moved_while_stores_write_loses_nothing(tmp_path, kind, mode, case):
    setup = CASES[case](tmp_path)
    for root in setup.get("made", []):
        make_store(kind, root)
    Group = GROUPS[mode]
    groups = [Group(kind, stores) for stores in setup["before"]]
    logs = {}
    try:
        for group in groups:
            logs.update(group.logs)
            group.start()
        # The change while every store writes, and every store writing on
        # well after it.
        wait_until(lambda: all(len(log.acked) >= 10 for log in logs.values()))
        for step in setup["change"]:
            step()
            wait_for_each_store_to_write_after(logs, time.monotonic())
        done_before = {tag: log.done() for tag, log in logs.items()}
        for stores in setup["after"]:
            groups.append(Group(kind, stores))
            logs.update(groups[-1].logs)
            groups[-1].start()
        wait_until(lambda: all(log.done() - done_before.get(tag, 0) >= AFTER for tag, log in logs.items()))
    finally:
        for group in groups:
            group.stop()
    for group in groups:
        group.finish()

    found = {folder: records_in(kind, tmp_path / folder) for folder in ("old", "new", "a", "b")}
    for tag, log in logs.items():
        assert not log.failed or tag in setup.get("refused", ()), log.failed
        places = setup["places"][tag]
        stored = [name for folder in places for name in found[folder] if tag_of(name) == tag]
        lost = [name for name in log.acked if name not in stored]
        assert not lost, f"{len(lost)} of {tag}'s {len(log.acked)} acknowledged records are not in {places}: {lost}"
        # A refused write may have landed all the same: that loses nothing.
        assert set(stored) <= set(log.acked) | set(log.failed), f"{tag}'s records in {places}"
        assert len(set(stored)) == len(stored), f"{tag}'s records stored twice"


@pytest.mark.parametrize("holder", ["link", "plain", "other"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_write_through_each_store_from_inside_one_stores_lock_finishes(tmp_path, kind, holder):
    # The link store made first, then the link pointed at the other store's
    # folder: the link store and the plain one were made on one folder, the
    # link store and the other one write in one folder now.
    (tmp_path / "old").mkdir(), (tmp_path / "new").mkdir(), (tmp_path / "link").symlink_to(tmp_path / "old")
    stores = {"link": make_store(kind, tmp_path / "link"), "plain": make_store(kind, tmp_path / "old"),
              "other": make_store(kind, tmp_path / "new")}
    write_record(kind, stores["link"], "link-0")
    relink(tmp_path / "link", tmp_path / "new")

    def nested():
        with stores[holder]._lock:
            for tag, store in stores.items():
                write_record(kind, store, f"{tag}-1")

    worker = threading.Thread(target=nested, daemon=True)
    worker.start()
    worker.join(5)
    assert not worker.is_alive(), "a nested write waits for ever"
    assert sorted(records_in(kind, tmp_path / "old")) == ["link-0", "plain-1"]
    assert sorted(records_in(kind, tmp_path / "new")) == ["link-1", "other-1"]
