"""A process whose main thread returns while daemon threads are in engine
calls that let go of the last reference to a caller's object, whose
finalizer lets go of the GIL, ends as a plain Python process does: status 0,
nothing on stderr. Wherever our frames let go of it, whatever type held it, a
thread the finalizing interpreter ends inside the finalizer must stop there.

Two tables, from the inventory:
- "read": each node of each value a caller hands over that an engine call
  reads out of its container or object (an attribute read, an item read, a
  walk's item, a snapshot's) and runs a special method of, as
  seam_inventory.value_reach recorded them (the cases of
  test_seam_exit_values whose node sits inside another): when that method
  runs, the node is put out of every list and dict that holds it (another
  thread replacing a config's attribute or clearing a list does the same),
  so the engine's reference is the last;
- "set": each attribute of our own classes that takes a caller's object
  (FlowNode's, BSTNode's, ContextTreeBuilder's...), which the threads keep
  setting, so each set lets go of the object before it in our setter.
Each case runs once with a finalizer that sleeps and once with one that runs
bytecode only (the interpreter takes the GIL from it at its switch interval),
and once in a process a library keeps alive after the interpreter has
finalized, with a finalizer that, once the main thread returns, sleeps past
the interpreter's end (the host then ends the thread having forgotten it);
the runs of all cases go at once, several processes at a time. The engine's
own words on a caller's failure go to a sys.stderr of the case's; the exit
status and the main thread's last line are what is checked."""

import functools
import gc
import io
import sys
import time

import pytest

import seam_inventory as inventory
import test_seam_exit_values

PAUSE = 0.002
CALL_PAUSE = 0.02  # at most, in all of one call
DETACHES = 4  # at most, in one call: each looks through every object
FINALIZERS = ("sleeps", "runs bytecode")
LATE = "sleeps past the interpreter's end"
LATE_PAUSE = 0.3
LINGER = 1.0  # how long a process with the LATE finalizer stays in exit
FINALIZER = [FINALIZERS[0], PAUSE]  # the case process's finalizer and how long it takes
GONE = []  # one item each time a caller's object was put out of where it was held


def _finalize(self):
    if FINALIZER[0] == LATE:
        time.sleep(LATE_PAUSE if inventory.RETURNING.is_set() else FINALIZER[1])
        return
    if FINALIZER[0] == "sleeps":
        time.sleep(FINALIZER[1])
        return
    end = time.perf_counter() + FINALIZER[1]
    while time.perf_counter() < end:
        pass


def finalizing(cls):
    """`cls` with objects that run the case's finalizer when they go."""
    if getattr(cls, "__del__", None) is not _finalize:
        cls.__del__ = _finalize
    return cls


def plain(value):
    """The plain value a caller's object stands for (seam_inventory's subclass or stand-in)."""
    if getattr(type(value), "__slots__", None) == ("_value",):
        return object.__getattribute__(value, "_value")
    return next(base for base in inventory.SUBCLASSED if isinstance(value, base))(value)


def put_out(value):
    """Puts `value` out of every list and dict that holds it (a dict's key or
    value), a plain value in its place."""
    stand = plain(value)
    for holder in gc.get_referrers(value):
        if isinstance(holder, list):
            holder[:] = [stand if item is value else item for item in holder]
        elif isinstance(holder, dict):
            for key, item in list(holder.items()):
                if key is value:
                    holder[stand] = holder.pop(key)
                elif item is value:
                    holder[key] = stand


