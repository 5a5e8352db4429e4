"""The memory folder view: vocabulary, permission table, listings and statistics."""

import dataclasses
import enum
import json
import re

import pytest

from folderatlas_support import (AGENT, StandInStore, bank, checkpoint, document, kind, log, memory,  # noqa: F401
                                 put, store)

from tarvoline_mcp.brisol.folderatlas import (FOLDER_PERMISSIONS, AccessLevel, FileNode, FolderPermissions,
                                              FolderType, LocalFolderatlas)

M1, M2, M3, M4, M5 = (f"{c}0000000-0000-4000-8000-00000000000{i}" for i, c in enumerate("12345"))
M1 = "1a2b3c4d-0000-4000-8000-000000000001"
D1, D2 = "d1000000-0000-4000-8000-000000000001", "d2000000-0000-4000-8000-000000000002"
C1, C2, C3 = (f"c{i}000000-0000-4000-8000-000000000000" for i in (1, 2, 3))
L1, L2, L3, L4 = (f"e{i}000000-0000-4000-8000-000000000000" for i in (1, 2, 3, 4))


@pytest.fixture
def atlas(store):
    return LocalFolderatlas(store)


@pytest.fixture
def known(bank):
    """One record in every fixed folder, and some the fixed folders must not count."""
    put(bank, "memories", [memory(M1), memory(M2, "semantic", "2024-05-02T00:00:00"),
                           memory(M3, "procedural"), memory(M4, "working"), memory(M5, "custom")])
    put(bank, "documents", [document(D1, filename="notes.md"),
                            {k: v for k, v in document(D2, "references").items() if k != "filename"}])
    put(bank, "checkpoints", [checkpoint(C1), checkpoint(C2, "session"), checkpoint(C3, "snapshots")])
    put(bank, "logs", [log(L1, created_at="2024-05-01T12:00:01"), log(L2, "access", created_at="2024-05-01T12:00:03"),
                       log(L3, "activity", created_at="2024-05-01T12:00:02"), log(L4, "error")])


def names(listing):
    return [entry["name"] for entry in listing]


# --- vocabulary ---

def test_enumerations_are_real_enums_valued_by_their_words():
    assert issubclass(FolderType, enum.Enum) and issubclass(AccessLevel, enum.Enum)
    assert [(m.name, m.value) for m in FolderType][:2] == [("EPISODIC", "context/episodic"),
                                                          ("SEMANTIC", "context/semantic")]
    assert [m.value for m in FolderType][4:] == ["documents/knowledge", "documents/references",
                                                 "checkpoints/snapshots", "checkpoints/sessions", "logs/activity",
                                                 "logs/errors"]
    assert [m.value for m in AccessLevel] == ["read", "write", "append", "delete", "full", "none"]
    assert FolderType("context/episodic") is FolderType.EPISODIC and FolderType.EPISODIC != "context/episodic"


PERMISSION_TABLE = {
    # user_read, user_write, user_delete, agent_read, agent_write, agent_delete
    "EPISODIC": (1, 0, 0, 1, 1, 0), "SEMANTIC": (1, 1, 0, 1, 1, 0), "PROCEDURAL": (1, 1, 0, 1, 1, 0),
    "WORKING": (1, 0, 0, 1, 1, 0), "KNOWLEDGE": (1, 1, 1, 1, 0, 0), "REFERENCES": (1, 1, 1, 1, 0, 0),
    "SNAPSHOTS": (1, 0, 0, 1, 1, 0), "SESSIONS": (1, 0, 0, 1, 1, 0), "ACTIVITY": (1, 0, 0, 1, 1, 0),
    "ERRORS": (1, 0, 0, 1, 1, 0),
}
FLAGS = ["user_read", "user_write", "user_delete", "agent_read", "agent_write", "agent_delete"]


def test_permission_table_and_record():
    assert dataclasses.is_dataclass(FolderPermissions) and [f.name for f in dataclasses.fields(FolderPermissions)] \
        == FLAGS
    assert FolderPermissions() == FolderPermissions(True, False, False, True, True, False)
    assert list(FOLDER_PERMISSIONS) == list(FolderType)
    table = {t.name: tuple(int(getattr(p, f)) for f in FLAGS) for t, p in FOLDER_PERMISSIONS.items()}
    assert table == PERMISSION_TABLE


