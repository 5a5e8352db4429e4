"""A store's step on its object store gives the calling thread its own selection back.

The memory store and the coding view select an agent on the object store before each use
of it. The thread that called them keeps its own selection (or its lack of one, where it
reads the latest), whatever kind of object store is in place; and an object store's
method may hand work to another thread that uses the store again.
"""

import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from seam_inventory import caller_class, methods
from sourcevault_support import AGENT, store  # noqa: F401

from tarvoline_mcp.brisol.object_store import MemoryDAG
from tarvoline_mcp.brisol.recallbank import LocalRecallbank
from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas


class ReplacedCommit(MemoryDAG):
    """Our store with a replaced step: the stores call it through Python."""

    def commit(self, message="", author=None):
        return super().commit(message, author)


class ReplacedSelection(MemoryDAG):
    """Our store with its own set_agent: restored through it."""

    def set_agent(self, agent_id):
        super().set_agent(agent_id)


class StandIn:
    """A caller's object store whose selection is the object's state, reported as agent_id."""

    def __init__(self, root_path=None):
        self.selected, self.staged, self.commits = "default", {}, {}

    @property
    def agent_id(self):
        return self.selected

    def set_agent(self, agent_id):
        self.selected = agent_id

    def add(self, **entry):
        self.staged.setdefault(self.selected, []).append(entry)

    @property
    def index(self):
        return {str(n): "x" for n, _ in enumerate(self.staged.get(self.selected, []))}

    def reset(self):
        self.staged.pop(self.selected, None)

    def commit(self, message="", author=None):
        if not self.staged.pop(self.selected, None):
            return None
        sha = f"{len(self.commits):08x}"
        self.commits.setdefault(self.selected, []).insert(0, {"sha": sha, "message": message})
        return sha

    def log(self, limit=10):
        return self.commits.get(self.selected, [])[:limit]

    def checkout(self, sha):
        return None

    export_state = checkout

    def diff(self, sha_a, sha_b):
        return None


DAGS = [MemoryDAG, ReplacedCommit, ReplacedSelection, StandIn]

# Every memory store operation that selects an agent on its object store.
BANK_STEPS = {
    "add_memory": lambda bank: bank.add_memory("other", "fact"),
    "create_checkpoint": lambda bank: bank.create_checkpoint("other", "n"),
    "commit_state": lambda bank: bank.commit_state("other", "m"),
    "get_history": lambda bank: bank.get_history("other"),
    "rollback": lambda bank: bank.rollback("other", "0" * 8),
    "get_agent_stats": lambda bank: bank.get_agent_stats("other"),
}

# Every coding view operation that selects an agent on its object store.
ATLAS_STEPS = {
    "commit_snapshot": lambda atlas: atlas.commit_snapshot("other", "m"),
    "get_history": lambda atlas: atlas.get_history("other"),
    "get_snapshot": lambda atlas: atlas.get_snapshot("other", "0" * 8),
    "get_diff": lambda atlas: atlas.get_diff("other", "0" * 8, "1" * 8),
    "get_stats": lambda atlas: atlas.get_stats("other"),
    "list_snapshots": lambda atlas: atlas.list_dir("other", "snapshots"),
    "read_snapshot": lambda atlas: atlas.read_file("other", "snapshots/00000000.json"),
}


@pytest.fixture
def memory_bank(tmp_path):
    return LocalRecallbank(str(tmp_path / "data"), enable_vectors=False)


def in_new_thread(call):
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(call).result()


def with_dag(owner, dag_class, root):
    dag = dag_class(str(root / ".brisol"))
    if isinstance(owner, Sourceatlas):
        owner._dag = dag
    else:
        owner.dag = dag
    return dag


def lands_in_own_chain(dag, agent):
    """The thread's next add and commit go to `agent`'s chain, not "other"'s."""
    dag.add(content="mine", metadata={"entry_id": "own"})
    sha = dag.commit("own")
    dag.set_agent(agent)
    mine = [c["sha"] for c in dag.log(limit=100)]
    dag.set_agent("other")
    theirs = [c["sha"] for c in dag.log(limit=100)]
    return sha in mine and sha not in theirs


def owners(memory_bank, store):  # noqa: F811
    return [(memory_bank, BANK_STEPS, memory_bank.root_path),
            (Sourceatlas(store), ATLAS_STEPS, store.root_path)]


@pytest.mark.parametrize("dag_class", DAGS, ids=lambda c: c.__name__)
@pytest.mark.parametrize("own_selection", [True, False], ids=["own selection", "none of its own"])
def test_a_step_gives_the_thread_its_selection_back(memory_bank, store, dag_class, own_selection):  # noqa: F811
    """A thread that selected "mine" keeps it; one that selected none still reads the latest."""
    for owner, steps, root in owners(memory_bank, store):
        for name, step in steps.items():
            dag = with_dag(owner, dag_class, root)
            dag.set_agent("mine")
            if own_selection:
                step(owner)
                assert dag.agent_id == "mine" and lands_in_own_chain(dag, "mine"), name
            else:
                assert in_new_thread(lambda: (step(owner), dag.agent_id)[1]) == "mine", name
                assert in_new_thread(lambda: dag.agent_id) == "mine", name


