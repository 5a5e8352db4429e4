"""A hold of a store's lock works in one folder: the one its store's path
named when the outermost hold started, whatever happens to the path during
it (a link pointed elsewhere, a plain path made a link, two folders
swapped, the folder replaced by a copy); the next hold looks at the path
again. A store's own threads take its lock one at a time, whatever its path
names; a folder has one lock however a store came to name it; a wait for a
folder ends when the path no longer names it; a dangling link stops no store
on a plain path."""

import collections
import ctypes
import errno
import gc
import itertools
import os
import shutil
import threading
import time

import pytest

from relink_support import GROUPS, KINDS, make_store, records_in, relink, write_record

WAIT = 5  # only detects a hang
STILL_WAITING = 0.3  # how long a thread that must wait is watched
FLIPPING = 1.0  # how long a link is flipped while stores write through it
FLIP_EVERY = 0.003
WRITERS = 4  # stores writing through the flipped link


class Worker:
    """`work` run in a daemon thread; what it raised is raised by finish()."""

    def __init__(self, work):
        self.error = None
        self.thread = threading.Thread(target=self.run, args=(work,), daemon=True)
        self.thread.start()

    def run(self, work):
        try:
            work()
        except BaseException as e:  # raised by finish()
            self.error = e

    def done(self, timeout):
        self.thread.join(timeout)
        return not self.thread.is_alive()

    def finish(self):
        assert self.done(WAIT), "a hold hangs"
        if self.error is not None:
            raise self.error


def store_folder(kind, root):
    """A store on the folder `root`, made first: a link may be pointed at it."""
    root.mkdir()
    return make_store(kind, root)


def replace_with_copy(root):
    """`root` moved to `root.old` and a copy of it put in its place."""
    old = root.with_name(root.name + ".old")
    os.rename(root, old)
    shutil.copytree(old, root, symlinks=True)


def exchange(a, b):
    """The folders at `a` and `b` swapped in one step (renameat2's
    RENAME_EXCHANGE)."""
    at_fdcwd, rename_exchange = -100, 2
    libc = ctypes.CDLL(None, use_errno=True)
    if not hasattr(libc, "renameat2"):
        pytest.skip("no renameat2 in this C library")
    if libc.renameat2(at_fdcwd, os.fsencode(a), at_fdcwd, os.fsencode(b), rename_exchange) != 0:
        err = ctypes.get_errno()
        if err in (errno.ENOSYS, errno.EINVAL):
            pytest.skip("this kernel or file system cannot swap two folders")
        raise OSError(err, os.strerror(err), str(a), None, str(b))


def found(kind, tmp, folders):
    return {folder: sorted(records_in(kind, tmp / folder)) for folder in folders}


def write_in_a_hold(kind, store, name):
    with store._lock:
        write_record(kind, store, name)


def write_in_a_timed_hold(kind, store, name):
    assert store._lock.acquire(timeout=3), "the timed wait ran out"
    try:
        write_record(kind, store, name)
    finally:
        store._lock.release()


# How a thread starts a write that may have to wait for a hold.
WAITS = {"write": write_record, "held write": write_in_a_hold, "timed hold": write_in_a_timed_hold}


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_root_replaced_during_a_hold_keeps_the_holds_writes_in_its_folder_and_the_stores_threads_out(tmp_path,
                                                                                                      kind, wait):
    root = tmp_path / "root"
    store = make_store(kind, root)
    write_record(kind, store, "first-0")
    held, go_on = threading.Event(), threading.Event()

    def hold():
        with store._lock:
            write_record(kind, store, "a-0")
            held.set()
            assert go_on.wait(WAIT)
            write_record(kind, store, "a-1")

    holder = Worker(hold)
    assert held.wait(WAIT)
    replace_with_copy(root)
    writer = Worker(lambda: WAITS[wait](kind, store, "b-0"))
    waited = not writer.done(STILL_WAITING)
    go_on.set()
    holder.finish()
    writer.finish()
    assert waited, "a thread of the store wrote while another of its threads held its lock"
    # The holder's writes in the folder its hold started in; the other
    # thread's hold, started once the holder let go, in the copy.
    assert found(kind, tmp_path, ["root.old", "root"]) == {"root.old": ["a-0", "a-1", "first-0"],
                                                           "root": ["a-0", "b-0", "first-0"]}


# Each change made inside a hold: the store (its path as it is when the hold
# starts, after a first write), the change, and the records each folder ends
# with, by its path now: w-0 written before the hold, w-1 and w-2 inside it
# around the change, w-3 after it.
def plain_path_made_a_link(tmp, kind):
    store = make_store(kind, tmp / "a")
    write_record(kind, store, "w-0")
    os.rename(tmp / "a", tmp / "a.real")
    (tmp / "a").symlink_to(tmp / "a.real")
    store_folder(kind, tmp / "c")
    return store, lambda: relink(tmp / "a", tmp / "c"), {"a.real": ["w-0", "w-1", "w-2"], "c": ["w-3"]}


def link_relinked(tmp, kind):
    store_folder(kind, tmp / "a"), store_folder(kind, tmp / "c")
    (tmp / "link").symlink_to(tmp / "a")
    store = make_store(kind, tmp / "link")
    write_record(kind, store, "w-0")
    return store, lambda: relink(tmp / "link", tmp / "c"), {"a": ["w-0", "w-1", "w-2"], "c": ["w-3"]}


def plain_folders_swapped(tmp, kind):
    store = make_store(kind, tmp / "a")
    write_record(kind, store, "w-0")
    store_folder(kind, tmp / "b")
    return store, lambda: exchange(tmp / "a", tmp / "b"), {"b": ["w-0", "w-1", "w-2"], "a": ["w-3"]}


