"""The memory folder view's single files: reading, writing and deleting, with the permission table."""

import json
import logging
import re

import pytest

from folderatlas_support import (AGENT, StandInStore, bank, checkpoint, document, kind, log, memory,  # noqa: F401
                                 put, store)

from tarvoline_mcp.brisol.folderatlas import FOLDER_PERMISSIONS, FolderPermissions, FolderType, LocalFolderatlas

LOGGER = "tarvoline_mcp.brisol.folderatlas"
M1 = "1a2b3c4d-0000-4000-8000-000000000001"
M2 = "1a2b9999-0000-4000-8000-000000000002"  # shares its first four characters with M1
D1, D2 = "d1000000-0000-4000-8000-000000000001", "d2000000-0000-4000-8000-000000000002"
MEMORY_FILE = "2024-05-01T10-20-30_1a2b3c4d.json"


@pytest.fixture
def atlas(store):
    return LocalFolderatlas(store)


@pytest.fixture
def records(bank):
    put(bank, "memories", [memory(M1, metadata={"k": "v"}), memory(M2, "semantic")])
    put(bank, "documents", [document(D1, filename="notes.md", metadata={"m": 1}),
                            {k: v for k, v in document(D2, "references", content_type="text").items()
                             if k != "filename"}])
    put(bank, "checkpoints", [checkpoint("c1000000-x", "session", description="d")])
    put(bank, "logs", [log("e1000000-x", created_at="2024-05-01T12:00:00.5")])


def refusals(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == logging.WARNING]


def totals(bank):
    return [len(bank._load_agent_data(AGENT, t)) for t in ("memories", "documents", "checkpoints", "logs")]


# --- reading ---

def test_reading_a_listed_memory(atlas, bank, records):
    [entry] = atlas.list_dir(AGENT, "context/episodic")
    read = atlas.read_file(AGENT, entry["path"])
    stored = bank.get_memory_by_id(AGENT, M1)
    assert read == {"content": json.dumps(stored, indent=2, sort_keys=True), "metadata": {"k": "v"}, "type": "json"}


@pytest.mark.parametrize("path, expected", [
    ("documents/knowledge/notes.md", {"content": "text of " + D1, "metadata": {"m": 1}, "type": "markdown"}),
    ("documents/references/Doc_d2000000.md", {"content": "text of " + D2, "metadata": {}, "type": "text"}),
    ("/LOGS/activity/Log_2024-05-01T12-00-00_e1000000.txt/more",
     {"content": "2024-05-01T12:00:00.5 - create\n\nDetails:\n{}", "metadata": {}, "type": "text"}),
    ("checkpoints/sessions/Checkpoint_x_c1000000.json", "checkpoint"),
    ("context/episodic/" + M1, "memory"),            # the whole identifier
    ("context//" + MEMORY_FILE, "memory"),            # the folder of every memory
    ("context/episodic/x_1a2b3.json", "memory"),      # a prefix of one record of the folder
    ("context/semantic/" + MEMORY_FILE, None),        # another folder's file
    ("context//x_1a2b.json", None),                   # a prefix of two records
    ("context/episodic/x_.json", None),               # no identifier at all
    ("documents/knowledge/other.md", None),
    ("context/episodic", None), ("agents/a/stats.json", None), ("notes/a/b", None),
])
def test_reading(atlas, bank, records, path, expected):
    read = atlas.read_file(AGENT, path)
    if expected == "checkpoint":
        [cp] = bank._load_agent_data(AGENT, "checkpoints")
        assert read == {"content": json.dumps(cp, indent=2), "metadata": {}, "type": "json"}
    elif expected == "memory":
        assert json.loads(read["content"])["id"] == M1
    else:
        assert read == expected


def test_reading_a_record_without_fields(atlas, bank):
    put(bank, "memories", [{}, {"memory_type": "working", "id": "w1", "content": "\u00e9"}])
    assert atlas.read_file(AGENT, "context//unknown_unknown.json") is None
    assert json.loads(atlas.read_file(AGENT, "context/working/unknown_w1.json")["content"])["content"] == "\u00e9"
    assert "\\u00e9" in atlas.read_file(AGENT, "context/working/w1")["content"]


def test_reading_fails_as_the_store_does(atlas, bank):
    bank._save_agent_data(AGENT, "memories", [memory("a", created_at=1), memory("b")])
    with pytest.raises(TypeError, match="not supported between instances"):
        atlas.read_file(AGENT, "context/episodic/x_a.json")


