"""Code that runs on the thread while a replaced load or save step of an agent's
files is open (the step itself, a finalizer, a collector callback) may read the
store and write another agent's files; a write of the same agent's files there
would be overwritten by the open save, so it is refused with RuntimeError
before anything is written, never acknowledged and then lost.

The cases are generated from the inventory: every memory store class, each of
its agent load and save steps, each way of running code in the middle of the
step, and each kind of inner call."""

import gc

import pytest

from seam_inventory import STEP_STORES, agent_steps
from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
from tarvoline_mcp.brisol.recallbank import LocalRecallbank

MAKERS = {
    "LocalRecallbank": lambda cls, root: cls(str(root), enable_vectors=False),
    "LocalEmbedbank": lambda cls, root: cls(str(root)),
}
# One write per store class, giving the key of what it stored.
WRITES = {
    "LocalRecallbank": lambda store, agent, n: store.add_memory(agent, f"memory {n}"),
    "LocalEmbedbank": lambda store, agent, n: store.add_vector(agent, f"m{n}", f"text {n}") and f"m{n}",
}
# The keys stored for the agent, read through our own load step (the files).
STORED = {
    "LocalRecallbank": lambda store, agent: {m["id"] for m in LocalRecallbank._load_agent_data(store, agent, "memories")},
    "LocalEmbedbank": lambda store, agent: set(LocalEmbedbank._load_vectors(store, agent)),
}
# Whether a public read sees a stored key.
READS = {
    "LocalRecallbank": lambda store, agent, key: store.get_memory_by_id(agent, key) is not None,
    "LocalEmbedbank": lambda store, agent, key: store.get_vector(agent, key) is not None,
}


def directly(run):
    run()


def from_finalizer(run):
    class Dropped:
        def __del__(self):
            run()

    Dropped()


def from_collector(run):
    def callback(phase, info):
        if phase == "start":
            gc.callbacks.remove(callback)
            run()

    gc.callbacks.append(callback)
    gc.collect()


WAYS = {"directly": directly, "__del__": from_finalizer, "gc.callbacks": from_collector}
INNER = ("write the same agent", "write another agent", "read the same agent")
CASES = [(cls, step, way) for cls in STEP_STORES for step in agent_steps(cls) for way in WAYS]


def test_the_inventory_finds_each_store_with_its_load_and_save_steps():
    assert {cls.__name__: sorted(agent_steps(cls)) for cls in STEP_STORES} == {
        "LocalRecallbank": ["_load_agent_data", "_save_agent_data"],
        "LocalEmbedbank": ["_load_vectors", "_save_vectors"],
    }


@pytest.mark.parametrize("inner", INNER)
@pytest.mark.parametrize("cls, step, way", CASES, ids=lambda v: getattr(v, "__name__", v))
def test_inner_calls_from_an_open_step_land_are_refused_or_read(tmp_path, cls, step, way, inner):
    name = cls.__name__
    outcomes, armed = [], []

    def run_inner():
        try:
            if inner == "read the same agent":
                outcomes.append(("read", READS[name](store, "a", seed)))
            else:
                agent = "a" if inner == "write the same agent" else "b"
                outcomes.append(("landed", agent, WRITES[name](store, agent, 1)))
        except RuntimeError as refused:
            outcomes.append(("refused", str(refused)))

    def replaced(self, *args):
        if step.startswith("_save_") and armed and not armed.pop():
            WAYS[way](run_inner)
        result = getattr(cls, step)(self, *args)
        if step.startswith("_load_") and armed and not armed.pop():
            WAYS[way](run_inner)
        return result

    store = MAKERS[name](type("Sub", (cls,), {step: replaced}), tmp_path / "root")
    seed = WRITES[name](store, "a", 0)
    armed.append(False)  # the next step of the outer write runs the inner call, once
    outer = WRITES[name](store, "a", 2)

    assert outer and STORED[name](store, "a") == {seed, outer}
    assert len(outcomes) == 1
    if inner == "read the same agent":
        assert outcomes == [("read", True)]
    elif inner == "write another agent":
        assert outcomes[0][:2] == ("landed", "b") and STORED[name](store, "b") == {outcomes[0][2]}
    else:
        kind, text = outcomes[0]
        assert kind == "refused" and "from inside a load or save step" in text
