"""The object store and the stores beside it as users meet them: several
processes writing to a root that does not exist yet, one object shared by
threads working for different agents, damaged objects, planted lock files and
links, and what killed writers leave behind."""

import json
import os
import threading

import pytest

from sourcedesk_support import project  # noqa: F401
from sourcevault_support import AGENT, chunk, sv
from test_store_sharing import VECTOR_WRITER, WRITER, dead_pid, run_workers
from tarvoline_mcp.brisol import recallbank
from tarvoline_mcp.brisol.object_store import MemoryDAG
from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk


def chain(dag, agent):
    dag.set_agent(agent)
    return dag.log(limit=1000)


# --- several processes, first writes on a new root -----------------------------------

DAG_COMMITS = """
    import sys
    from tarvoline_mcp.brisol.object_store import MemoryDAG
    root, worker = sys.argv[1], sys.argv[2]
    dag = MemoryDAG(root)
    dag.set_agent("a")
    for i in range(3):
        dag.add(f"w{worker} c{i}", metadata={"entry_id": f"w{worker}_{i}"})
        assert dag.commit(f"w{worker} c{i}")
"""

ATLAS_SNAPSHOTS = """
    import sys
    from tarvoline_mcp.brisol_coding import sourcevault as sv
    from tarvoline_mcp.brisol_coding.sourceatlas import Sourceatlas
    root, worker = sys.argv[1], sys.argv[2]
    store = sv.CodingContextStore(root)
    record = {"hash_id": "h", "content": "line:1 x", "type": "function", "name": "n",
              "start_line": 1, "end_line": 1, "language": "python", "token_count": 1}
    store.store_file_chunks("a", f"w{worker}.py", [record])
    atlas = Sourceatlas(store)
    for i in range(3):
        assert atlas.commit_snapshot("a", f"w{worker} s{i}")
"""

BANK_COMMITS = """
    import sys
    from tarvoline_mcp.brisol import recallbank
    root, worker = sys.argv[1], sys.argv[2]
    bank = recallbank.LocalRecallbank(root, enable_vectors=False)
    for i in range(3):
        bank.add_memory("a", f"w{worker} m{i}")
        assert bank.commit_state("a", f"w{worker} c{i}")
"""

MEMORIES = """
    import sys
    from tarvoline_mcp.brisol import recallbank
    root, worker = sys.argv[1], sys.argv[2]
    bank = recallbank.LocalRecallbank(root, enable_vectors=False)
    for i in range(10):
        bank.add_memory("a", f"w{worker} m{i}")
"""

MEMORY_VECTORS = """
    import sys
    from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
    root, worker = sys.argv[1], sys.argv[2]
    bank = LocalEmbedbank(root_path=root)
    for i in range(10):
        assert bank.add_vector("a", f"w{worker}_{i}", f"text {worker} {i}")
"""


def dag_history(root):
    return [c["message"] for c in chain(MemoryDAG(str(root)), "a")]


def atlas_history(root):
    return [c["message"] for c in Sourceatlas(sv.CodingContextStore(str(root))).get_history("a", 1000)]


def bank_history(root):
    return [c["message"] for c in recallbank.LocalRecallbank(str(root), enable_vectors=False).get_history("a", 1000)]


def vector_ids(root):
    return list(json.loads((root / "agents" / "a" / "vectors.json").read_text()))


def memories(root):
    return [m["content"] for m in recallbank.LocalRecallbank(str(root), enable_vectors=False).list_memories("a", limit=1000)]


def contexts(root):
    return [r["file_path"] for r in sv.CodingContextStore(str(root))._load_agent_data(AGENT, "file_contexts")]