@pytest.mark.parametrize("folder, actor, action, expected", [
    (FolderType.KNOWLEDGE, "user", "delete", True), (FolderType.EPISODIC, "user", "delete", False),
    (FolderType.SEMANTIC, "user", "write", True), (FolderType.WORKING, "user", "write", False),
    (FolderType.REFERENCES, "agent", "write", False), (FolderType.ERRORS, "agent", "write", True),
    (FolderType.EPISODIC, "User", "read", False), (FolderType.EPISODIC, "user", "READ", False),
    (FolderType.EPISODIC, "agent", "append", False), (FolderType.EPISODIC, "agent", "full", False),
    ("context/episodic", "user", "read", False), ("EPISODIC", "user", "read", False),
    ([], "user", "read", False), (None, "agent", "write", False),
])
def test_check_permission(folder, actor, action, expected):
    assert LocalFolderatlas(None).check_permission(folder, actor, action) is expected


@pytest.mark.parametrize("actor, action, expected", [("agent", "delete", False), ("user", "read", True)])
def test_check_permission_is_the_same_for_every_folder(actor, action, expected):
    view = LocalFolderatlas(None)
    assert {view.check_permission(t, actor, action) for t in FolderType} == {expected}


def test_check_permission_reads_the_table_as_it_stands(monkeypatch):
    monkeypatch.setitem(FOLDER_PERMISSIONS, FolderType.EPISODIC, FolderPermissions(agent_delete=True))
    assert LocalFolderatlas(None).check_permission(FolderType.EPISODIC, "agent", "delete") is True


def test_file_node_record():
    node = FileNode(name="a", path="/context/episodic/a/", type="file")
    assert node.to_dict() == {"name": "a", "path": "context/episodic/a", "type": "file", "size": 0,
                              "last_modified": node.last_modified, "content_type": "file", "id": None}
    assert list(node.to_dict()) == ["name", "path", "type", "size", "last_modified", "content_type", "id"]
    assert FileNode("r", "/", "directory").to_dict()["path"] == ""
    first, second = FileNode("a", "p", "file"), FileNode("b", "p", "file")
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT[\d:.]+", first.last_modified) and second.last_modified >= \
        first.last_modified
    with pytest.raises(AttributeError):
        FileNode("a", 5, "file").to_dict()


@pytest.mark.parametrize("args, expected", [
    (("n", 1, "/p/"), {"type": "directory", "path": "p", "size": 0, "content_type": "file", "id": None}),
    (("n", [], "p", 7.9, "2024-01-01", "json", "i"),
     {"type": "file", "size": 7, "last_modified": "2024-01-01", "content_type": "json", "id": "i"}),
    (("n", 0, "p", True), {"size": 1}), (("n", 0, "p", 2**70), {"size": 2**70}),
    (("n", 0, "p", -1e20), {"size": -10**20}),
])
def test_create_node(args, expected):
    node = LocalFolderatlas(None)._create_node(*args)
    assert {k: node[k] for k in expected} == expected and node["last_modified"]


