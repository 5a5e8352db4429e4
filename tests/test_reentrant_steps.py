"""Code that runs on the thread while a replaced load or save step of an agent's
file is open (the step itself, a finalizer, a collector callback) may read the
store and write other files: the agent's other files, another agent's. A write
of that same file there would be overwritten by the open save, so it is
refused with RuntimeError naming the file, before anything is written, never
acknowledged and then lost; once the save step has saved through ours, the
open save has written the file and such a write lands.

The cases are generated from the inventory: every memory store class, each of
its agent load and save steps, inner code run before or after our own step,
each way of running code in the middle of the step, and each kind of inner call."""

import gc

import pytest

from seam_inventory import STEP_STORES, agent_steps
from tarvoline_mcp.brisol import embedbank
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
# A write of another file of the same agent on the same root, giving its key,
# and the keys that file holds.
OTHER_FILE = {
    "LocalRecallbank": (lambda store, root, agent: store.add_document(agent, "notes.md", "x"),
                        lambda store, root, agent: {d["id"] for d in
                                                    LocalRecallbank._load_agent_data(store, agent, "documents")}),
    "LocalEmbedbank": (lambda store, root, agent: LocalRecallbank(str(root), enable_vectors=False).add_memory(agent, "x"),
                       lambda store, root, agent: {m["id"] for m in LocalRecallbank._load_agent_data(
                           LocalRecallbank(str(root), enable_vectors=False), agent, "memories")}),
}
INNER = ("write the same file", "write another file of the agent", "write another agent", "read the same agent")
WHEN = ("before ours", "after ours")
CASES = [(cls, step, when, way) for cls in STEP_STORES for step in agent_steps(cls) for when in WHEN for way in WAYS]


def test_the_inventory_finds_each_store_with_its_load_and_save_steps():
    assert {cls.__name__: sorted(agent_steps(cls)) for cls in STEP_STORES} == {
        "LocalRecallbank": ["_load_agent_data", "_save_agent_data"],
        "LocalEmbedbank": ["_load_vectors", "_save_vectors"],
    }


@pytest.mark.parametrize("inner", INNER)
@pytest.mark.parametrize("cls, step, when, way", CASES, ids=lambda v: getattr(v, "__name__", v))
def test_inner_calls_from_an_open_step_land_are_refused_or_read(tmp_path, cls, step, when, way, inner):
    name = cls.__name__
    root = tmp_path / "root"
    outcomes, armed = [], []

    def run_inner():
        try:
            if inner == "read the same agent":
                outcomes.append(("read", READS[name](store, "a", seed)))
            elif inner == "write another file of the agent":
                outcomes.append(("landed", "a", OTHER_FILE[name][0](store, root, "a")))
            else:
                agent = "a" if inner == "write the same file" else "b"
                outcomes.append(("landed", agent, WRITES[name](store, agent, 1)))
        except RuntimeError as refused:
            outcomes.append(("refused", str(refused)))

    def replaced(self, *args):
        if when == "before ours" and armed and not armed.pop():
            WAYS[way](run_inner)
        result = getattr(cls, step)(self, *args)
        if when == "after ours" and armed and not armed.pop():
            WAYS[way](run_inner)
        return result

    store = MAKERS[name](type("Sub", (cls,), {step: replaced}), root)
    seed = WRITES[name](store, "a", 0)
    armed.append(False)  # the next step of the outer write runs the inner call, once
    outer = WRITES[name](store, "a", 2)

    assert outer and len(outcomes) == 1
    saved = step.startswith("_save_") and when == "after ours"  # the open save wrote the file
    if inner == "write the same file" and not saved:
        kind, text = outcomes[0]
        assert kind == "refused" and "from inside a load or save step" in text and "/agents/a/" in text
        assert STORED[name](store, "a") == {seed, outer}
    elif inner == "write the same file":
        assert outcomes[0][:2] == ("landed", "a") and STORED[name](store, "a") == {seed, outer, outcomes[0][2]}
    else:
        assert STORED[name](store, "a") == {seed, outer}
        if inner == "read the same agent":
            assert outcomes == [("read", True)]
        elif inner == "write another agent":
            assert outcomes[0][:2] == ("landed", "b") and STORED[name](store, "b") == {outcomes[0][2]}
        else:
            assert outcomes[0][:2] == ("landed", "a") and outcomes[0][2] in OTHER_FILE[name][1](store, root, "a")


