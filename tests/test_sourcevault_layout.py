"""Store layout, configuration and agent files."""

import datetime
import json
import os
import pathlib

import pytest

from sourcevault_support import AGENT, agent_file, host_text, read_json, read_text, stat_key, store, sv  # noqa: F401


def test_construction_creates_the_layout(tmp_path):
    root = tmp_path / "proj" / "cache"
    s = sv.CodingContextStore(str(root))
    # ".store.lock" is the lock file that store objects and processes on the root share.
    assert sorted(os.listdir(root)) == [".store.lock", "agents", "chunks.json", "config.json", "index"]
    assert read_text(root / "chunks.json") == "{}"
    assert os.listdir(root / "index") == []
    config = read_json(root / "config.json")
    assert list(config) == ["version", "created_at", "stale_days_threshold", "module"]
    assert config["version"] == "1.0.0" and config["module"] == "brisol_coding"
    assert config["stale_days_threshold"] == sv.STALE_DAYS_THRESHOLD == 30
    datetime.datetime.fromisoformat(config["created_at"])
    assert read_text(root / "config.json") == host_text(config)
    assert s._config == config
    assert s._global_index == {}


def test_layout_attributes_are_paths(store, tmp_path):
    root = tmp_path / "cache"
    assert isinstance(store.root_path, pathlib.Path)
    assert store.root_path == root
    assert store.agents_path == root / "agents"
    assert store.index_path == root / "index"
    assert store.chunks_path == root / "chunks.json"
    assert store.config_path == root / "config.json"
    assert store.global_index_path == root / "index" / "global_index.json"
    assert store.root_path / ".brisol" == root / ".brisol"


def test_second_store_keeps_the_files(tmp_path):
    root = tmp_path / "cache"
    first = sv.CodingContextStore(str(root))
    before = {name: stat_key(root / name) for name in ("config.json", "chunks.json")}
    second = sv.CodingContextStore(str(root))
    assert {name: stat_key(root / name) for name in before} == before
    assert second._config == first._config


@pytest.mark.parametrize(
    "text, expected",
    [("[]", []), ('{"other": [1, 2], "stale_days_threshold": "x"}', {"other": [1, 2], "stale_days_threshold": "x"})],
)
def test_existing_config_is_kept_as_it_stands(tmp_path, text, expected):
    root = tmp_path / "cache"
    root.mkdir()
    (root / "config.json").write_text(text)
    s = sv.CodingContextStore(str(root))
    assert s._config == expected
    assert read_text(root / "config.json") == text


@pytest.mark.parametrize("text", ["not json", '\ufeff{"version": "1.0.0"}'])
def test_config_that_is_not_json_fails_construction(tmp_path, text):
    root = tmp_path / "cache"
    root.mkdir()
    (root / "config.json").write_text(text, encoding="utf-8")
    with pytest.raises(json.JSONDecodeError):
        sv.CodingContextStore(str(root))


@pytest.mark.parametrize(
    "given, expected",
    [
        ("", lambda cwd: cwd),
        ("../shared", lambda cwd: pathlib.Path(str(cwd) + "/../shared")),
        ("./.brisol_coding", lambda cwd: cwd / ".brisol_coding"),
        ("a//b/./c/", lambda cwd: cwd / "a" / "b" / "c"),
    ],
)
def test_root_is_made_absolute_without_resolving(tmp_path, monkeypatch, given, expected):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    s = sv.CodingContextStore(given)
    assert str(s.root_path) == str(expected(work))
    assert str(s.root_path) == str(pathlib.Path(given).absolute())