@pytest.mark.parametrize("args, name", [
    ((1, True, "p"), "name"), (("n", True, None), "path"), (("n", True, "p", "3"), "size"),
    (("n", True, "p", 0, 5), "date"), (("n", True, "p", 0, None, None), "content_type"),
    (("n", True, "p", 0, None, "file", 3), "id"),
])
def test_create_node_argument_types(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        LocalFolderatlas(None)._create_node(*args)


# --- the folder tree ---

def directory_names(path, atlas):
    listing = atlas.list_dir(AGENT, path)
    assert {e["type"] for e in listing} <= {"directory"}
    return [(e["name"], e["path"]) for e in listing]


TOP = [(n, n) for n in ["context", "documents", "checkpoints", "logs", "agents"]]


@pytest.mark.parametrize("path, expected", [
    ("", TOP), ("/", TOP), ("///", TOP),
    ("CONTEXT", [(n, "context/" + n) for n in ["episodic", "semantic", "procedural", "working"]]),
    ("context/", [(n, "context/" + n) for n in ["episodic", "semantic", "procedural", "working"]]),
    ("documents", [("knowledge", "documents/knowledge"), ("references", "documents/references")]),
    ("checkpoints", [("snapshots", "checkpoints/snapshots"), ("sessions", "checkpoints/sessions")]),
    ("/Logs/", [("activity", "logs/activity"), ("errors", "logs/errors")]),
    ("memories", []), ("agents2", []), ("agents2/x", []),
])
def test_fixed_folders(atlas, path, expected):
    assert directory_names(path, atlas) == expected


def test_agents(atlas, bank):
    assert atlas.list_dir(AGENT, "agents") == []
    bank._ensure_agent("b")
    bank._ensure_agent("a")
    assert sorted(directory_names("agents", atlas)) == [("a", "agents/a"), ("b", "agents/b")]
    listing = atlas.list_dir(AGENT, "agents/nobody/more")
    assert [(e["name"], e["path"], e["type"], e["content_type"], e["size"], e["id"]) for e in listing] == [
        ("context", "agents/nobody/context", "directory", "file", 0, None),
        ("stats", "agents/nobody/stats.json", "file", "json", 0, None)]


def test_agents_that_are_not_text_fail_the_listing(memory_store):
    memory_store.list_agents = lambda: ["a", 5]
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        LocalFolderatlas(StandInStore(memory_store)).list_dir(AGENT, "agents")


# --- listings of records ---

@pytest.mark.parametrize("path, expected", [
    ("context/episodic", ["2024-05-01T10-20-30_1a2b3c4d.json"]),
    ("context/episodic/a/b", ["2024-05-01T10-20-30_1a2b3c4d.json"]),
    ("context/custom", ["2024-05-01T10-20-30_50000000.json"]),
    ("context/Episodic", []),
    ("documents/knowledge", ["notes.md"]),
    ("documents/references", ["Doc_d2000000.md"]),
    # Checkpoints and logs by the type words the store writes, and by the folder's own word.
    ("checkpoints/snapshots", ["Checkpoint_2024-05-01T11-00-00_c1000000.json",
                               "Checkpoint_2024-05-01T11-00-00_c3000000.json"]),
    ("checkpoints/sessions", ["Checkpoint_2024-05-01T11-00-00_c2000000.json"]),
    ("checkpoints/session", ["Checkpoint_2024-05-01T11-00-00_c2000000.json"]),
    ("logs/activity", ["Log_2024-05-01T12-00-03_e2000000.txt", "Log_2024-05-01T12-00-02_e3000000.txt",
                       "Log_2024-05-01T12-00-01_e1000000.txt"]),
    ("logs/errors", ["Log_2024-05-01T12-00-00_e4000000.txt"]),
    ("logs/mutation", ["Log_2024-05-01T12-00-01_e1000000.txt"]),
])
def test_folder_listing(atlas, known, path, expected):
    assert names(atlas.list_dir(AGENT, path)) == expected


def test_file_entries(atlas, known):
    [entry] = atlas.list_dir(AGENT, "context/episodic")
    assert entry == {"name": "2024-05-01T10-20-30_1a2b3c4d.json",
                     "path": "context/episodic/2024-05-01T10-20-30_1a2b3c4d.json", "type": "file", "size": 38,
                     "last_modified": "2024-05-01T10:20:30.123456", "content_type": "json", "id": M1}
    [doc] = atlas.list_dir(AGENT, "documents/knowledge")
    assert (doc["size"], doc["content_type"], doc["id"], doc["path"]) == (9, "markdown", D1,
                                                                           "documents/knowledge/notes.md")
    [cp] = atlas.list_dir(AGENT, "checkpoints/sessions")
    [lg] = atlas.list_dir(AGENT, "logs/errors")
    assert (cp["size"], cp["content_type"], lg["size"], lg["content_type"]) == (2, "json", 2, "text")


def test_the_second_part_goes_to_the_store_as_written(atlas, known):
    assert len(atlas.list_dir(AGENT, "context//episodic")) == 5  # the empty type: every memory


def test_store_calls_of_a_listing(memory_store):
    stand_in = StandInStore(memory_store)
    atlas = LocalFolderatlas(stand_in)
    atlas.list_dir(AGENT, "Context/Episodic")
    atlas.list_dir(AGENT, "checkpoints/sessions")
    assert stand_in.calls == [("list_memories", (AGENT, "Episodic"), {"limit": 100}),
                              ("list_checkpoints", (AGENT, "session"), {"limit": 50}),
                              ("list_checkpoints", (AGENT, "sessions"), {"limit": 50})]


@pytest.mark.parametrize("records, expected", [
    ([memory("x", created_at=None)], ("None_x.json", None)),
    ([{k: v for k, v in memory("x").items() if k != "created_at"}], ("unknown_x.json", None)),
    ([memory("x", content="", lossless_restatement="twelve chars")], ("2024-05-01T10-20-30_x.json", 12)),
    ([memory("x", created_at=5)], None),
    ([{k: v for k, v in memory("x").items() if k != "id"}], ("2024-05-01T10-20-30_unknown.json", 3)),
])
def test_memory_entries(atlas, bank, records, expected):
    put(bank, "memories", records)
    listing = atlas.list_dir(AGENT, "context/episodic")
    if expected is None:
        assert listing == []
        return
    name, size = expected
    [entry] = listing
    assert entry["name"] == name and (size is None or entry["size"] == size)
    assert entry["last_modified"] == records[0].get("created_at") or records[0].get("created_at") is None


@pytest.mark.parametrize("fields, listed", [
    ({"filename": None}, False), ({"created_at": 5}, False), ({"content_type": None}, False),
    ({"size_bytes": None}, False), ({"size_bytes": 3.7}, True), ({"filename": 7}, False),
])
def test_document_entries_left_out(atlas, bank, fields, listed):
    put(bank, "documents", [document("x", **fields)])
    assert names(atlas.list_dir(AGENT, "documents/knowledge")) == (["x.md"] if listed else [])


def test_builders_skip_records_they_cannot_show(atlas):
    built = atlas._memories_to_nodes([memory("a"), "not a record", 5, memory("b", created_at=[1])], "context/x")
    assert names(built) == ["2024-05-01T10-20-30_a.json"]
    assert atlas._logs_to_nodes([log("z", details={"k": 1})], "/logs/a/")[0]["size"] == len("{'k': 1}")
    assert atlas._checkpoints_to_nodes([], "c") == [] and atlas._documents_to_nodes([{}], "d")[0]["name"] == \
        "Doc_unknown.md"
    with pytest.raises(TypeError, match="Argument 'memories' has incorrect type"):
        atlas._memories_to_nodes((), "x")


def test_listings_are_capped(atlas, bank):
    put(bank, "memories", [memory(f"m{i:03}", created_at=f"2024-01-01T00:00:{i % 60:02}") for i in range(150)])
    put(bank, "checkpoints", [checkpoint(f"c{i:03}", t) for i in range(40) for t in ("snapshot", "snapshots")])
    assert len(atlas.list_dir(AGENT, "context/episodic")) == 100
    assert len(atlas.list_dir(AGENT, "checkpoints/snapshots")) == 50


def test_merged_folders_are_newest_first_and_stable(atlas, bank):
    put(bank, "logs", [log("a", "access", "t1"), log("b", "mutation", "t2"), log("c", "mutation", "t1"),
                       log("d", "access", "t2"), {k: v for k, v in log("e").items() if k != "created_at"}])
    assert [e["id"] for e in atlas.list_dir(AGENT, "logs/activity")] == ["b", "d", "c", "a", "e"]


def test_errors_of_the_store_reach_the_caller(atlas, bank):
    bank._save_agent_data(AGENT, "memories", [memory("a", created_at=1), memory("b")])
    with pytest.raises(TypeError, match="not supported between instances"):
        atlas.list_dir(AGENT, "context/episodic")
    with pytest.raises(ValueError):
        atlas.list_dir("", "context/episodic")


@pytest.mark.parametrize("call", [lambda a: a.list_dir(AGENT, "context/episodic"), lambda a: a.get_stats(AGENT),
                                  lambda a: a.read_file(AGENT, "context/episodic/x_1.json")])
def test_an_unreadable_list_fails_the_call_and_stays(atlas, bank, root, call):
    bank._ensure_agent(AGENT)
    memories = root / "agents" / AGENT / "memories.json"
    memories.write_text("{bad")
    with pytest.raises(json.JSONDecodeError):
        call(atlas)
    assert memories.read_text() == "{bad"


# --- statistics ---

def test_statistics_of_a_known_set(atlas, known):
    assert atlas.get_stats(AGENT) == {
        "agent_id": AGENT,
        "context": {"episodic": 1, "semantic": 1, "procedural": 1, "working": 1},
        "documents": {"knowledge": 1, "references": 1},
        "checkpoints": {"snapshots": 2, "sessions": 1},
        "logs": {"activity": 3, "errors": 1},
        "total_memories": 4,
        "total_documents": 2,
    }


def test_statistics_of_an_agent_without_data(atlas):
    stats = atlas.get_stats("new")
    assert [stats[k] for k in ("total_memories", "total_documents")] == [0, 0]
    assert {n for group in ("context", "documents", "checkpoints", "logs") for n in stats[group].values()} == {0}


def test_statistics_of_what_the_store_itself_writes(atlas, store, bank):
    bank.add_memory(AGENT, "x", memory_type="semantic")
    bank.create_checkpoint(AGENT, "s", checkpoint_type="session")
    bank._log_activity(AGENT, "access", "session_start", "session", "s1", "system", "system")
    stats = atlas.get_stats(AGENT)
    assert stats["checkpoints"] == {"snapshots": 0, "sessions": 1} and stats["logs"]["activity"] == 3


def test_counts_of_a_caller_store_are_summed_as_given(memory_store):
    memory_store.count_logs = lambda agent_id, log_type=None: 0.5
    stand_in = StandInStore(memory_store)
    stats = LocalFolderatlas(stand_in).get_stats(AGENT)
    assert stats["logs"] == {"activity": 1.5, "errors": 1.0}


# --- the store object ---

def test_our_own_store_is_read_natively(memory_store, monkeypatch):
    """Its class's Python methods are not consulted (a subclass's are, as the other tests show)."""
    def fail(*args, **kwargs):
        raise AssertionError("called through Python")

    for name in ("list_memories", "count_memories", "count_documents", "count_checkpoints", "count_logs"):
        monkeypatch.setattr(type(memory_store), name, fail)
    atlas = LocalFolderatlas(memory_store)
    assert atlas.list_dir(AGENT, "context/working") == [] and atlas.get_stats(AGENT)["total_memories"] == 0


def test_an_operation_set_on_our_own_store_is_the_one_called(memory_store):
    bank = memory_store
    atlas = LocalFolderatlas(bank)
    bank.list_memories = lambda agent_id, memory_type=None, limit=50, offset=0: [memory("mine")]
    bank.count_documents = lambda agent_id, folder=None: 7
    assert names(atlas.list_dir(AGENT, "context/working")) == ["2024-05-01T10-20-30_mine.json"]
    assert atlas.get_stats(AGENT)["documents"] == {"knowledge": 7, "references": 7}


def test_the_store_attribute(bank):
    atlas = LocalFolderatlas(bank)
    assert atlas.store is bank
    atlas.store = StandInStore(bank)
    assert atlas.list_dir(AGENT, "context/working") == [] and atlas.store.calls


@pytest.mark.parametrize("call, name", [
    (lambda a: a.list_dir(1), "agent_id"), (lambda a: a.list_dir(AGENT, None), "path"),
    (lambda a: a.read_file(AGENT, b"x"), "virtual_path"), (lambda a: a.write_file(AGENT, "a/b", 3), "content"),
    (lambda a: a.write_file(AGENT, "a/b", "x", []), "metadata"),
    (lambda a: a.write_file(AGENT, "a/b", "x", actor=None), "actor"),
    (lambda a: a.delete_file(AGENT, "a/b/c", actor=1), "actor"), (lambda a: a.get_stats(None), "agent_id"),
    (lambda a: a.check_permission(FolderType.EPISODIC, "user", None), "action"),
    (lambda a: a._documents_to_nodes([], 1), "base_path"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(LocalFolderatlas(None))
