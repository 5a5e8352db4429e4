"""The object store: a durable, content-addressed, per-agent history."""

import hashlib
import os
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

from tarvoline_mcp.brisol.object_store import MemoryBlob, MemoryDAG


@pytest.fixture
def dag(tmp_path):
    return MemoryDAG(root_path=str(tmp_path / ".brisol"))


def stage(dag, *contents, **fields):
    for content in contents:
        dag.add(content=content, memory_type="note", importance=0.5, metadata={"entry_id": content}, **fields)


def object_bytes(dag, sha):
    with open(os.path.join(dag.root_path, "objects", sha[:2], sha[2:]), "rb") as f:
        return f.read()


def test_commit_chain_log_order_and_records(dag):
    dag.set_agent("a")
    stage(dag, "one")
    first = dag.commit("first", author="tester")
    stage(dag, "two")
    second = dag.commit(message="second")

    for sha in (first, second):
        assert len(sha) == 64 and sha == sha.lower()
        # Objects are named by the SHA-256 of their bytes.
        assert hashlib.sha256(object_bytes(dag, sha)).hexdigest() == sha

    log = dag.log(limit=10)
    assert [c["sha"] for c in log] == [second, first]
    assert log[0]["parent"] == first and log[1]["parent"] is None
    assert (log[0]["message"], log[0]["author"]) == ("second", "agent:a")
    assert (log[1]["message"], log[1]["author"]) == ("first", "tester")
    assert all(isinstance(c["timestamp"], str) for c in log)
    assert dag.log(limit=1) == log[:1]
    assert dag.log(limit=0) == [] and dag.log(limit=-3) == []
    assert dag.log(limit=10**30) == log and dag.log(limit=-10**30) == []
    assert dag.log(limit=2**70) == log and dag.log(limit=-2**70) == [] and dag.log(limit=1.9) == log[:1]


def test_history_survives_a_new_object(dag, tmp_path):
    dag.set_agent("a")
    stage(dag, "one")
    sha = dag.commit("first")
    again = MemoryDAG(str(tmp_path / ".brisol"))
    again.set_agent("a")
    assert [c["sha"] for c in again.log()] == [sha]
    assert again.export_state(sha)["entries"][0]["content"] == "one"


def test_index_is_truthy_only_while_entries_are_staged(dag):
    dag.set_agent("a")
    assert not dag.index
    assert dag.commit("nothing") is None
    stage(dag, "one")
    assert dag.index
    dag.reset()
    assert not dag.index and dag.commit("nothing") is None
    stage(dag, "one")
    dag.commit("done")
    assert not dag.index


def test_staging_and_history_are_per_agent(dag):
    dag.set_agent("a")
    stage(dag, "from-a")
    dag.set_agent("b")
    stage(dag, "from-b")
    b_sha = dag.commit("b's checkpoint")
    assert [e["content"] for e in dag.export_state(b_sha)["entries"]] == ["from-b"]

    dag.set_agent("a")
    assert dag.index  # a's entry still waits
    assert dag.export_state(b_sha) is None  # b's commit is not a's
    a_sha = dag.commit("a's")
    assert [c["sha"] for c in dag.log()] == [a_sha]
    dag.set_agent("b")
    assert [c["sha"] for c in dag.log()] == [b_sha]


@pytest.mark.parametrize("agents", [("a/b", "a_b"), ("x.y", "x_y"), ("..", "__")])
def test_agents_with_similar_names_keep_separate_histories(dag, agents):
    shas = []
    for agent in agents:
        dag.set_agent(agent)
        stage(dag, agent)
        shas.append(dag.commit(agent))
    for agent, sha in zip(agents, shas):
        dag.set_agent(agent)
        assert [c["sha"] for c in dag.log()] == [sha]
    # Every agent folder sits directly in "agents".
    assert len(os.listdir(os.path.join(dag.root_path, "agents"))) == 2


