"""A replaced load or save step is chosen at each call, not when the store was made.

The cases are generated from the memory stores' own classes: every load and save step
of an agent (an underscore method `_load_*`/`_save_*` taking the agent id), replaced on
the instance or on the object's class after the object was made, and taken out again.
"""

import pytest

from tarvoline_mcp.brisol import embedbank, recallbank

# One write per store class, which loads and saves the agent's data.
WRITES = {
    "LocalRecallbank": lambda store: store.add_memory("a", "fact"),
    "LocalEmbedbank": lambda store: store.add_vector("a", "m", "text"),
}

MAKERS = {
    "LocalRecallbank": lambda cls, root: cls(str(root), enable_vectors=False),
    "LocalEmbedbank": lambda cls, root: cls(str(root)),
}


def agent_steps(cls):
    """The class's load and save steps of one agent, from its methods' signatures."""
    for name in sorted(vars(cls)):
        method = getattr(cls, name)
        if not name.startswith(("_load_", "_save_")) or not callable(method):
            continue
        signature = (method.__doc__ or "").splitlines()[0] if method.__doc__ else ""
        if signature.startswith(f"{name}(self, agent_id"):
            yield name


STORE_CLASSES = [cls for module in (recallbank, embedbank) for cls in vars(module).values()
                 if isinstance(cls, type) and cls.__module__ == module.__name__ and any(agent_steps(cls))]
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