def replaced_by_a_copy(tmp, kind):
    store = make_store(kind, tmp / "a")
    write_record(kind, store, "w-0")
    return store, lambda: replace_with_copy(tmp / "a"), {"a.old": ["w-0", "w-1", "w-2"], "a": ["w-0", "w-1", "w-3"]}


CHANGES = {"plain path made a link, relinked": plain_path_made_a_link, "link relinked": link_relinked,
           "plain folders swapped": plain_folders_swapped, "folder replaced by a copy": replaced_by_a_copy}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("kind", KINDS)
def test_a_hold_stays_in_its_folder_whatever_happens_to_the_path_and_the_next_hold_looks_again(tmp_path, kind,
                                                                                                change):
    store, make_change, expected = CHANGES[change](tmp_path, kind)

    def work():
        with store._lock:
            write_record(kind, store, "w-1")
            make_change()
            write_record(kind, store, "w-2")
        write_record(kind, store, "w-3")

    Worker(work).finish()
    assert found(kind, tmp_path, expected) == expected


@pytest.mark.parametrize("mode", GROUPS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_link_flipped_between_folders_while_stores_write_through_it_loses_and_repeats_nothing(tmp_path, kind,
                                                                                              mode):
    # The stores made on a plain folder, written through once, before the
    # folder is moved and its path made a link.
    a, x, y = tmp_path / "a", tmp_path / "x", tmp_path / "y"
    write_record(kind, make_store(kind, a), "first-0")
    group = GROUPS[mode](kind, [(f"w{i}", a) for i in range(WRITERS)])
    os.rename(a, x)
    a.symlink_to(x)
    store_folder(kind, y)
    try:
        group.start()
        targets, deadline = itertools.cycle([y, x]), time.monotonic() + FLIPPING
        while time.monotonic() < deadline:
            relink(a, next(targets))
            time.sleep(FLIP_EVERY)
    finally:
        group.stop()
    group.finish()

    acked = {"first-0"} | {name for log in group.logs.values() for name in log.acked}
    refused = [name for log in group.logs.values() for name in log.failed]
    stored = records_in(kind, x) + records_in(kind, y)
    assert not refused, f"writes through a link that always named a store folder refused: {refused}"
    lost = sorted(acked - set(stored))
    assert not lost, f"{len(lost)} of {len(acked)} acknowledged records in neither folder: {lost}"
    repeated = sorted(name for name, count in collections.Counter(stored).items() if count > 1)
    assert not repeated, f"records stored twice: {repeated}"
    assert set(stored) <= acked


@pytest.mark.parametrize("holder", ["a", "b"])
@pytest.mark.parametrize("kind", KINDS)
def test_a_store_made_before_its_path_named_a_locked_folder_shares_that_folders_lock(tmp_path, kind, holder):
    a, b = tmp_path / "a", tmp_path / "b"
    stores = {"a": store_folder(kind, a), "b": store_folder(kind, b)}
    write_record(kind, stores["a"], "a-0")
    shutil.rmtree(b)
    b.symlink_to(a)

    def nested():
        with stores[holder]._lock:
            write_record(kind, stores["a"], "a-1")
            write_record(kind, stores["b"], "b-1")

    Worker(nested).finish()
    assert sorted(records_in(kind, a)) == ["a-0", "a-1", "b-1"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_dangling_link_stops_no_store_on_the_plain_path(tmp_path, kind):
    a, b, link = tmp_path / "a", tmp_path / "b", tmp_path / "link"
    a.mkdir()
    link.symlink_to(a)
    plain, through_link = make_store(kind, a), make_store(kind, link)
    write_record(kind, plain, "p-0")
    write_record(kind, through_link, "l-0")
    os.rename(a, b)
    with pytest.raises(FileExistsError):  # a folder made through a dangling link, as the host refuses it
        write_record(kind, through_link, "l-1")
    written = []

    def plain_writes(names):
        for name in names:
            try:
                write_record(kind, plain, name)
            except OSError as e:
                # A coding store made its folders when it was made: a write
                # without them may be refused, naming its own path.
                if kind == "memory" or str(link) in str(e) or not (f"'{a}'" in str(e) or f"'{a}/" in str(e)):
                    raise
            else:
                written.append(name)

    plain_writes(["p-1", "p-2"])
    del through_link
    gc.collect()
    plain_writes(["p-3", "p-4"])
    assert found(kind, tmp_path, ["a", "b"]) == {"a": written, "b": ["l-0", "p-0"]}


@pytest.mark.parametrize("wait", WAITS)
@pytest.mark.parametrize("kind", KINDS)
def test_a_wait_ends_when_the_link_is_pointed_away_from_the_held_folder(tmp_path, kind, wait):
    old, new, link = tmp_path / "old", tmp_path / "new", tmp_path / "link"
    held_store = store_folder(kind, old)
    store_folder(kind, new)
    link.symlink_to(old)
    through_link = make_store(kind, link)
    held, let_go = threading.Event(), threading.Event()

    def hold():
        with held_store._lock:
            held.set()
            let_go.wait(WAIT)

    holder = Worker(hold)
    assert held.wait(WAIT)
    waiter = Worker(lambda: WAITS[wait](kind, through_link, "l-0"))
    waited = not waiter.done(STILL_WAITING)
    relink(link, new)
    ended = waiter.done(2)
    let_go.set()
    holder.finish()
    waiter.finish()
    assert waited, "a write into a held folder did not wait"
    assert ended, "a wait for a folder the path no longer names went on"
    assert found(kind, tmp_path, ["old", "new"]) == {"old": [], "new": ["l-0"]}