def test_entries_keep_tags_or_keywords_and_persons(dag):
    dag.set_agent("a")
    dag.add(content="c", memory_type="coding_context", importance=0.7, tags=["t"], metadata={"file_path": "a.py"})
    dag.add(content="m", memory_type="semantic", importance=1, keywords=["k"], persons=None,
            metadata={"entry_id": "m1", "extra": {"n": 1}})
    sha = dag.commit("both")
    coding, memory = dag.export_state(sha)["entries"]
    assert coding["tags"] == ["t"] and "keywords" not in coding
    assert memory["keywords"] == ["k"] and "persons" not in memory and "tags" not in memory
    assert memory["metadata"] == {"entry_id": "m1", "extra": {"n": 1}}
    assert memory["importance"] == 1.0


def test_prefix_lookups(dag):
    dag.set_agent("a")
    stage(dag, "one")
    sha = dag.commit("first")
    state = dag.export_state(sha[:8])
    assert state["sha"] == sha and state["message"] == "first"
    assert dag.export_state(sha[:20]) == state
    assert dag.export_state("0" * 64 if sha[0] != "0" else "1" * 64) is None


@pytest.mark.parametrize("bad", ["", "abc", "1234567", "../../x", "ABCDEF12", "abcdefg1", "a" * 65, "abcd/ef12"])
def test_bad_commit_ids_are_refused(dag, bad):
    dag.set_agent("a")
    for call in (dag.export_state, dag.checkout, lambda s: dag.diff(s, s)):
        with pytest.raises(ValueError):
            call(bad)


def test_a_prefix_shared_with_a_damaged_object_is_refused(dag):
    """A prefix that also names an object whose bytes do not match its name picks neither."""
    dag.set_agent("a")
    stage(dag, "one")
    sha = dag.commit("first")
    twin = sha[2:8] + ("0" if sha[8] != "0" else "1") + sha[9:]
    with open(os.path.join(dag.root_path, "objects", sha[:2], twin), "wb") as f:
        f.write(object_bytes(dag, sha))
    with pytest.raises(ValueError):
        dag.export_state(sha[:8])
    assert dag.export_state(sha)["sha"] == sha


def test_diff_reports_added_removed_and_changed_entries(dag):
    dag.set_agent("a")
    for path, text in (("a.py", "1"), ("b.py", "1"), ("c.py", "1")):
        dag.add(content=text, metadata={"file_path": path})
    first = dag.commit("first")
    for path, text in (("a.py", "1"), ("b.py", "2"), ("d.py", "1")):
        dag.add(content=text, metadata={"file_path": path})
    second = dag.commit("second")

    diff = dag.diff(first, second[:8])
    assert (diff["from"], diff["to"]) == (first, second)
    assert [e["name"] for e in diff["added"]] == ["d.py"]
    assert [e["name"] for e in diff["removed"]] == ["c.py"]
    assert [(c["name"], c["before"]["content"], c["after"]["content"]) for c in diff["changed"]] == [("b.py", "1", "2")]
    assert diff["unchanged"] == 1
    assert dag.diff(first, "f" * 64) is None


def test_checkout_moves_the_head(dag):
    dag.set_agent("a")
    stage(dag, "one")
    first = dag.commit("first")
    stage(dag, "two")
    dag.commit("second")
    state = dag.checkout(first[:8])
    assert state["sha"] == first and [e["content"] for e in state["entries"]] == ["one"]
    assert [c["sha"] for c in dag.log()] == [first]
    stage(dag, "three")
    third = dag.commit("third")
    assert dag.log()[0]["parent"] == first and dag.log()[0]["sha"] == third


def test_a_commit_whose_head_update_was_lost_leaves_the_old_head(dag):
    """Objects are written before the head: a crash in between leaves the previous head valid."""
    dag.set_agent("a")
    stage(dag, "one")
    first = dag.commit("first")
    head = os.path.join(dag.root_path, "agents", os.listdir(os.path.join(dag.root_path, "agents"))[0], "HEAD")
    stage(dag, "two")
    dag.commit("second")
    with open(head, "w") as f:  # the head as it was before the second commit moved it
        f.write(first)
    assert [c["sha"] for c in dag.log()] == [first]
    assert dag.export_state(first)["entries"][0]["content"] == "one"


def test_a_corrupt_object_is_an_error_not_a_wrong_answer(dag):
    dag.set_agent("a")
    stage(dag, "one")
    sha = dag.commit("first")
    path = os.path.join(dag.root_path, "objects", sha[:2], sha[2:])
    with open(path, "ab") as f:
        f.write(b" ")
    with pytest.raises(ValueError):
        dag.export_state(sha)


