"""The coding virtual file system over a real store and the real object store."""

import json
import sys

import pytest

from sourcevault_support import AGENT, chunk, store  # noqa: F401

from tarvoline_mcp.brisol_coding.sourceatlas import LANGUAGE_EXTENSIONS, CodingFileNode, Sourceatlas

ID_A = "1a2b3c4d-0000-4000-8000-000000000000"
ID_B = "1a2b9999-0000-4000-8000-000000000000"


def put_records(store, *records):
    """Stores files through the store, then gives them the ids and fields asked for."""
    for i, fields in enumerate(records):
        language = fields.get("language", "python")
        store.store_file_chunks(AGENT, fields.get("file_path", f"f{i}.py"), [chunk(f"f{i}")],
                                language=language if isinstance(language, str) else "python")
    stored = store._load_agent_data(AGENT, "file_contexts")
    for record, fields in zip(stored, records):
        for key, value in fields.items():
            if value is DROP:
                record.pop(key, None)
            else:
                record[key] = value
    store._save_agent_data(AGENT, "file_contexts", stored)
    return stored


DROP = object()


@pytest.fixture
def atlas(store):
    return Sourceatlas(store)


@pytest.fixture
def cache(store):
    """Three python files, one javascript file and one without a language."""
    return put_records(
        store,
        {"file_path": "src/api.py", "id": ID_A},
        {"file_path": "web/app.js", "language": "javascript"},
        {"file_path": "src/db.py", "id": ID_B},
        {"file_path": "src/more.py"},
        {"file_path": "notes.txt", "language": DROP},
    )


@pytest.fixture
def no_object_store(monkeypatch):
    for name in ("tarvoline_mcp.brisol.object_store", "brisol.object_store"):
        monkeypatch.setitem(sys.modules, name, None)


def node(name, path, kind="file"):
    return {"name": name, "path": path, "type": kind}


ROOT = [node("files", "files", "directory"), node("sessions", "sessions", "directory"),
        node("snapshots", "snapshots", "directory"), node("stats", "stats", "directory")]


@pytest.mark.parametrize("path, expected", [
    ("", ROOT), ("/", ROOT), ("//", ROOT),
    ("files", [node("javascript (1)", "files/javascript", "directory"), node("other (1)", "files/other", "directory"),
               node("python (3)", "files/python", "directory")]),
    ("/FILES/", "same as files"),
    ("files/javascript", "one javascript file"),
    ("files/Python", []),
    ("files/python/1a2b3c4d_api.py", []),
    ("files//python", []),
    ("stats", [node("overview.json", "stats/overview.json"), node("token_savings.json", "stats/token_savings.json")]),
    ("stats/overview.json", []),
    ("notes", []),
])
def test_listings(atlas, cache, path, expected):
    if expected == "same as files":
        expected = atlas.list_dir(AGENT, "files")
    elif expected == "one javascript file":
        expected = [node("app.js", f"files/javascript/{cache[1]['id'][:8]}_app.js")]
    assert atlas.list_dir(AGENT, path) == expected


def test_language_folder_lists_its_files_by_id_prefix(atlas, cache):
    assert atlas.list_dir(AGENT, "files/python") == [
        node("api.py", "files/python/1a2b3c4d_api.py"),
        node("db.py", "files/python/1a2b9999_db.py"),
        node("more.py", f"files/python/{cache[3]['id'][:8]}_more.py"),
    ]
    assert atlas.list_dir(AGENT, "files/other") == [node("notes.txt", f"files/other/{cache[4]['id'][:8]}_notes.txt")]


def test_records_without_id_or_name_and_records_that_cannot_be_shown(atlas, store):
    put_records(store, {"language": "zig", "id": DROP, "file_name": DROP},
                {"language": "zig", "file_name": 7}, {"language": "zig", "size_bytes": "big"},
                {"language": "Zig"}, {"language": "go"})
    assert atlas.list_dir(AGENT, "files/zig") == [node("unknown", "files/zig/unknown_unknown")]
    assert [n["name"] for n in atlas.list_dir(AGENT, "files")] == ["Zig (1)", "go (1)", "zig (3)"]