# Operations that remove an agent's files as a whole.
FOLDER_WIDE = {
    "LocalRecallbank": lambda store: store.delete_agent("a"),
    "LocalEmbedbank": lambda store: store.clear_vectors("a"),
}


@pytest.mark.parametrize("cls, step", [(cls, step) for cls in STEP_STORES for step in agent_steps(cls)],
                         ids=lambda v: getattr(v, "__name__", v))
def test_removing_the_agents_files_from_an_open_step_is_refused_naming_the_open_file(tmp_path, cls, step):
    name = cls.__name__
    outcomes, armed = [], []

    def replaced(self, *args):
        if armed and not armed.pop():
            try:
                FOLDER_WIDE[name](self)
                outcomes.append("removed")
            except RuntimeError as refused:
                outcomes.append(str(refused))
        return getattr(cls, step)(self, *args)

    store = MAKERS[name](type("Sub", (cls,), {step: replaced}), tmp_path / "root")
    seed = WRITES[name](store, "a", 0)
    armed.append(False)
    outer = WRITES[name](store, "a", 2)
    [text] = outcomes
    assert "from inside a load or save step of" in text and "/agents/a/" in text and ".json" in text
    assert STORED[name](store, "a") == {seed, outer}


def test_a_save_step_that_saves_through_ours_then_logs_reports_the_memory_stored(tmp_path):
    class Logging(LocalRecallbank):
        def _save_agent_data(self, agent_id, data_type, data):
            super()._save_agent_data(agent_id, data_type, data)
            if data_type == "memories":
                self._log_activity(agent_id, "memory", "saved", "memory", data[-1]["id"], "agent", agent_id)

    store = Logging(str(tmp_path / "root"), enable_vectors=False)
    added = [store.add_memory("a", f"we deploy on day {n}") for n in range(3)]
    assert [m["id"] for m in LocalRecallbank._load_agent_data(store, "a", "memories")] == added
    logs = LocalRecallbank._load_agent_data(store, "a", "logs")
    assert [log["resource_id"] for log in logs if log["action"] == "saved"] == added


@pytest.fixture
def fresh_vector_store():
    embedbank.reset_embedbank()
    yield
    embedbank.reset_embedbank()


@pytest.mark.parametrize("step", ["_load_vectors", "_save_vectors"])
def test_a_memory_search_from_inside_a_vector_step_scores_by_vectors(tmp_path, fresh_vector_store, step):
    """Memories with no vector yet, searched from inside a replaced step of the agent's
    vectors: the search embeds them and scores them by their vectors (storing them only
    where the open save has written the file), never falling back to keywords."""
    root = str(tmp_path / "root")
    plain = LocalRecallbank(root, enable_vectors=False)
    plain.add_memory("a", "Alice likes green tea in the morning")
    plain.add_memory("a", "The budget report is due on Monday")
    store = LocalRecallbank(root)
    vectors = store.embedbank
    answers, armed = [], [True]

    def replaced(agent_id, *args):
        result = getattr(LocalEmbedbank, step)(vectors, agent_id, *args)
        if armed and armed.pop():
            answers.append(store._semantic_search_answer("a", "green tea", 3))
        return result

    setattr(vectors, step, replaced)
    store.add_memory("a", "The deploy runs on Fridays")
    [(results, by_keyword)] = answers
    assert by_keyword is False and results[0]["content"] == "Alice likes green tea in the morning"
    assert len(LocalEmbedbank._load_vectors(vectors, "a")) == (3 if step == "_save_vectors" else 1)