@pytest.mark.parametrize("call, message", [
    (lambda d: d.set_agent(1), "agent_id"),
    (lambda d: d.add(content=None), "content"),
    (lambda d: d.add(content="x", tags="t"), "tags"),
    (lambda d: d.add(content="x", metadata=[]), "metadata"),
    (lambda d: d.commit(1), "message"),
    (lambda d: d.export_state(None), "sha"),
])
def test_argument_types(dag, call, message):
    with pytest.raises(TypeError, match=f"Argument '{message}' has incorrect type"):
        call(dag)


def test_memory_blob_names_an_entry_as_the_store_does(dag):
    blob = MemoryBlob("text", memory_type="note", tags=["t"], metadata={"entry_id": "x"})
    assert blob.to_dict() == {"content": "text", "memory_type": "note", "importance": 0.5, "tags": ["t"],
                              "metadata": {"entry_id": "x"}}
    dag.add(content="text", memory_type="note", tags=["t"], metadata={"entry_id": "x"})
    assert dag.index == {"x": blob.sha}


def test_an_open_store_is_true(dag):
    assert dag


def test_commits_from_several_objects_and_threads_keep_one_chain(tmp_path):
    """Each commit reads the head and moves it under the root's lock: none is lost."""
    root = str(tmp_path / ".brisol")
    dags = [MemoryDAG(root), MemoryDAG(root)]

    def work(dag, n):
        for i in range(5):
            with lock[dag]:
                dag.set_agent("a")
                dag.add(content=f"{n}-{i}", metadata={"entry_id": f"{n}-{i}"})
                assert dag.commit(f"{n}-{i}")

    lock = {dag: threading.Lock() for dag in dags}  # set_agent/add/commit of one object go together
    threads = [threading.Thread(target=work, args=(dags[n % 2], n)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    dags[0].set_agent("a")
    log = dags[0].log(limit=100)
    assert len(log) == 20
    assert all(newer["parent"] == older["sha"] for newer, older in zip(log, log[1:]))


def in_new_thread(call):
    with ThreadPoolExecutor(1) as pool:
        return pool.submit(call).result()


def test_threads_sharing_one_store_keep_each_agent_in_its_own_chain(dag):
    """Each thread selects, stages and commits for its own agent with no lock of its own."""
    agents = [f"agent-{n}" for n in range(4)]
    start = threading.Barrier(len(agents))

    def work(agent):
        start.wait()
        for i in range(15):
            dag.set_agent(agent)
            for j in range(3):
                dag.add(content=f"{agent} {i} {j}", metadata={"entry_id": f"{agent}-{i}-{j}", "agent": agent})
            assert dag.commit(f"{agent} {i}")

    with ThreadPoolExecutor(len(agents)) as pool:
        for done in [pool.submit(work, agent) for agent in agents]:
            done.result()
    for agent in agents:
        dag.set_agent(agent)
        log = dag.log(limit=100)
        assert [record["message"] for record in log] == [f"{agent} {i}" for i in reversed(range(15))]
        for record in log:
            entries = dag.export_state(record["sha"])["entries"]
            assert len(entries) == 3 and {entry["metadata"]["agent"] for entry in entries} == {agent}


def test_a_thread_reads_its_own_selection_else_the_latest(dag):
    dag.set_agent("main")
    assert in_new_thread(lambda: dag.agent_id) == "main"
    assert in_new_thread(lambda: (dag.set_agent("worker"), dag.agent_id)[1]) == "worker"
    assert dag.agent_id == "main"                                # this thread's own selection stands
    assert in_new_thread(lambda: dag.agent_id) == "worker"     # a thread that selected none: the latest
    # A new thread, even one given an ended thread's id, does not take up that thread's selection.
    dag.set_agent("main")
    assert in_new_thread(lambda: dag.agent_id) == "main"


def test_a_new_store_takes_up_no_selection_of_an_ended_one(tmp_path):
    for n in range(20):  # a new object often lands at an ended one's address
        dag = MemoryDAG(str(tmp_path / ".brisol"))
        assert dag.agent_id == "default"
        dag.set_agent(f"agent-{n}")
        del dag