def test_a_new_agent_has_an_empty_files_folder(atlas, store):
    assert atlas.list_dir("new", "files") == [node("(empty)", "files", "directory")]
    assert (store._get_agent_path("new") / "file_contexts.json").exists()


def test_sessions_folder_lists_the_last_twenty(atlas, store):
    sessions = [{"session_id": f"{i:02d}23456789abcdef"} for i in range(25)]
    store._save_agent_data(AGENT, "coding_sessions", sessions)
    listing = atlas.list_dir(AGENT, "sessions")
    assert len(listing) == 20
    assert listing[0] == node("session_0523456789ab.json", "sessions/0523456789ab.json")
    assert listing[-1]["path"] == "sessions/2423456789ab.json"
    assert atlas.list_dir(AGENT, "sessions/x") == []


@pytest.mark.parametrize("path", ["", "files", "files/python", "files/python/api.py", "files/python/_api.py",
                                  "files/python/1_api.py", "files/other/1a2b3c4d_api.py",
                                  "files/python/1a2b3c4d_db.py", "stats/other.json", "notes/x", "sessions/zz.json"])
def test_paths_that_name_nothing_read_none(atlas, cache, path):
    assert atlas.read_file(AGENT, path) is None


def test_reading_a_listed_file_gives_its_record(atlas, cache):
    result = atlas.read_file(AGENT, "files/python/1a2b3c4d_api.py")
    record = cache[0]
    assert result == {
        "content": "",
        "metadata": {"file_path": "src/api.py", "language": "python", "line_count": 0, "size_bytes": 0,
                     "content_hash": record["content_hash"], "token_estimate": record["token_estimate"],
                     "access_count": record["access_count"], "created_at": record["created_at"],
                     "last_accessed_at": record["last_accessed_at"], "keywords": []},
        "type": "python",
    }
    # Every path the listing gives reads its own record.
    for entry in atlas.list_dir(AGENT, "files/python"):
        assert atlas.read_file(AGENT, entry["path"])["metadata"]["file_path"].endswith(entry["name"])


def test_reading_sessions_and_statistics(atlas, store, cache):
    session = {"session_id": "0123456789abcdef", "agent_id": AGENT, "cache_hits": 1}
    store._save_agent_data(AGENT, "coding_sessions", [session])
    assert atlas.read_file(AGENT, "sessions/0123456789ab.json") == {
        "content": json.dumps(session, indent=2), "metadata": {}, "type": "json"}
    assert atlas.read_file(AGENT, "sessions/.json")["content"] == json.dumps(session, indent=2)
    assert atlas.read_file(AGENT, "sessions/session_0123456789ab.json") is None

    overview = atlas.read_file(AGENT, "stats/overview.json")
    assert json.loads(overview["content"]) == store.get_stats(AGENT) and overview["type"] == "json"
    savings = atlas.read_file(AGENT, "stats/token_savings.json")
    assert json.loads(savings["content"]) == store.get_token_savings_report(AGENT)
    both = atlas.read_file(AGENT, "stats/overview_token_savings.json")
    assert both["content"] == overview["content"]


@pytest.mark.parametrize("metadata, file_path, keywords", [
    (None, "virtual/python/api.py", []),
    ({}, "virtual/python/api.py", []),
    ({"keywords": None}, "virtual/python/api.py", []),
    ({"file_path": "src/api.py", "keywords": ["k"], "session_id": "s", "content_summary": "sum"}, "src/api.py", ["k"]),
])
def test_write_file_stores_a_record(atlas, store, metadata, file_path, keywords):
    context_id = atlas.write_file(AGENT, "files/python/api.py", "def f():\n    pass\n", metadata)
    [record] = store._load_agent_data(AGENT, "file_contexts")
    assert record["id"] == context_id and record["file_path"] == file_path and record["language"] == "python"
    assert record["chunks"][0]["keywords"] == keywords
    # The new record is listed and read like any other.
    [entry] = atlas.list_dir(AGENT, "files/python")
    assert entry == node("api.py", f"files/python/{context_id[:8]}_api.py")
    assert atlas.read_file(AGENT, entry["path"])["metadata"]["file_path"] == file_path


