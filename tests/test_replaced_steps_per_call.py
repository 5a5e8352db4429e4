"""A replaced load or save step is chosen at each call, not when the store was made.

The cases are generated from the inventory's memory stores: every load and save step
of an agent (an underscore method `_load_*`/`_save_*` taking the agent id), replaced on
the instance or on the object's class after the object was made, and taken out again;
or brought in by setting the object's `__class__` or `__dict__`.
"""

import pytest

from seam_inventory import STEP_STORES, agent_steps

# One write per store class, which loads and saves the agent's data.
WRITES = {
    "LocalRecallbank": lambda store: store.add_memory("a", "fact"),
    "LocalEmbedbank": lambda store: store.add_vector("a", "m", "text"),
}

MAKERS = {
    "LocalRecallbank": lambda cls, root: cls(str(root), enable_vectors=False),
    "LocalEmbedbank": lambda cls, root: cls(str(root)),
}


STORE_CLASSES = STEP_STORES
CASES = [(cls, step, where) for cls in STORE_CLASSES for step in agent_steps(cls)
         for where in ("instance", "class")]


def test_the_inventory_finds_each_store_and_a_write_for_it():
    assert {cls.__name__ for cls in STORE_CLASSES} == set(WRITES)
    assert len(CASES) >= 8


@pytest.mark.parametrize("cls, step, where", CASES, ids=lambda v: getattr(v, "__name__", v))
def test_a_step_replaced_after_construction_is_called_and_one_taken_out_is_not(tmp_path, cls, step, where):
    sub = type("Sub", (cls,), {})
    store = MAKERS[cls.__name__](sub, tmp_path / "root")
    original = getattr(cls, step)
    calls = []

    def recorded(*args):
        calls.append(step)
        return original(store, *args)

    if where == "instance":
        setattr(store, step, recorded)
    else:
        setattr(sub, step, lambda self, *args: recorded(*args))
    WRITES[cls.__name__](store)
    assert step in calls

    if where == "instance":
        delattr(store, step)
    else:
        delattr(sub, step)
    calls.clear()
    WRITES[cls.__name__](store)
    assert calls == []


# Ways of bringing a replaced step in that set no step's name on the object's
# class or on the dict it had: a step of `sub` (a subclass replacing it) or
# `run` (the replacement, bound to the store) comes in with what is set; the
# last way writes once between its two settings, so the new dict is in use.
BROUGHT_IN = {
    "__class__ set to a class that replaces it": lambda store, step, sub, run, write: setattr(store, "__class__", sub),
    "__dict__ set to a dict that holds it":
        lambda store, step, sub, run, write: setattr(store, "__dict__", {**store.__dict__, step: run}),
    "__dict__ set, then the step set on it": lambda store, step, sub, run, write: (
        setattr(store, "__dict__", dict(store.__dict__)), write(store), setattr(store, step, run)),
}


@pytest.mark.parametrize("way", BROUGHT_IN)
@pytest.mark.parametrize("cls, step", [(cls, step) for cls in STORE_CLASSES for step in agent_steps(cls)],
                         ids=lambda v: getattr(v, "__name__", v))
def test_a_step_brought_in_by_the_objects_class_or_dict_is_called(tmp_path, cls, step, way):
    base = type("Base", (cls,), {})
    store = MAKERS[cls.__name__](base, tmp_path / "root")
    original = getattr(cls, step)
    calls = []

    def recorded(self, *args):
        calls.append(step)
        return original(self, *args)

    WRITES[cls.__name__](store)  # the answer "not replaced" is made and kept
    sub = type("Sub", (base,), {step: recorded})
    BROUGHT_IN[way](store, step, sub, lambda *args: recorded(store, *args), WRITES[cls.__name__])
    assert calls == []
    WRITES[cls.__name__](store)
    assert step in calls


def without_type_version(cls):
    """`cls` after so many changes that the interpreter gives it no type version
    any more: nobody is told of its later changes."""
    for n in range(1100):  # past the host's versions per class
        cls._changed = n
        getattr(cls, "_looked_up", None)  # a lookup gives the class a version while it can have one
    return cls


@pytest.mark.parametrize("cls, step", [(cls, step) for cls in STORE_CLASSES for step in agent_steps(cls)],
                         ids=lambda v: getattr(v, "__name__", v))
def test_a_step_set_on_a_class_with_no_type_version_after_a_class_swap_is_called(tmp_path, cls, step):
    store = MAKERS[cls.__name__](type("First", (cls,), {}), tmp_path / "root")
    WRITES[cls.__name__](store)  # the answer "not replaced" is made and kept
    store.__class__ = second = without_type_version(type("Second", (cls,), {}))
    WRITES[cls.__name__](store)
    original = getattr(cls, step)
    calls = []

    def recorded(self, *args):
        calls.append(step)
        return original(self, *args)

    setattr(second, step, recorded)
    WRITES[cls.__name__](store)
    assert step in calls