@pytest.mark.parametrize("dag_class", [c for c in DAGS if issubclass(c, MemoryDAG)], ids=lambda c: c.__name__)
def test_a_step_leaves_the_agent_of_threads_without_a_selection_where_it_was(memory_bank, store, dag_class):  # noqa: F811
    """In order: one thread selects "mine", another selects "last", the first runs a step.
    A thread that selected none then still uses "last", and commits into its chain."""
    for owner, steps, root in owners(memory_bank, store):
        for name, step in steps.items():
            dag = with_dag(owner, dag_class, root)
            selected, go = threading.Event(), threading.Event()

            def stepping():
                dag.set_agent("mine")
                selected.set()
                go.wait()
                step(owner)

            mine = threading.Thread(target=stepping)
            mine.start()
            selected.wait()
            in_new_thread(lambda: dag.set_agent("last"))
            go.set()
            mine.join()
            assert in_new_thread(lambda: (dag.agent_id, lands_in_own_chain(dag, "last"))) == ("last", True), name


@pytest.mark.parametrize("dag_class", [c for c in DAGS if issubclass(c, MemoryDAG)], ids=lambda c: c.__name__)
def test_other_threads_see_a_step_as_they_see_one_of_ours(memory_bank, store, dag_class):  # noqa: F811
    """Before each call a step makes on the object store, another thread selects "plain".
    A thread that selected none reads "plain" after that call and after the step, whether
    the step selects natively or through the object's own set_agent (its select and its
    give-back are such calls)."""
    stepping = threading.local()
    seen = []

    def around(name, inner, args, kwargs):
        if not getattr(stepping, "on", False):
            return inner(*args, **kwargs)
        in_new_thread(lambda: dag.set_agent("plain"))
        result = inner(*args, **kwargs)
        seen.append((name, in_new_thread(lambda: dag.agent_id)))
        return result

    own_selection = dag_class.set_agent is not MemoryDAG.set_agent
    names = [n for n in methods(MemoryDAG, public=True) if own_selection or n != "set_agent"]
    checks = 0
    for owner, steps, root in owners(memory_bank, store):
        for name, step in steps.items():
            dag = with_dag(owner, caller_class(dag_class, around, names), root)
            dag.set_agent("mine")
            seen.clear()
            stepping.on = True
            try:
                step(owner)
            finally:
                stepping.on = False
            assert all(agent == "plain" for _, agent in seen), (name, seen)
            latest = "plain" if seen else "mine"
            assert in_new_thread(lambda: dag.agent_id) == latest and dag.agent_id == "mine", name
            checks += len(seen)
    assert checks > 0


def test_a_stand_in_that_reports_no_agent_is_left_as_the_step_selected(memory_bank):
    class Silent(StandIn):
        agent_id = None  # keeps its selection without reporting it

    dag = memory_bank.dag = Silent()
    dag.set_agent("mine")
    memory_bank.add_memory("other", "fact")
    assert dag.selected == "other"  # nothing to put it back to


def test_the_memory_stores_own_history_keeps_the_threads_selection(memory_bank):
    """The store's own object store, called natively, with its staging per agent."""
    dag = memory_bank.dag
    dag.set_agent("mine")
    memory_bank.add_memory("other", "fact")
    assert dag.agent_id == "mine" and dag.index == {}
    assert memory_bank.commit_state("other", "m") is not None


class HandsOff(MemoryDAG):
    """Runs its staging on another thread, which uses the memory store again meanwhile."""

    bank = None

    def add(self, **entry):
        done = {}

        def work():
            MemoryDAG.add(self, **entry)
            done["history"] = self.bank.get_history("other")

        worker = threading.Thread(target=work, daemon=True)
        worker.start()
        worker.join(60)  # a guard: a step that held the store across this call never lets it finish
        assert "history" in done, "the worker could not use the store while the step ran"


class StandInHandsOff(StandIn):
    """A stand-in whose staging waits for a thread that works on another stand-in's store."""

    other_bank = None

    def add(self, **entry):
        super().add(**entry)
        done = {}
        worker = threading.Thread(target=lambda: done.update(id=self.other_bank.add_memory("b", "x")), daemon=True)
        worker.start()
        worker.join(60)
        assert "id" in done, "one stand-in's step held up another's"


def test_an_object_store_may_hand_work_to_a_thread_that_calls_back(memory_bank):
    dag = memory_bank.dag = HandsOff(str(memory_bank.root_path / ".brisol"))
    dag.bank = memory_bank
    dag.set_agent("mine")
    memory_bank.add_memory("other", "fact")
    assert memory_bank.commit_state("other", "m") is not None
    assert dag.agent_id == "mine" and dag.log() == []


def test_a_stand_ins_step_does_not_hold_up_another_stand_ins(tmp_path):
    first = LocalRecallbank(str(tmp_path / "one"), enable_vectors=False)
    second = LocalRecallbank(str(tmp_path / "two"), enable_vectors=False)
    first.dag, second.dag = StandInHandsOff(), StandIn()
    first.dag.other_bank = second
    first.add_memory("a", "fact")
    assert first.dag.staged == {"a": [first.dag.staged["a"][0]]} and list(second.dag.staged) == ["b"]