@pytest.mark.parametrize("path", ["notes/x/y", "files/x", "files"])
def test_write_file_outside_a_language_folder_stores_nothing(atlas, store, path):
    assert atlas.write_file(AGENT, path, "text") is None
    assert store._load_agent_data(AGENT, "file_contexts") == []


def test_write_file_metadata_is_checked(atlas):
    with pytest.raises(TypeError):
        atlas.write_file(AGENT, "files/python/a.py", "x", {"file_path": 3})


def test_delete_file_removes_only_the_listed_record(atlas, store, cache):
    assert atlas.delete_file(AGENT, "files/python/api.py") is False
    assert atlas.delete_file(AGENT, "files/python/1a2b_db.py") is False  # a short prefix hits nothing
    assert atlas.delete_file(AGENT, "files/python/1a2b9999_db.py") is True
    assert [r["id"] for r in store._load_agent_data(AGENT, "file_contexts")] == [
        r["id"] for r in cache if r["id"] != ID_B]
    assert atlas.delete_file(AGENT, "files/python/1a2b9999_db.py") is False


@pytest.mark.parametrize("record_id, file_path", [
    ("ab_cdefg-0000-4000-8000-000000000000", "src/x.py"),
    ("_bcdefgh-0000-4000-8000-000000000000", "src/x.py"),
    ("a_b", "src/c_d.py"),
    ("9f8e7d6c-0000-4000-8000-000000000000", "src/my_mod.py"),
])
def test_a_listed_path_reads_and_deletes_its_record_whatever_its_id_holds(atlas, store, record_id, file_path):
    put_records(store, {"file_path": "src/other.py", "id": ID_A}, {"file_path": file_path, "id": record_id})
    entry = next(e for e in atlas.list_dir(AGENT, "files/python") if e["name"] == file_path[4:])
    assert atlas.read_file(AGENT, entry["path"])["metadata"]["file_path"] == file_path
    assert atlas.delete_file(AGENT, entry["path"]) is True
    assert [r["id"] for r in store._load_agent_data(AGENT, "file_contexts")] == [ID_A]


def test_snapshots_through_the_object_store(atlas, store, cache):
    first = atlas.commit_snapshot(AGENT, "Initial snapshot")
    assert len(first) == 64
    store.delete_code_mem(AGENT, "src/db.py")
    store.store_file_chunks(AGENT, "src/new.py", [chunk("n")], language="python")
    second = atlas.commit_snapshot(AGENT)

    history = atlas.get_history(AGENT)
    assert [c["sha"] for c in history] == [second, first]
    assert [c["message"] for c in history] == ["Coding context snapshot", "Initial snapshot"]
    assert history[0]["author"] == f"agent:{AGENT}"
    assert atlas.get_history(AGENT, 1) == history[:1]
    assert atlas.get_history(AGENT, 2**70) == history and atlas.get_history(AGENT, 1e20) == history

    state = atlas.get_snapshot(AGENT, first[:8])
    entries = [json.loads(e["content"]) for e in state["entries"]]
    assert [e["file_path"] for e in entries] == [r["file_path"] for r in cache]
    assert entries[0] == {"file_path": "src/api.py", "file_name": "api.py", "content_hash": cache[0]["content_hash"],
                          "language": "python", "line_count": 0, "size_bytes": 0,
                          "token_estimate": cache[0]["token_estimate"]}
    assert state["entries"][0]["tags"] == [] and state["entries"][0]["metadata"] == {
        "file_path": "src/api.py", "language": "python"}
    assert state["entries"][4]["metadata"] == {"file_path": "notes.txt", "language": ""}

    diff = atlas.get_diff(AGENT, first, second)
    assert [e["name"] for e in diff["added"]] == ["src/new.py"]
    assert [e["name"] for e in diff["removed"]] == ["src/db.py"]

    listing = atlas.list_dir(AGENT, "snapshots")
    assert listing == [node(f"{second[:8]}_Coding context snapshot.json", f"snapshots/{second[:8]}.json"),
                       node(f"{first[:8]}_Initial snapshot.json", f"snapshots/{first[:8]}.json")]
    for entry in listing:
        read = atlas.read_file(AGENT, entry["path"])
        assert json.loads(read["content"]) == atlas.get_snapshot(AGENT, entry["path"][10:18])
        assert read["metadata"] == {"commit_sha": entry["path"][10:18]}
    assert atlas.read_file(AGENT, f"snapshots/{first[:8]}_Initial snapshot.json")["metadata"]["commit_sha"] == first[:8]
    assert atlas.read_file(AGENT, "snapshots/ffffffff.json") is None
    # Snapshots are per agent.
    assert atlas.get_history("other") == [] and atlas.get_snapshot("other", first) is None