@pytest.mark.parametrize(
    "script, read, expected",
    [
        (DAG_COMMITS, dag_history, [f"w{w} c{i}" for w in range(8) for i in range(3)]),
        (ATLAS_SNAPSHOTS, atlas_history, [f"w{w} s{i}" for w in range(8) for i in range(3)]),
        (BANK_COMMITS, bank_history, [f"w{w} c{i}" for w in range(8) for i in range(3)]),
        (MEMORIES, memories, [f"w{w} m{i}" for w in range(8) for i in range(10)]),
        (VECTOR_WRITER, vector_ids, [f"w{w}_{i}" for w in range(8) for i in range(30)]),
        (MEMORY_VECTORS, vector_ids, [f"w{w}_{i}" for w in range(8) for i in range(10)]),
        (WRITER, contexts, [f"p{w}/f{i}.py" for w in range(8) for i in range(10)]),
    ],
    ids=["object store", "coding view snapshots", "memory store history", "memories", "code vectors",
         "memory vectors", "coding contexts"],
)
def test_processes_writing_first_to_a_new_root_lose_nothing(tmp_path, script, read, expected):
    root = tmp_path / "new" / "root"
    # The coding contexts' writer takes a count as well.
    run_workers(script, *[(root, w, 10) for w in range(8)])
    assert sorted(read(root)) == sorted(expected)


# --- one object shared by threads for different agents --------------------------------


def run_threads(work, agents):
    errors = []

    def guarded(agent):
        try:
            work(agent)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(agent,)) for agent in agents]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_threads_sharing_one_memory_store_keep_their_agents_histories_apart(tmp_path):
    bank = recallbank.LocalRecallbank(str(tmp_path), enable_vectors=False)
    agents = ["a", "b", "c", "d"]
    returned = {agent: [] for agent in agents}

    def work(agent):
        for i in range(25):
            bank.add_memory(agent, f"{agent} memory {i}")
            returned[agent].append(bank.commit_state(agent, f"{agent} commit {i}"))

    run_threads(work, agents)
    for agent in agents:
        history = bank.get_history(agent, 1000)
        assert sorted(c["message"] for c in history) == sorted(f"{agent} commit {i}" for i in range(25))
        assert sorted(c["sha"] for c in history) == sorted(returned[agent])
        bank.dag.set_agent(agent)
        for sha in returned[agent]:
            contents = [e["content"] for e in bank.dag.export_state(sha)["entries"]]
            assert contents and all(text.startswith(f"{agent} memory") for text in contents)


def test_threads_sharing_one_coding_view_keep_their_agents_snapshots_apart(tmp_path):
    store = sv.CodingContextStore(str(tmp_path / "cache"))
    agents = ["a", "b", "c", "d"]
    for agent in agents:
        for i in range(3):
            store.store_file_chunks(agent, f"{agent}/f{i}.py", [chunk(f"{agent}{i}")])
    atlas = Sourceatlas(store)
    returned = {agent: [] for agent in agents}

    def work(agent):
        for i in range(15):
            returned[agent].append(atlas.commit_snapshot(agent, f"{agent} {i}"))

    run_threads(work, agents)
    for agent in agents:
        assert sorted(c["sha"] for c in atlas.get_history(agent, 1000)) == sorted(returned[agent])
        for sha in returned[agent]:
            files = [e["metadata"]["file_path"] for e in atlas.get_snapshot(agent, sha)["entries"]]
            assert sorted(files) == [f"{agent}/f{i}.py" for i in range(3)]


# --- damaged objects --------------------------------------------------------------------


def test_a_damaged_object_is_replaced_when_the_same_object_is_written_again(tmp_path):
    dag = MemoryDAG(str(tmp_path / ".brisol"))
    dag.add("x", metadata={"entry_id": "1"})
    first = dag.commit("one")
    tree = dag.export_state(first)  # readable while intact
    (tree_id,) = {json.loads(p.read_text()).get("tree") for p in [object_file(tmp_path, first)]}
    damaged = object_file(tmp_path, tree_id)
    damaged.write_text('{"type": "tree", "entries": []}')
    with pytest.raises(ValueError, match="Corrupt object"):
        dag.export_state(first)

    dag.add("x", metadata={"entry_id": "1"})  # the same tree again
    second = dag.commit("two")
    assert [e["content"] for e in dag.export_state(second)["entries"]] == ["x"]
    assert tree["entries"] == dag.export_state(first)["entries"]  # the old commit reads again too
    aside = [p.name for p in damaged.parent.iterdir() if p.name.startswith(damaged.name + ".corrupt-")]
    assert len(aside) == 1


