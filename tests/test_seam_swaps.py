"""Every settable attribute of every class that holds collaborators, replaced
while other threads are inside every public call of the object: by a new
object of ours and by a caller's one (a Python subclass). Each running call
keeps what it started with alive until it returns, so no call fails and the
process neither crashes nor reads freed memory. Each case runs in a process of
its own; the cases come from the inventory in seam_inventory."""

import copy
import functools
import json
import threading
import time

import pytest

import seam_inventory as inventory

REPLACEMENTS = 300
CALLERS = 3


def passing(name, inner, args, kwargs):
    return inner(*args, **kwargs)


def fresh(value, whose, root):
    """Another valid value for an attribute that holds `value`: a new one of ours
    or a caller's (a subclass's instance), None when there is no such value."""
    kind = type(value)
    if type(kind).__name__ == "nb_type":
        if not inventory.buildable(kind):
            return value if whose == "ours" else None
        return inventory.build(kind if whose == "ours" else inventory.caller_class(kind, passing), root)
    if whose == "ours":
        return inventory.outcome(lambda: copy.copy(value), True) or value
    theirs = inventory.outcome(lambda: type(f"Caller{kind.__name__}", (kind,), {}), True)
    return None if theirs is None else inventory.outcome(lambda: as_class(copy.copy(value), theirs), True) \
        or inventory.outcome(lambda: theirs(value), True)


def as_class(value, cls):
    value.__class__ = cls
    return value


def run_case(class_name, attribute, whose):
    """In the case's process: CALLERS threads go round every public call that
    works on a fresh copy of the seeded root while the main thread replaces the
    attribute REPLACEMENTS times; prints the errors the calls raised."""
    cls = inventory.BY_NAME[class_name]
    root = inventory.copy_of_template()
    with inventory.seeded_root() as scratch:
        publics = [public for public in inventory.public_calls(cls)
                   if inventory.outcome(lambda: inventory.call(inventory.build(cls, scratch), public, scratch))[0] == "ok"]
    holder = inventory.build(cls, root)
    for public in publics:  # what is made on first use is made before the threads start
        inventory.call(holder, public, root)
    done, errors = threading.Event(), []

    def loop(k):
        n = k
        while not done.is_set():
            try:
                inventory.call(holder, publics[n % len(publics)], root)
            except Exception as error:
                errors.append(f"{publics[n % len(publics)]}: {error!r}")
                return
            n += 1

    threads = [threading.Thread(target=loop, args=(k,)) for k in range(CALLERS)]
    for thread in threads:
        thread.start()
    value = getattr(holder, attribute)
    for _ in range(REPLACEMENTS):
        setattr(holder, attribute, fresh(value, whose, root))
        time.sleep(0.001)
    done.set()
    for thread in threads:
        thread.join()
    print(json.dumps(errors))


@functools.cache
def swaps():
    """{case id: run_case's arguments}: every settable attribute of every class
    that holds collaborators, with each kind of new value it can take."""
    cases = {}
    with inventory.seeded_root() as root:
        for cls in inventory.ENGINE_CLASSES:
            if not inventory.collaborators(cls, root):
                continue
            holder = inventory.build(cls, root)
            for public in inventory.public_calls(cls):  # some attributes are made on first use
                inventory.outcome(lambda: inventory.call(holder, public, root))
            for attribute in inventory.settable_attributes(holder):
                for whose in ("ours", "caller's"):
                    if fresh(getattr(holder, attribute), whose, root) is not None:
                        cases[f"{cls.__name__}.{attribute}-{whose}"] = (cls.__name__, attribute, whose)
    return cases


def pytest_generate_tests(metafunc):
    if "case" in metafunc.fixturenames:
        metafunc.parametrize("case", list(swaps()))


@pytest.fixture(scope="module")
def outcomes():
    codes = {name: f"import test_seam_swaps as t; t.run_case(*{args!r})" for name, args in swaps().items()}
    return inventory.run_processes(codes, timeout=45)  # a case takes a few seconds


def test_every_holder_and_kind_of_value_has_a_case():
    names = list(swaps())
    assert {"Recallsteward.store-ours", "Recallsteward.store-caller's", "Sourceatlas._dag-ours",
            "Blendfinder.embedbank-caller's", "LocalFolderatlas.store-ours"} <= set(names)
    assert len(names) >= 40


def test_a_replaced_attribute_outlives_the_calls_using_it(outcomes, case):
    run = outcomes[case]
    assert run.returncode == 0, f"exit {run.returncode}: {inventory.first_line(run.stderr)}"
    assert json.loads(run.stdout) == []