def test_snapshot_names_cut_the_message(atlas, cache):
    sha = atlas.commit_snapshot(AGENT, "a/b " + "x" * 60)
    assert atlas.list_dir(AGENT, "snapshots") == [
        node(f"{sha[:8]}_a/b {'x' * 36}.json", f"snapshots/{sha[:8]}.json")]


def test_statistics(atlas, store):
    put_records(store, {"language": "go", "size_bytes": 10}, {"language": "go"}, {"language": DROP, "size_bytes": 5})
    atlas.commit_snapshot(AGENT)
    stats = atlas.get_stats(AGENT)
    records = store._load_agent_data(AGENT, "file_contexts")
    tokens = [r["token_estimate"] for r in records]
    assert stats == {
        "agent_id": AGENT,
        "files": {"total": 3, "by_language": {
            "go": {"count": 2, "total_bytes": 10, "total_tokens": tokens[0] + tokens[1]},
            "other": {"count": 1, "total_bytes": 5, "total_tokens": tokens[2]}}},
        "sessions": {"total": 0},
        "snapshots": {"total": 1, "brisol_available": True},
        "total_size_bytes": 15,
        "total_token_estimate": sum(tokens),
    }


def test_without_an_object_store(atlas, store, no_object_store):
    assert atlas.dag is None
    assert atlas.list_dir(AGENT, "snapshots") == [node("(no .brisol initialized)", "snapshots")]
    assert atlas.list_dir(AGENT, "snapshots/anything") == [node("(no .brisol initialized)", "snapshots")]
    assert atlas.commit_snapshot("fresh") is None
    assert not store._get_agent_path("fresh").exists()
    assert atlas.get_history(AGENT) == [] and atlas.get_snapshot(AGENT, "1a2b3c4d") is None
    assert atlas.get_diff(AGENT, "1a2b3c4d", "1a2b3c4d") is None
    assert atlas.read_file(AGENT, "snapshots/1a2b3c4d.json") is None
    assert atlas.get_stats("new") == {
        "agent_id": "new", "files": {"total": 0, "by_language": {}}, "sessions": {"total": 0},
        "snapshots": {"total": 0, "brisol_available": False}, "total_size_bytes": 0, "total_token_estimate": 0}