def detaching(special, times):
    """A VALUE_HOOK that finalizes the caller's objects whose `special` runs
    and puts one out of where it is held every so often (DETACHES in a call
    that runs the method `times` times)."""
    every, seen = max(1, times // DETACHES), [0]

    def hook(name, value):
        if name != special or value is None:
            return
        finalizing(type(value))
        seen[0] += 1
        if seen[0] % every == 0:
            inventory._making.on = True  # the value's own methods run here, not in the engine
            try:
                put_out(value)
            finally:
                inventory._making.on = False
            GONE.append(name)

    return hook


def run_read(owner_name, name, base, place, how, pattern, special, times, finalizer):
    """In the case's process: four daemon threads loop over the call with the
    caller's value in place; each node whose `special` method runs is put out
    of where it was held and finalizes with `finalizer`; the main thread
    returns once each thread has made three calls and a node was put out."""
    FINALIZER[:] = [finalizer, min(PAUSE, CALL_PAUSE / times)]
    owner = inventory.value_owners()[owner_name]
    root = inventory.copy_of_template()

    def run():  # a new value each time: the one before was put out of its place
        inventory.with_value(owner, name, base, tuple(place), how, tuple(pattern), root)[1]()

    run()  # what is made on first use, before the threads start
    calls = [0] * 4

    def spin(k):
        while True:
            try:
                run()
            except Exception:  # a call that fails on a value put out of its place still let go of it
                pass
            calls[k] += 1

    def start():
        sys.stderr = io.StringIO()  # the engine's words on a caller's failure are no exit's error
        inventory.VALUE_HOOK[0] = detaching(special, times)

    inventory.return_while_threads_spin(spin, calls, GONE, start)


def run_set(class_name, attribute, finalizer):
    """In the case's process: four daemon threads keep setting `attribute` of
    one object of ours to a caller's object that finalizes with `finalizer`;
    the main thread returns once each thread has set it three times."""
    FINALIZER[:] = [finalizer, PAUSE]
    with inventory.seeded_root() as root:
        holder = inventory.make_owner(inventory.BY_NAME[class_name], root)
    kind = type(getattr(holder, attribute))
    made = finalizing(type(f"Finalizing{kind.__name__}", (kind,), {}))
    value = getattr(holder, attribute)
    calls = [0] * 4

    def spin(k):
        while True:
            setattr(holder, attribute, made(value) if kind in inventory.SUBCLASSED else made())
            GONE.append(attribute)
            calls[k] += 1

    inventory.return_while_threads_spin(spin, calls, GONE)


def read_cases():
    """{case id: run_read's arguments but the finalizer}: the cases of
    test_seam_exit_values whose caller's object sits inside another value and
    runs the method itself."""
    return {f"read.{name}": args for name, args in test_seam_exit_values.workloads().items()
            if args[5] and args[6] != "__next__"}  # an iterator's __next__ is no method of a held value


def set_cases():
    """{case id: run_set's arguments but the finalizer}: each attribute of our
    classes, other than the engine's collaborators, that takes back the value
    it reads (test_seam_exit_release swaps the collaborators)."""
    found = {}
    with inventory.seeded_root() as root:
        for cls in inventory.CLASSES:
            if cls in inventory.ENGINE_CLASSES:
                continue
            holder = inventory.outcome(lambda: inventory.make_owner(cls, root), True)
            for attribute in inventory.settable_attributes(holder) if holder is not None else ():
                kind = type(getattr(holder, attribute))
                if kind is not type(None) and kind is not bool:
                    found[f"set.{cls.__name__}.{attribute}"] = (cls.__name__, attribute)
    return found


@functools.cache
def workloads():
    """{case id: (the function that runs it, its arguments but the finalizer)}."""
    return {**{name: ("run_read", args) for name, args in read_cases().items()},
            **{name: ("run_set", args) for name, args in set_cases().items()}}


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", list(workloads()))


@pytest.fixture(scope="module")
def outcomes():
    """{case id: [(finalizer, CompletedProcess)]}, every run's process run at once."""
    def codes(finalizers):
        return {(name, finalizer): f"import test_seam_exit_drops as t; t.{run}(*{args!r}, {finalizer!r})"
                for name, (run, args) in workloads().items() for finalizer in finalizers}

    found = {}
    for runs in (inventory.run_processes(codes(FINALIZERS)), inventory.run_processes(codes([LATE]), linger=LINGER)):
        for (name, finalizer), process in runs.items():
            found.setdefault(name, []).append((finalizer, process))
    return found


def test_every_way_our_frames_let_go_of_a_callers_object_has_cases():
    names = list(workloads())
    for expected in ("set.FlowNode.content", "set.FlowNode.children", "set.BSTNode.value",
                     "set.ContextTreeBuilder.node_map", "read.RemoteEmbeddingClient.cosine_similarity.__float__",
                     "read.Blendfinder.retrieve.__bool__", "read.Blendfinder.retrieve.__index__"):
        assert expected in names
    patterns = {step for run, args in workloads().values() if run == "run_read" for step in args[5]}
    assert {inventory.EVERY, inventory.KEYS} <= patterns  # walk and snapshot items, dict keys
    assert any(step.startswith(inventory.ATTRIBUTE) for step in patterns)  # attribute reads


def test_main_returns_while_daemon_threads_let_go_of_a_callers_object(outcomes, case):
    ended = inventory.exit_outcomes(outcomes[case])
    assert [(code, out) for _, code, _, out in ended] == [(0, "done\n")] * len(ended), \
        "; ".join(f"finalizer {finalizer}: exit {code} {said!r} {out.strip()!r}" for finalizer, code, said, out in ended
                  if code or out != "done\n")