# Records the folder's one pass meets: (stored memories, path, id read or the error raised).
ODD_RECORDS = {
    "one record needs no ordered time": ([memory("a", created_at=1)], "context/episodic/x_a.json", "a"),
    "a record that is no dict, alone": (["text"], "context//x_a.json", None),
    "a record that is no dict among others": (["text", memory("a")], "context//x_a.json", AttributeError),
    "a number identifier": ([{**memory("x"), "id": 5}], "context/episodic/2024-05-01T10-20-30_5.json", 5),
    "an identifier of wide characters": ([memory("\u00e9\u4e2d" * 5)],
                                          "context/episodic/2024-05-01T10-20-30_" + "\u00e9\u4e2d" * 4 + ".json",
                                          "\u00e9\u4e2d" * 5),
    "a short identifier ends the name": ([memory("ab"), memory("b")], "context/episodic/x_ab.json", "ab"),
    "the name ends with another's identifier": ([memory("b")], "context/episodic/2024-05-01T10-20-30_ab.json",
                                                None),
    "the same name twice": ([memory("same"), memory("same")], "context/episodic/2024-05-01T10-20-30_same.json",
                            "same"),
}


@pytest.mark.parametrize("stored, path, expected", ODD_RECORDS.values(), ids=ODD_RECORDS.keys())
def test_reading_among_odd_records(atlas, bank, stored, path, expected):
    bank._save_agent_data(AGENT, "memories", stored)
    if isinstance(expected, type):
        with pytest.raises(expected):
            atlas.read_file(AGENT, path)
        return
    read = atlas.read_file(AGENT, path)
    assert (read if expected is None else json.loads(read["content"])["id"]) == expected


# --- writing ---

@pytest.mark.parametrize("actor, path, stored", [
    ("agent", "context/episodic", ("memories", "episodic")),
    ("agent", "context/working/ignored/parts", ("memories", "working")),
    ("user", "context/semantic", ("memories", "semantic")),
    ("user", "documents/knowledge/a.md", ("documents", "knowledge")),
    ("user", "/documents/references", ("documents", "references")),
    ("user", "context/episodic", "refused"),
    ("agent", "documents/knowledge/a.md", "refused"),
    ("agent", "context/Episodic", "refused"),       # no such folder in the table
    ("robot", "context/episodic", "refused"),
    ("agent", "checkpoints/snapshots", None), ("agent", "logs/activity", None), ("user", "agents/a", None),
    ("agent", "context", None), ("agent", "", None),
])
def test_writing(atlas, bank, caplog, actor, path, stored):
    before = totals(bank)
    new_id = atlas.write_file(AGENT, path, "text", {"k": 1}, actor=actor)
    if not isinstance(stored, tuple):
        assert new_id is None and totals(bank) == before
        assert bool(refusals(caplog)) == (stored == "refused")
        return
    data_type, word = stored
    [record] = bank._load_agent_data(AGENT, data_type)
    assert record["id"] == new_id and record["metadata"] == {"k": 1} and record["content"] == "text"
    if data_type == "memories":
        assert record["memory_type"] == word
    else:
        assert record["folder"] == word
        assert re.fullmatch(r"a\.md|doc_\d{8}_\d{6}\.md", record["filename"])


def test_refusals_say_why(atlas, caplog):
    atlas.write_file(AGENT, "documents/knowledge/a.md", "x")
    atlas.delete_file(AGENT, "context/Episodic/x_1.json", actor="user")
    assert refusals(caplog) == [
        "Permission denied: 'agent' may not write in documents/knowledge",
        "Permission denied: the permission table has no folder 'context/Episodic'"]


def test_written_files_are_listed_and_read_back(atlas, bank):
    memory_id = atlas.write_file(AGENT, "context/procedural", "how to", actor="user")
    doc_id = atlas.write_file(AGENT, "documents/knowledge", "doc", actor="user")
    [entry] = atlas.list_dir(AGENT, "context/procedural")
    [doc] = atlas.list_dir(AGENT, "documents/knowledge")
    assert entry["id"] == memory_id and atlas.read_file(AGENT, entry["path"])["metadata"] == {}
    assert doc["id"] == doc_id and atlas.read_file(AGENT, doc["path"])["content"] == "doc"


SHARED_NAME = "documents/knowledge/notes.md"
SHARED_NAME_CASES = {
    # how the two documents come in, and what the path reads before and after one deletion
    "written one after the other": (None, ("v2", "v1")),
    "with one time stamp": (("2024-05-01T10:00:00", "2024-05-01T10:00:00"), ("v2", "v1")),
    # Ours knows the order written; a caller's store shows only its newest-first listing.
    "the later with an earlier time stamp": (("2024-05-01T10:00:00", "2024-05-01T09:00:00"), "by store"),
}


