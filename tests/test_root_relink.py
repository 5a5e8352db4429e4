"""A store root moved, or a link to it pointed elsewhere, while stores on it
write: every record a store acknowledged is found afterwards, once, in the
folder its store's path named when it wrote it (either folder only for a
write under way during the change), whether the stores share a process
(threads) or not, and a write through one store from inside another's lock
finishes."""

import os
import threading
import time

import pytest

from relink_support import GROUPS, KINDS, make_store, records_in, relink, tag_of, wait_until, write_record

AFTER = 150  # records each store acknowledges after the change


def wait_for_each_store_to_write_after(logs, moment):
    wait_until(lambda: all(log.last_started > moment for log in logs.values()))


# Each case: how the folders start, the groups of stores made before the
# writes start (each group in one process, its stores made in the order
# given: tag, root), the change made while they write (in steps, each
# followed by a write of every store started after it), groups made after
# it, and where each store's records may be found: (the folder its path
# named before the change, the one it names after it), by their paths now,
# and for a write under way during the change, either or one named
# `between` the steps. A coding store makes its folders when it is made: the
# folder a link is pointed at has had one made on it.
def relinked(tmp):
    (tmp / "old").mkdir(), (tmp / "new").mkdir(), (tmp / "link").symlink_to(tmp / "old")
    return dict(before=[[("plain", tmp / "old"), ("link", tmp / "link")], [("other", tmp / "new")]],
                change=[lambda: relink(tmp / "link", tmp / "new")], after=[],
                places={"plain": ("old", "old"), "link": ("old", "new"), "other": ("new", "new")})


def link_made_first(tmp):
    (tmp / "old").mkdir(), (tmp / "new").mkdir(), (tmp / "link").symlink_to(tmp / "old")
    return dict(before=[[("link", tmp / "link"), ("plain", tmp / "old")], [("far", tmp / "old")]],
                made=[tmp / "new"], change=[lambda: relink(tmp / "link", tmp / "new")], after=[],
                places={"link": ("old", "new"), "plain": ("old", "old"), "far": ("old", "old")})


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
                    after=[[("other", tmp / "b")]],
                    places={"plain": ("b", "a"), "link": ("b", "b"), "other": ("b", "b")}, between={"link": ["a"]},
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
        change_started = time.monotonic()
        for step in setup["change"]:
            step()
            change_ended = time.monotonic()
            wait_for_each_store_to_write_after(logs, change_ended)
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
        before, after = setup["places"][tag]
        either = {before, after, *setup.get("between", {}).get(tag, ())}
        where = {}
        for folder, names in found.items():
            for name in names:
                if tag_of(name) == tag:
                    where.setdefault(name, []).append(folder)
        misplaced = {}
        for name in log.acked:
            started, ended = log.times[name]
            places = {before} if ended < change_started else {after} if started > change_ended else either
            if len(where.get(name, [])) != 1 or where[name][0] not in places:
                misplaced[name] = (where.get(name, []), sorted(places))
        assert not misplaced, (f"{len(misplaced)} of {tag}'s {len(log.acked)} acknowledged records are not once "
                               f"in the folder their path named (found in, should be in): {misplaced}")
        # A refused write may have landed all the same: that loses nothing.
        strays = {name: places for name, places in where.items()
                  if name not in log.acked and (name not in log.failed or len(places) > 1 or places[0] not in either)}
        assert not strays, f"{tag}'s records found where no write of them landed: {strays}"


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