def test_the_object_store_is_picked_up_once_importable(atlas, monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvoline_mcp.brisol.object_store", None)
    monkeypatch.setitem(sys.modules, "brisol.object_store", None)
    assert atlas.dag is None
    monkeypatch.undo()
    dag = atlas.dag
    assert dag is not None and atlas.dag is dag
    assert dag.root_path == str(atlas.store.root_path / ".brisol")


class FakeDag:
    """An object store whose answers a test chooses."""

    def __init__(self, commit=None, log=None, fail=False):
        self._commit, self._log, self.fail, self.calls = commit, log, fail, []

    def set_agent(self, agent_id):
        self.calls.append(("set_agent", agent_id))

    def reset(self):
        self.calls.append(("reset",))

    def add(self, **entry):
        self.calls.append(("add", entry))

    def commit(self, message, author):
        return self._commit

    def log(self, limit):
        if self.fail:
            raise RuntimeError("broken")
        return self._log

    def export_state(self, sha):
        raise RuntimeError("broken")


@pytest.mark.parametrize("fake, call, expected", [
    (FakeDag(commit=5), lambda a: a.commit_snapshot(AGENT), None),
    (FakeDag(commit="abc"), lambda a: a.commit_snapshot(AGENT), "abc"),
    (FakeDag(log=({"sha": "x"},)), lambda a: a.get_history(AGENT), []),
    (FakeDag(log=None), lambda a: a.get_history(AGENT), None),
    (FakeDag(fail=True), lambda a: a.list_dir(AGENT, "snapshots"), []),
    (FakeDag(log=[{"message": "m"}, {"sha": "abcdef123456"}]), lambda a: a.list_dir(AGENT, "snapshots"),
     [node("unknown_m.json", "snapshots/unknown.json"), node("abcdef12_snapshot.json", "snapshots/abcdef12.json")]),
    (FakeDag(), lambda a: a.read_file(AGENT, "snapshots/1a2b3c4d.json"), None),
    (FakeDag(fail=True), lambda a: a.get_stats(AGENT)["snapshots"], {"total": 0, "brisol_available": True}),
])
def test_foreign_object_stores(atlas, fake, call, expected):
    atlas._dag = fake
    assert call(atlas) == expected


def test_snapshot_entries_reach_a_foreign_object_store(atlas, store):
    put_records(store, {"file_path": "a.py", "keywords": ["k"], "language": None})
    fake = FakeDag(commit="abc")
    atlas._dag = fake
    atlas.commit_snapshot(AGENT, "m")
    assert fake.calls[:2] == [("set_agent", AGENT), ("reset",)]
    entry = fake.calls[2][1]
    assert entry["memory_type"] == "coding_context" and entry["importance"] == 0.7 and entry["tags"] == ["k"]
    assert entry["metadata"] == {"file_path": "a.py", "language": None}
    assert json.loads(entry["content"])["language"] is None


class FakeStore:
    """A store without the operations the view needs for writes."""

    root_path = None

    def _load_agent_data(self, agent_id, data_type):
        return []


def test_a_store_without_write_operations_fails_the_write(tmp_path):
    atlas = Sourceatlas(FakeStore())
    assert atlas.list_dir(AGENT, "files") == [node("(empty)", "files", "directory")]
    with pytest.raises(AttributeError):
        atlas.write_file(AGENT, "files/python/a.py", "x")


def test_module_constants_and_nodes():
    assert list(LANGUAGE_EXTENSIONS) [:3] == ["python", "javascript", "typescript"]
    assert LANGUAGE_EXTENSIONS["cpp"] == [".cpp", ".cc", ".cxx", ".hpp", ".h"] and len(LANGUAGE_EXTENSIONS) == 22
    entry = CodingFileNode(name="a.py", path="/files/python/a.py/", type="file")
    assert entry.to_dict() == {"name": "a.py", "path": "files/python/a.py", "type": "file"}
    assert entry.size == 0 and entry.content_type == "file" and entry.id is None and entry.last_modified
    assert Sourceatlas._node("x", True, "/a/") == node("x", "a", "directory")
    assert Sourceatlas._node("x", True, "/a/", size=2**70, line_count=-2**70, token_estimate=1e30) == node(
        "x", "a", "directory")


@pytest.mark.parametrize("call, name", [
    (lambda a: a.list_dir(1), "agent_id"),
    (lambda a: a.list_dir(AGENT, None), "path"),
    (lambda a: a.read_file(AGENT, b"x"), "virtual_path"),
    (lambda a: a.write_file(AGENT, "files/a/b", "x", []), "metadata"),
    (lambda a: a.get_history(AGENT, "5"), "limit"),
    (lambda a: a.commit_snapshot(AGENT, None), "message"),
])
def test_argument_types(atlas, call, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        call(atlas)


def test_an_operation_set_on_the_store_object_is_the_one_called(atlas, store, cache):
    store.get_stats = lambda agent_id: {"mine": agent_id}
    assert json.loads(atlas.read_file(AGENT, "stats/overview.json")["content"]) == {"mine": AGENT}
    store._load_agent_data = lambda agent_id, data_type: []
    assert atlas.list_dir(AGENT, "files") == [node("(empty)", "files", "directory")]
