"""A process whose main thread returns while daemon threads are in engine calls
that let go of a caller's object, whose finalizer lets go of the GIL (a
`__del__` that sleeps or waits on a lock, a `weakref.finalize` callback that
sleeps), ends as a plain Python process does: status 0. Where the engine drops
the last reference, the finalizer runs inside the engine call; a thread the
finalizing interpreter ends there must stop, not unwind the engine's frames.

The cases come from the inventory (seam_inventory.reach and answers), for
every caller's method an engine call reaches and every collaborator slot:
- "answer": the method answers its own answer as a caller's object (a
  subclass of its type) with such a finalizer;
- "error": the method raises an error that holds such an object, as an
  HTTPError holds its open response;
- "swapped": another thread keeps replacing a settable collaborator with a
  caller's one that has such a finalizer, so a running call may hold the
  last reference of the one it started with;
- "dropped": each call is made on a new object given such a collaborator,
  dropped right after it, so the object's own end lets go of it.
Each case runs in processes of its own, once with each finalizer."""

import copy
import functools
import io
import sys
import threading
import time
import weakref

import pytest

import seam_inventory as inventory

PAUSE = 0.002
FINALIZERS = ("__del__ sleeps", "weakref.finalize sleeps", "__del__ waits on a lock")
WAITED = threading.Lock()  # held by the main thread: a finalizer's wait on it lets go of the GIL
ENTERED = []  # one item each time a finalizer runs


def let_go():
    """A finalizer's work: it lets go of the GIL, as I/O or a lock wait does."""
    ENTERED.append(1)
    if FINALIZER[0] == "__del__ waits on a lock":
        WAITED.acquire(timeout=PAUSE)
    else:
        time.sleep(PAUSE)


FINALIZER = [FINALIZERS[0]]  # the case process's finalizer


def _del(self):
    let_go()


@functools.cache
def finalizing_class(base):
    """A subclass of `base` whose objects let go of the GIL when they go."""
    attrs = {} if FINALIZER[0] == "weakref.finalize sleeps" else {"__del__": _del}
    return type(f"Finalizing{base.__name__.capitalize()}", (base,), attrs)


def finalizing(value):
    """`value` as a caller's object with the case's finalizer; None where no
    caller's object can take its place."""
    kind = type(value)
    if value is None or kind is bool or (type(kind).__name__ == "nb_type" and not inventory.buildable(kind)):
        return None
    cls = finalizing_class(kind)
    if kind in inventory.SUBCLASSED:
        return with_finalizer(cls(value))
    made = inventory.outcome(lambda: copy.copy(value), True)
    if made is None or inventory.outcome(lambda: setattr(made, "__class__", cls))[0] != "ok":
        return None
    return with_finalizer(made)


def with_finalizer(made):
    """`made`, a finalizing_class object, with the weakref.finalize callback
    when that is the case's finalizer."""
    if FINALIZER[0] == "weakref.finalize sleeps" and inventory.outcome(
            lambda: weakref.finalize(made, let_go))[0] != "ok":
        type(made).__del__ = _del  # no weak reference to it (an int, a tuple): its __del__ then
    return made


def can_carry(kind):
    """Whether finalizing() takes the place of an answer of type `kind`."""
    return kind not in (type(None), bool) and (type(kind).__name__ != "nb_type" or inventory.buildable(kind))


class Refused(Exception):
    """A caller's failure that holds an object until it goes."""

    def __init__(self, held):
        super().__init__("refused")
        self.held = held


def passing(name, inner, args, kwargs):
    return inner(*args, **kwargs)


def answering(target, way):
    """An `around` whose method `target` answers or raises with a finalizing object."""
    def around(name, inner, args, kwargs):
        answer = inner(*args, **kwargs)
        if name != target:
            return answer
        if way == "error":
            raise Refused(finalizing([answer]))
        made = finalizing(answer)
        return answer if made is None else made

    return around


def collaborator(slot, root):
    """A caller's object for `slot`, with the case's finalizer."""
    return with_finalizer(inventory.build(finalizing_class(inventory.caller_class(slot.kind, passing)), root))