@pytest.mark.parametrize("stamps, reads", SHARED_NAME_CASES.values(), ids=SHARED_NAME_CASES.keys())
def test_a_name_that_documents_share_names_the_one_written_last(atlas, bank, kind, stamps, reads):
    if stamps is None:
        for text in ("v1", "v2"):
            atlas.write_file(AGENT, SHARED_NAME, text, actor="user")
    else:
        put(bank, "documents", [document(D1, filename="notes.md", content="v1", created_at=stamps[0]),
                                document(D2, filename="notes.md", content="v2", created_at=stamps[1])])
    if reads == "by store":
        reads = ("v2", "v1") if kind == "own" else ("v1", "v2")

    def listed():
        return [node["path"] for node in atlas.list_dir(AGENT, "documents/knowledge")]

    assert listed() == [SHARED_NAME] * 2
    for text in reads:
        assert atlas.read_file(AGENT, SHARED_NAME)["content"] == text
        assert atlas.delete_file(AGENT, SHARED_NAME, actor="user") is True
    assert listed() == [] and atlas.read_file(AGENT, SHARED_NAME) is None
    assert atlas.delete_file(AGENT, SHARED_NAME, actor="user") is False


def test_a_store_answer_that_is_no_identifier_fails_the_write(memory_store):
    memory_store.add_memory = lambda **kwargs: 5
    with pytest.raises(TypeError, match="Expected str, got int"):
        LocalFolderatlas(StandInStore(memory_store)).write_file(AGENT, "context/episodic", "x")


# --- deleting ---

@pytest.fixture
def agent_deletes(monkeypatch):
    """A table that lets the agent delete everywhere."""
    for folder in FolderType:
        monkeypatch.setitem(FOLDER_PERMISSIONS, folder, FolderPermissions(agent_delete=True))


@pytest.mark.parametrize("actor, path, deleted", [
    ("user", "documents/knowledge/notes.md", D1),
    ("user", "documents/references/Doc_d2000000.md", D2),
    ("user", "documents/references/ignored/Doc_d2000000.md", D2),   # the last part names the file
    ("user", "documents/references/Doc_d2000000.md/", D2),
    ("user", "documents/knowledge/Doc_d2000000.md", None),          # not a file of that folder
    ("agent", "documents/knowledge/notes.md", "refused"),
    ("agent", "context/episodic/" + MEMORY_FILE, "refused"),
    ("user", "context/episodic/" + MEMORY_FILE, "refused"),
    ("user", "documents/knowledge", None), ("user", "agents/a/stats.json", None), ("user", "notes/a/b", None),
])
def test_deleting_by_the_table(atlas, bank, records, caplog, actor, path, deleted):
    before = totals(bank)
    answer = atlas.delete_file(AGENT, path, actor=actor)
    if deleted in (None, "refused"):
        assert answer is False and totals(bank) == before
        assert bool(refusals(caplog)) == (deleted == "refused")
        return
    assert answer is True and bank.get_document_by_id(AGENT, deleted) is None
    assert bank._load_agent_data(AGENT, "logs")[-1]["action"] == "delete"  # through the store's own deletion
    assert atlas.delete_file(AGENT, path, actor=actor) is False


@pytest.mark.parametrize("path, deleted", [
    ("context/episodic/" + MEMORY_FILE, "memories"),
    ("context/episodic/a/b/" + MEMORY_FILE, "memories"),
    ("context/episodic/" + M1, "memories"),
    ("context/episodic/x_1a2b3c.json", "memories"),
    ("context/episodic/x_1a2b.json", None),          # a prefix of two records: nothing
    ("context/semantic/" + MEMORY_FILE, None),
    ("context//" + MEMORY_FILE, None),               # no folder of the table
    ("checkpoints/sessions/Checkpoint_x_c1000000.json", "checkpoints"),
    ("logs/activity/Log_x_e1000000.txt", "logs"),
    ("logs/errors/Log_x_e1000000.txt", None),
])
def test_deleting_finds_exactly_the_listed_record(atlas, bank, records, agent_deletes, path, deleted):
    put(bank, "memories", [memory("1a2b7777-0000-4000-8000-000000000003", created_at="2024-05-03T00:00:00")])
    before = totals(bank)
    assert atlas.delete_file(AGENT, path) is (deleted is not None)
    after = dict(zip(("memories", "documents", "checkpoints", "logs"), totals(bank)))
    expected = dict(zip(("memories", "documents", "checkpoints", "logs"), before))
    if deleted == "memories":
        expected["memories"] -= 1
        expected["logs"] += 1  # the store logs a deleted memory
        assert bank.get_memory_by_id(AGENT, M1) is None and bank.get_memory_by_id(AGENT, M2)
    elif deleted:
        expected[deleted] -= 1
    assert after == expected


def test_a_caller_store_is_asked_to_delete_the_whole_identifier(memory_store, agent_deletes):
    put(memory_store, "memories", [memory(M1)])
    stand_in = StandInStore(memory_store)
    assert LocalFolderatlas(stand_in).delete_file(AGENT, "context/episodic/" + MEMORY_FILE) is True
    assert stand_in.calls[-1] == ("delete_memory", (AGENT, M1), {})
    assert ("count_memories", (AGENT, "episodic"), {}) in stand_in.calls