def object_file(root, sha):
    return root / ".brisol" / "objects" / sha[:2] / sha[2:]


# --- planted lock files and links -------------------------------------------------------


def plant_folder(path, outside):
    path.mkdir()


def plant_dangling_link(path, outside):
    os.symlink(outside / "missing", path)


@pytest.mark.parametrize(
    "plant, message",
    [(plant_folder, "[Errno 21] The store's lock file is a folder"),
     (plant_dangling_link, "[Errno 40] The store's lock file is a symbolic link, which a store does not follow")],
    ids=["folder", "dangling link"],
)
def test_a_lock_file_that_cannot_lock_refuses_writes(tmp_path, plant, message):
    root = tmp_path / "data"
    root.mkdir()
    plant(root / ".store.lock", tmp_path)
    with pytest.raises(OSError) as e:
        recallbank.LocalRecallbank(str(root), enable_vectors=False).add_memory("a", "kept?")
    assert str(e.value).startswith(message) and str(root / ".store.lock") in str(e.value)
    assert not (root / "agents" / "a").exists()


@pytest.mark.parametrize("where", ["memory root", "coding root"])
def test_a_linked_history_folder_is_refused(tmp_path, where):
    root = tmp_path / "root"
    outside = tmp_path / "outside"
    outside.mkdir()
    root.mkdir()
    os.symlink(outside, root / ".brisol")
    if where == "memory root":
        bank = recallbank.LocalRecallbank(str(root), enable_vectors=False)
        bank.add_memory("a", "text")
        with pytest.raises(OSError, match="Symbolic link in a store is not followed"):
            bank.commit_state("a", "one")
    else:
        store = sv.CodingContextStore(str(root))
        store.store_file_chunks(AGENT, "a.py", [chunk()])
        # The view reports a failed snapshot as no snapshot.
        assert Sourceatlas(store).commit_snapshot(AGENT, "one") is None
    assert os.listdir(outside) == []


# --- what killed writers leave ----------------------------------------------------------


OPEN_AND_READ = """
    import sys
    from tarvoline_mcp.brisol import recallbank
    recallbank.LocalRecallbank(sys.argv[1], enable_vectors=False).get_history("a")
"""


@pytest.mark.parametrize("folder", [".brisol", ".brisol/objects/ba", "."])
def test_a_killed_writers_temporary_files_go_when_a_store_opens_its_root(tmp_path, folder):
    bank = recallbank.LocalRecallbank(str(tmp_path / "root"), enable_vectors=False)
    bank.add_memory("a", "text")
    bank.commit_state("a", "one")
    where = tmp_path / "root" / folder
    where.mkdir(parents=True, exist_ok=True)
    left = where / f".HEAD.{dead_pid()}.7.tmp"
    left.write_text("half")
    run_workers(OPEN_AND_READ, (tmp_path / "root",))
    assert not left.exists()
    assert bank.get_history("a")


def test_threads_sharing_one_facade_snapshot_their_own_agents(project):
    desk = Sourcedesk(str(project / ".cache"))
    agents = {"a": "models.py", "b": "service.py", "c": "views.py", "d": "README.md"}
    for agent, name in agents.items():
        assert "message" in desk.index_file(agent, name)
    returned = {agent: [] for agent in agents}

    def work(agent):
        for i in range(20):
            returned[agent].append(desk.create_snapshot(agent, f"{agent} {i}")["sha"])

    run_threads(work, agents)
    for agent, name in agents.items():
        assert sorted(c["sha"] for c in desk.folderatlas.get_history(agent, 1000)) == sorted(returned[agent])
        for sha in returned[agent]:
            entries = desk.folderatlas.get_snapshot(agent, sha)["entries"]
            assert [e["metadata"]["file_path"] for e in entries] == [name]
