"""A caller's code that answers wrongly or stops the program: for every method
our classes call on a caller's object (or a step its subclass replaced), that
one method answers None, then a value of the wrong kind, then raises
KeyboardInterrupt and SystemExit, then an ordinary error whose text comes with
a SIGINT, and every public call that reaches it runs over it. A wrong answer
gives a result or a TypeError/ValueError in the host's words, never the
engine's C++ text nor a crash; KeyboardInterrupt and SystemExit always reach
the caller, and so does the SIGINT's KeyboardInterrupt. Each method's cases run in a process of
their own; the cases come from the inventory in seam_inventory."""

import functools
import json
import re
import signal

import pytest

import seam_inventory as inventory

ANSWERS = ("None", "wrong kind", "KeyboardInterrupt", "SystemExit", "SIGINT while described")
STOPS = {"KeyboardInterrupt": KeyboardInterrupt, "SystemExit": SystemExit}


class SigintWhenDescribed(Exception):
    """An ordinary failure whose text, asked for while the call runs, comes
    with a SIGINT: its str() delivers the signal, whose handler raises
    KeyboardInterrupt there."""

    armed = fired = False

    def __str__(self):
        if SigintWhenDescribed.armed:
            SigintWhenDescribed.armed, SigintWhenDescribed.fired = False, True
            signal.raise_signal(signal.SIGINT)
        return "refused"


RAISED = {**STOPS, "SIGINT while described": SigintWhenDescribed}
ENGINE_TEXT = re.compile(r"std::|bad[ _]variant|bad_any|nanobind|terminate called|basic_string|Value::")


def wrong_kind(honest):
    """A value of another kind than our method's answer: text for a list or a
    number, a list for a dict or text."""
    return ["text"] if isinstance(honest, (dict, str)) else "text"


def answering(target, answer, at):
    """An `around` for the caller's code: every method runs ours but `target`,
    which answers (at every call) or raises (at its `at`-th call) by `answer`,
    once armed (the second value) is set."""
    armed, seen = [], []

    def around(name, inner, args, kwargs):
        if name != target or not armed:
            return inner(*args, **kwargs)
        seen.append(name)
        if answer not in RAISED:
            return None if answer == "None" else wrong_kind(inner(*args, **kwargs))
        if len(seen) == at:
            raise RAISED[answer]()
        return inner(*args, **kwargs)

    return around, armed


def case_names(times):
    """(answer, at): a wrong answer is given at every call; a stop at each call in turn."""
    return [(answer, 0) if answer not in RAISED else (answer, at)
            for answer in ANSWERS for at in ([0] if answer not in RAISED else range(1, times + 1))]


def case_id(answer, at, public):
    return f"{answer}{f'@{at}' if at else ''}-{public}"


def run_case(class_name, slot, target, publics):
    """In the case's process: each public call that reaches `target`, over a
    fresh seeded root for each answer; prints {case id: outcome}."""
    cls, slot = inventory.BY_NAME[class_name], inventory.Slot(slot[0], slot[1], inventory.BY_NAME[slot[2]])
    results = {}
    for public, times in publics.items():
        for answer, at in case_names(times):
            with inventory.seeded_root() as root:
                around, armed = answering(target, answer, at)
                holder = inventory.with_caller(cls, slot, around, root)
                armed.append(True)
                results[case_id(answer, at, public)] = [
                    *inventory.outcome(lambda: described_while_running(lambda: inventory.call(holder, public, root))),
                    SigintWhenDescribed.fired]
    print(json.dumps(results))


def described_while_running(call):
    """call(), during which a SigintWhenDescribed's text brings the signal, once.
    The host's own handler is set for it: a process started in the background
    by a shell begins with SIGINT ignored."""
    SigintWhenDescribed.armed, SigintWhenDescribed.fired = True, False
    saved = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        return call()
    finally:
        SigintWhenDescribed.armed = False
        signal.signal(signal.SIGINT, saved)


@functools.cache
def reached_methods():
    """{method key: run_case's arguments}; taken at collection, not in the cases' processes."""
    return {f"{cls.__name__}.{slot}.{target}": (cls.__name__, (*slot[:2], slot.kind.__name__), target, publics)
            for (cls, slot), reached in inventory.reach().items() for target, publics in reached.items()}


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", list(cases()))


@functools.cache
def cases():
    """{case id: (method key, id within the method's process, answer)}."""
    found = {}
    for key, (_, _, _, publics) in reached_methods().items():
        for public, times in publics.items():
            for answer, at in case_names(times):
                found[f"{key}-{case_id(answer, at, public)}"] = (key, case_id(answer, at, public), answer)
    return found


@pytest.fixture(scope="module")
def outcomes():
    """{method key: (CompletedProcess, its printed results or None)}, every method's process run at once."""
    codes = {key: f"import test_seam_results as t; t.run_case{args!r}" for key, args in reached_methods().items()}
    return {key: (run, json.loads(run.stdout) if run.returncode == 0 and run.stdout else None)
            for key, run in inventory.run_processes(codes).items()}


def test_the_inventory_covers_the_seam():
    assert {slot.way for cls, slot in inventory.reach()} == {"steps", "given", "set", "operations"}
    assert len(reached_methods()) >= 60


def test_a_callers_wrong_answer_or_stop_reaches_the_caller_as_python_would(outcomes, case):
    key, name, answer = cases()[case]
    run, results = outcomes[key]
    assert run.returncode == 0, f"exit {run.returncode}: {inventory.first_line(run.stderr)}"
    kind, text, signalled = results[name]
    if answer in STOPS:
        assert kind == answer, f"{kind}: {text}"
    elif answer in RAISED:
        # Once its text was asked for, the interruption goes on in its place;
        # unasked, the failure reaches the caller unchanged or is passed over.
        assert kind in (("KeyboardInterrupt",) if signalled else ("SigintWhenDescribed", "ok")), f"{kind}: {text}"
    else:
        assert kind in ("ok", "TypeError", "ValueError"), f"{kind}: {text}"
        assert not ENGINE_TEXT.search(text or ""), text