@functools.cache
def workloads():
    """{case id: run_case's arguments}: (class name, slot as (name, way, kind
    name), way, caller's method or None, the public calls to loop over)."""
    cases = {}
    for (cls, slot), answered in inventory.answers().items():
        key = (slot.name, slot.way, slot.kind.__name__)
        for target, publics in answered.items():
            calls = working(cls, publics)
            if any(can_carry(kind) for public in calls for kind in publics[public]):
                cases[f"{cls.__name__}.{slot}.{target}.answer"] = (cls.__name__, key, "answer", target, calls)
            cases[f"{cls.__name__}.{slot}.{target}.error"] = (cls.__name__, key, "error", target, calls)
    for (cls, slot), reached in inventory.reach().items():
        if slot.way in ("set", "given"):
            calls = working(cls, {public for times in reached.values() for public in times})
            way = "swapped" if slot.way == "set" else "dropped"
            cases[f"{cls.__name__}.{slot}.{way}"] = (cls.__name__, (*slot[:2], slot.kind.__name__), way, None, calls)
    return {name: args for name, args in sorted(cases.items()) if args[4]}


def working(cls, publics):
    """The public calls to loop over: those that keep the seeded data first."""
    found = [public for public in inventory.public_calls(cls) if public in publics]
    keeping = [public for public in found if not public.startswith(inventory.LAST)]
    return keeping or found


def run_case(class_name, where, way, target, publics, finalizer):
    """In the case's process: four daemon threads loop over `publics` with the
    caller's finalizing objects in place as `way` says; the main thread
    returns once each has made three calls and a finalizer has run. Each call
    but a swapped collaborator's is made on a new object over a new copy of
    the seeded root, so that what a call reaches once (a delete) it reaches
    every time."""
    FINALIZER[0] = finalizer
    WAITED.acquire()
    cls, slot = inventory.BY_NAME[class_name], inventory.Slot(where[0], where[1], inventory.BY_NAME[where[2]])
    around = answering(target, way) if way in ("answer", "error") else passing
    shared = inventory.copy_of_template()
    holder = inventory.build(cls, shared) if way == "swapped" else None

    def one_call(public):
        if holder is not None:
            return inventory.outcome(lambda: inventory.call(holder, public, shared))
        root = inventory.copy_of_template()
        made = inventory.outcome(lambda: inventory.build(cls, root, {slot.name: collaborator(slot, root)})
                                 if way == "dropped" else inventory.with_caller(cls, slot, around, root), True)
        return inventory.outcome(lambda: inventory.call(made, public, root))

    calls = [0] * 4

    def spin(k):
        n = 0
        while True:
            one_call(publics[n % len(publics)])
            n += 1
            calls[k] += 1

    def swap():
        while True:
            setattr(holder, slot.name, collaborator(slot, shared))

    def start():
        del ENTERED[:]
        sys.stderr = io.StringIO()  # the engine's words on a caller's failure are no exit's error
        if way == "swapped":
            threading.Thread(target=swap, daemon=True).start()

    inventory.return_while_threads_spin(spin, calls, ENTERED, start)


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", list(workloads()))


@pytest.fixture(scope="module")
def outcomes():
    """{case id: [(finalizer, CompletedProcess) of each run]}, every run's process run at once."""
    codes = {(name, finalizer): f"import test_seam_exit_release as t; t.run_case(*{args!r}, {finalizer!r})"
             for name, args in workloads().items() for finalizer in FINALIZERS}
    found = {}
    for (name, finalizer), process in inventory.run_processes(codes).items():
        found.setdefault(name, []).append((finalizer, process))
    return found


def test_every_way_a_call_lets_go_of_a_callers_object_has_cases():
    ways = {args[2] for args in workloads().values()}
    assert ways == {"answer", "error", "swapped", "dropped"}
    names = list(workloads())
    assert any(".steps._load_" in name and name.endswith(".answer") for name in names)
    assert any(".embedding_client(" in name or ".client(" in name for name in names)


def test_main_returns_while_daemon_threads_let_go_of_a_callers_object(outcomes, case):
    ended = inventory.exit_outcomes(outcomes[case])
    assert [(code, out) for _, code, _, out in ended] == [(0, "done\n")] * len(ended), \
        "; ".join(f"{finalizer}: exit {code} {said!r} {out.strip()!r}" for finalizer, code, said, out in ended
                  if code or out != "done\n")