def test_default_root(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    s = sv.CodingContextStore()
    assert s.root_path == tmp_path / ".brisol_coding"
    assert (tmp_path / ".brisol_coding" / "chunks.json").exists()


def host_folder_name(agent_id):
    return "".join(c if c.isalpha() or c.isnumeric() or c in "-_" else "_" for c in agent_id)


@pytest.mark.parametrize(
    "agent_id, folder",
    [
        ("team/alpha", "team_alpha"),
        ("team:ci#7", "team_ci_7"),
        ("a.b", "a_b"),
        ("a b", "a_b"),
        ("агент-7", "агент-7"),
        ("ＡＢ", "ＡＢ"),
        ("x²½", "x²½"),
        ("e\u0301", "e_"),
        ("..", "__"),
        ("a\\b\x00c", "a_b_c"),
        ("٣Ⅻ_-", "٣Ⅻ_-"),
    ],
)
def test_agent_folder_names(store, agent_id, folder):
    assert folder == host_folder_name(agent_id)
    assert store._get_agent_path(agent_id) == store.agents_path / folder
    store._load_agent_data(agent_id, "file_contexts")
    assert (store.agents_path / folder / "file_contexts.json").exists()


def test_empty_agent_id_uses_the_agents_folder(store):
    assert store._get_agent_path("") == store.agents_path
    store._ensure_agent("")
    assert sorted(os.listdir(store.agents_path)) == ["coding_sessions.json", "file_contexts.json", "settings.json"]


def test_first_load_creates_the_default_files(store):
    assert store._load_agent_data(AGENT, "file_contexts") == []
    folder = store._get_agent_path(AGENT)
    assert read_text(folder / "file_contexts.json") == "[]"
    assert read_text(folder / "coding_sessions.json") == "[]"
    settings_text = read_text(folder / "settings.json")
    settings = json.loads(settings_text)
    assert list(settings) == ["created_at"] and settings_text == host_text(settings)
    assert settings_text.count("\n") == 2
    datetime.datetime.fromisoformat(settings["created_at"])


def test_missing_default_file_is_recreated_alone(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py"}])
    folder = store._get_agent_path(AGENT)
    kept = {name: stat_key(folder / name) for name in ("file_contexts.json", "settings.json")}
    os.remove(folder / "coding_sessions.json")
    store.list_code_mems(AGENT)
    assert read_text(folder / "coding_sessions.json") == "[]"
    assert {name: stat_key(folder / name) for name in kept} == kept


def test_settings_is_not_a_list(store):
    with pytest.raises(TypeError, match=r"^Expected list, got dict$"):
        store._load_agent_data(AGENT, "settings")


@pytest.mark.parametrize("data_type", ["notes", "../config", "a/b", "", "..", ".", "file_contexts.json", "vectors"])
@pytest.mark.parametrize("operation", ["load", "save"])
def test_data_type_must_name_a_store_file(store, data_type, operation):
    # Only the store's own agent files may be named: anything else could reach
    # another file (or, through "..", another folder).
    with pytest.raises(ValueError, match="data_type"):
        if operation == "load":
            store._load_agent_data(AGENT, data_type)
        else:
            store._save_agent_data(AGENT, data_type, [])
    assert not store._get_agent_path(AGENT).exists()
    assert not (store.root_path / "config.json.json").exists()


@pytest.mark.parametrize(
    "data, text",
    [
        ([], "[]"),
        (["café"], '[\n  "caf\\u00e9"\n]'),
        ([{"b": 1, "a": [1.5, None, True, "\U0001f600"]}], None),
        ([{"when": datetime.datetime(2024, 5, 1, 10, 20, 30)}], '[\n  {\n    "when": "2024-05-01 10:20:30"\n  }\n]'),
    ],
)
def test_saved_lists_are_the_hosts_json_text(store, data, text):
    store._save_agent_data(AGENT, "coding_sessions", data)
    written = read_text(agent_file(store, AGENT, "coding_sessions"))
    assert written == (text if text is not None else host_text(data))
    assert store._load_agent_data(AGENT, "coding_sessions") == json.loads(written)


@pytest.mark.parametrize("data", [("a",), None, {"a": 1}, "[]"])
def test_save_refuses_anything_but_a_list(store, data):
    with pytest.raises(TypeError, match="'data'"):
        store._save_agent_data(AGENT, "file_contexts", data)
    assert not store._get_agent_path(AGENT).exists()


@pytest.mark.parametrize("text, expected", [("null", []), ("[{}, {}]", [{}, {}]), ('[\r\n  {"a": 1}\r\n]', [{"a": 1}])])
def test_load_reads_null_as_an_empty_list(store, text, expected):
    store._ensure_agent(AGENT)
    agent_file(store, AGENT, "file_contexts").write_bytes(text.encode())
    assert store._load_agent_data(AGENT, "file_contexts") == expected
    assert store.list_code_mems(AGENT)["total"] == len(expected)


@pytest.mark.parametrize(
    "content, error",
    [(b'{"a": 1}', TypeError), (b'"text"', TypeError), (b"3.5", TypeError), (b"[1,", json.JSONDecodeError),
     (b"\xef\xbb\xbf[]", json.JSONDecodeError), (b'["\xff"]', UnicodeDecodeError)],
)
def test_load_of_a_broken_list_fails_and_keeps_the_file(store, content, error):
    store._ensure_agent(AGENT)
    path = agent_file(store, AGENT, "file_contexts")
    path.write_bytes(content)
    with pytest.raises(error):
        store._load_agent_data(AGENT, "file_contexts")
    with pytest.raises(error):
        store.store_file_chunks(AGENT, "a.py", [])
    assert path.read_bytes() == content


def test_type_error_names_the_type(store):
    store._ensure_agent(AGENT)
    agent_file(store, AGENT, "file_contexts").write_text("3.5")
    with pytest.raises(TypeError, match=r"^Expected list, got float$"):
        store._load_agent_data(AGENT, "file_contexts")


def test_loaded_list_is_a_fresh_copy(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py"}])
    first = store._load_agent_data(AGENT, "file_contexts")
    first[0]["file_path"] = "changed"
    first.append({})
    assert store._load_agent_data(AGENT, "file_contexts") == [{"file_path": "a.py"}]


def test_outside_edits_are_seen(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py"}])
    assert store.list_code_mems(AGENT)["total"] == 1
    path = agent_file(store, AGENT, "file_contexts")
    path.write_text(json.dumps([{"file_path": "b.py"}, {"file_path": "c.py"}]))
    assert [i["file_path"] for i in store.list_code_mems(AGENT)["items"]] == ["b.py", "c.py"]


def test_missing_agents_folder_fails_until_rebuilt(tmp_path):
    root = tmp_path / "cache"
    s = sv.CodingContextStore(str(root))
    os.rmdir(root / "agents")
    with pytest.raises(FileNotFoundError):
        s._load_agent_data(AGENT, "file_contexts")
    sv.CodingContextStore(str(root))
    assert s._load_agent_data(AGENT, "file_contexts") == []


def test_constructor_steps_can_be_run_again(store):
    os.remove(store.chunks_path)
    store._ensure_dirs()
    assert read_text(store.chunks_path) == "{}"
    os.remove(store.config_path)
    store._load_config()
    assert read_json(store.config_path) == store._config


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda s: sv.CodingContextStore(None), "root_path"),
        (lambda s: s._load_agent_data(1, "file_contexts"), "agent_id"),
        (lambda s: s._load_agent_data(AGENT, None), "data_type"),
        (lambda s: s.store_file_chunks(AGENT, "a.py", (), "python"), "chunks"),
        (lambda s: s.store_file_chunks(AGENT, "a.py", [], None), "language"),
        (lambda s: s.store_file_chunks(AGENT, "a.py", [], session_id=3), "session_id"),
        (lambda s: s.retrieve_file_context(AGENT, pathlib.Path("a.py")), "file_path"),
        (lambda s: s.list_code_mems(AGENT, "5"), "limit"),
        (lambda s: s.list_code_mems(AGENT, 5, None), "offset"),
        (lambda s: s.record_session_activity(AGENT, "s", "store", "a.py", "10"), "tokens"),
        (lambda s: s.cleanup_stale_contexts(AGENT, "7"), "days_threshold"),
        (lambda s: s.cache_chunk([]), "chunk_data"),
        (lambda s: s.get_cached_chunk(None), "hash_id"),
        (lambda s: s._save_chunks([]), "chunks"),
        (lambda s: s._update_global_index("a.py", ("x",)), "symbols"),
        (lambda s: s.find_importers(AGENT, b"os"), "module_name"),
    ],
)
def test_wrong_argument_types_are_refused_before_any_work(store, call, argument):
    with pytest.raises(TypeError, match=f"Argument '{argument}' has incorrect type"):
        call(store)
    assert os.listdir(store.agents_path) == []


def test_integer_arguments_take_the_integer_part(store):
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": f"{i}.py"} for i in range(5)])
    assert len(store.list_code_mems(AGENT, 2.9, True)["items"]) == 2
    assert store.list_code_mems(AGENT, 2.9, True)["items"][0]["file_path"] == "1.py"


@pytest.mark.parametrize(
    "name, first_line",
    [
        ("__init__", "Initialize the coding context store."),
        ("_load_agent_data", "Load agent data from JSON file."),
        ("_update_global_index", "Update global index for a file."),
        ("store_file_chunks", "Store file context from pre-computed chunks."),
        ("retrieve_file_context", "Retrieve cached file content (Code Flow Tree) with freshness check."),
        ("invalidate_stale", "Find and remove all stale file contexts + return their vector hash_ids."),
        ("get_usage_report", "Aggregate usage analytics: access counts, tokens, indexing stats."),
    ],
)
def test_documentation(name, first_line):
    doc = getattr(sv.CodingContextStore, name).__doc__
    assert first_line in doc
    assert sv.CodingContextStore.__doc__.startswith("Local JSON-based storage for coding context data.\n")
    assert "- Session-level analytics" in sv.CodingContextStore.__doc__


def test_module_offers_the_siblings_names():
    from tarvoline_mcp.brisol_coding import flowsketch, slicewright

    assert sv.ContextTreeBuilder is flowsketch.ContextTreeBuilder
    assert sv.BSTIndex is flowsketch.BSTIndex
    assert sv.Slicewright is slicewright.Slicewright
