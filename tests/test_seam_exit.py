"""A process whose main thread returns while daemon threads are inside a
caller's Python code that an engine call runs ends as a plain Python process
does: status 0, nothing on stderr. The caller's code sleeps a little in every
method, as a remote client would, so the threads are caught inside it. One
case for every kind of caller's code an engine call runs, from the
inventory: each collaborator slot of each class (a caller's object given, set
or with operations set on our instance), each step a subclass replaces, a log
handler and a replaced sys.stderr. Each case runs in processes of its own,
several times, with and without an atexit handler that then works on the same
root."""

import atexit
import functools
import io
import logging
import sys
import time

import pytest

import seam_inventory as inventory

PAUSE = 0.002
RUNS = 3
NEW_AGENT = "new"


ENTERED = []  # one item each time the threads enter the caller's code


def sleeping(name, inner, args, kwargs):
    ENTERED.append(name)
    time.sleep(PAUSE)
    return inner(*args, **kwargs)


class SlowHandler(logging.Handler):
    def emit(self, record):
        ENTERED.append(record)
        time.sleep(PAUSE)


class SlowStderr(io.StringIO):
    def write(self, text):
        ENTERED.append(text)
        time.sleep(PAUSE)
        return len(text)


@functools.cache
def speakers():
    """{(class, public call): "log" or "stderr"}: the public calls that log or
    write to sys.stderr after their first use, each found by running it over a
    fresh seeded root for the seeded agent and for a new one, as the threads do."""
    found, records = {}, []
    handler = type("Recording", (logging.Handler,), {"emit": lambda self, record: records.append(record)})()
    logging.getLogger().addHandler(handler)
    level, _ = logging.getLogger().level, logging.getLogger().setLevel(logging.DEBUG)
    try:
        for cls in inventory.ENGINE_CLASSES:
            for public in inventory.public_calls(cls):
                with inventory.seeded_root() as root:
                    holder = inventory.build(cls, root)
                    inventory.outcome(lambda: inventory.call(holder, public, root))  # made on first use
                    del records[:]
                    sys.stderr = io.StringIO()
                    if inventory.outcome(lambda: [inventory.call(holder, public, root, agent_id=agent)
                                                  for agent in (inventory.AGENT, NEW_AGENT)])[0] == "ok":
                        if records:
                            found[(cls, public)] = "log"
                        elif sys.stderr.getvalue():
                            found[(cls, public)] = "stderr"
    finally:
        logging.getLogger().removeHandler(handler)
        logging.getLogger().setLevel(level)
    return found


def workloads():
    """{case id: run_case's arguments}: (class name, slot as (name, way, kind
    name) or a step's name or "log"/"stderr", the public calls to loop over)."""
    cases = {}
    quiet_calls = {(cls, public) for cls in inventory.ENGINE_CLASSES for public in inventory.public_calls(cls)} \
        - set(speakers())
    for (cls, slot), reached in inventory.reach().items():
        if slot.way == "steps":
            for step, publics in reached.items():
                cases[f"{cls.__name__}.{step}"] = (cls.__name__, step, working(cls, publics, quiet_calls))
        else:
            publics = {public: 1 for times in reached.values() for public in times}
            cases[f"{cls.__name__}.{slot}"] = (cls.__name__, (*slot[:2], slot.kind.__name__),
                                                working(cls, publics, quiet_calls))
    for kind in ("log", "stderr"):
        cls, public = next(key for key, spoken in speakers().items() if spoken == kind)
        cases[kind] = (cls.__name__, kind, [public])
    return {name: args for name, args in cases.items() if args[2]}


def working(cls, publics, quiet_calls):
    """The public calls to loop over: the quiet ones, those that keep the seeded data first."""
    found = [public for public in inventory.public_calls(cls) if public in publics and (cls, public) in quiet_calls]
    keeping = [public for public in found if not public.startswith(inventory.LAST)]
    return keeping or found


def run_case(class_name, where, publics, at_exit):
    """In the case's process: four daemon threads loop over `publics` on one
    object with the caller's code at `where`; the main thread returns once
    each has made three calls."""
    cls = inventory.BY_NAME[class_name]
    root = inventory.copy_of_template()
    if where == "log":
        logging.getLogger().addHandler(SlowHandler())
        logging.getLogger().setLevel(logging.DEBUG)
    if where in ("log", "stderr"):
        holder = inventory.build(cls, root)
    elif isinstance(where, str):
        holder = inventory.build(inventory.caller_class(cls, sleeping, [where]), root)
    else:
        slot = inventory.Slot(where[0], where[1], inventory.BY_NAME[where[2]])
        holder = inventory.with_caller(cls, slot, sleeping, root)
    late = inventory.build(cls, root)  # the atexit handler's own object on the same root
    for public in publics:  # what is made on first use, and says so, before the threads start
        inventory.call(holder, public, root)
        inventory.call(late, public, root)
    if at_exit:
        atexit.register(lambda: [inventory.call(late, public, root) for public in publics])
    calls = [0] * 4

    def spin(k):
        n = 0
        while True:  # every other call for an agent new to the root, so that work on what is new has work
            agent = inventory.AGENT if n % 2 == 0 else f"{NEW_AGENT}-{k}-{n}"
            inventory.call(holder, publics[n % len(publics)], root, agent_id=agent)
            n += 1
            calls[k] += 1

    def start():
        del ENTERED[:]
        if where == "stderr":
            sys.stderr = SlowStderr()

    inventory.return_while_threads_spin(spin, calls, ENTERED, start)


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", list(workloads()))


@pytest.fixture(scope="module")
def outcomes():
    """{case id: [CompletedProcess of each run]}, every run's process run at once."""
    codes = {(name, at_exit, run): f"import test_seam_exit as t; t.run_case(*{args!r}, at_exit={at_exit})"
             for name, args in workloads().items() for at_exit in (False, True) for run in range(RUNS)}
    done = inventory.run_processes(codes)
    found = {}
    for (name, at_exit, run), process in done.items():
        found.setdefault(name, []).append((at_exit, process))
    return found


def test_every_kind_of_callers_code_has_a_case():
    names = list(workloads())
    assert {"log", "stderr"} <= set(names)
    assert {way for name in names for way in ("given", "set", "operations") if f"({way})" in name} == {
        "given", "set", "operations"}
    assert any(name.endswith("._load_vectors") for name in names)


def test_main_returns_while_daemon_threads_are_in_callers_code(outcomes, case):
    ended = inventory.exit_outcomes(outcomes[case])
    assert [(code, said, out) for _, code, said, out in ended] == [(0, "", "done\n")] * len(ended), \
        "; ".join(f"atexit={at_exit}: exit {code} {said!r}" for at_exit, code, said, _ in ended if code or said)
