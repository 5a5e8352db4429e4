"""Chunk registry and global symbol index."""

import json
import logging
import os

import pytest

from sourcevault_support import AGENT, chunk, host_text, read_json, read_text, stat_key, store, sv  # noqa: F401

LOGGER = "tarvoline_mcp.brisol_coding.sourcevault"


@pytest.mark.parametrize("record", [{"content": "x"}, {"hash_id": ""}, {"hash_id": None}, {"hash_id": 0}])
def test_cache_chunk_without_a_hash_touches_nothing(store, record):
    before = stat_key(store.chunks_path)
    store.cache_chunk(record)
    assert stat_key(store.chunks_path) == before
    assert read_text(store.chunks_path) == "{}"


def test_first_entry_for_a_hash_stays(store):
    first = chunk("a", "line:1 x = 1")
    store.cache_chunk(first)
    before = stat_key(store.chunks_path)
    store.cache_chunk(dict(first, name="other", summary="changed"))
    assert stat_key(store.chunks_path) == before
    assert store.get_cached_chunk(first["hash_id"]) == first


def test_registry_entries_keep_their_order_and_lose_the_vector(store):
    records = [chunk(n, f"line:1 {n} = 1", vector=[0.5, 0.25]) for n in ("b", "a", "c")]
    for r in records:
        store.cache_chunk(r)
    registry = read_json(store.chunks_path)
    assert list(registry) == [r["hash_id"] for r in records]
    for r in records:
        expected = {k: v for k, v in r.items() if k != "vector"}
        assert registry[r["hash_id"]] == expected
        assert list(store.get_cached_chunk(r["hash_id"])) == list(expected)
    assert read_text(store.chunks_path) == host_text(registry)
    assert store._load_chunks() == registry


class Opaque:
    pass


@pytest.mark.parametrize("value, type_name", [({1}, "set"), (Opaque(), "Opaque"), ([1, {"x": frozenset()}], "frozenset")])
def test_registry_refuses_what_json_cannot_hold(store, value, type_name):
    first = chunk("a", "line:1 a = 1")
    store.cache_chunk(first)
    before = (read_text(store.chunks_path), stat_key(store.chunks_path))
    message = f"Object of type {type_name} is not JSON serializable"
    with pytest.raises(TypeError, match=message):
        store.cache_chunk(chunk("b", "line:1 b = 1", extra=value))
    with pytest.raises(TypeError, match=message):
        store._save_chunks({first["hash_id"]: dict(first, extra=value)})
    assert (read_text(store.chunks_path), stat_key(store.chunks_path)) == before


def test_registry_takes_what_it_never_writes(store):
    first = chunk("a", "line:1 a = 1")
    store.cache_chunk(first)
    before = stat_key(store.chunks_path)
    store.cache_chunk(dict(first, extra={1}))  # registered already: nothing is written
    store.cache_chunk({"hash_id": "", "extra": {1}})
    assert stat_key(store.chunks_path) == before
    store.cache_chunk(chunk("b", "line:1 b = 1", vector={0.5}))  # the vector is left out
    assert list(read_json(store.chunks_path)) == [first["hash_id"], chunk("b", "line:1 b = 1")["hash_id"]]


def test_cached_chunk_is_a_fresh_copy(store):
    r = chunk()
    store.cache_chunk(r)
    got = store.get_cached_chunk(r["hash_id"])
    got["name"] = "changed"
    assert store.get_cached_chunk(r["hash_id"])["name"] == r["name"]


@pytest.mark.parametrize("registry_text", ["{}", "not json {"])
def test_unknown_hash_gives_none(store, registry_text):
    store.chunks_path.write_text(registry_text)
    assert store.get_cached_chunk("0" * 64) is None


def corrupt_copies(folder, name):
    return sorted(n for n in os.listdir(folder) if n.startswith(name + ".corrupt-"))


# Half a document, or JSON that is no object: both are unreadable.
@pytest.mark.parametrize("text", ['{"abc": {"name": "half', "[]", '"x"', "null"])
def test_corrupt_registry_is_moved_aside_before_it_is_replaced(store, caplog, text):
    store.chunks_path.write_text(text)
    assert store._load_chunks() == {}
    assert store.get_cached_chunk("abc") is None
    assert read_text(store.chunks_path) == text  # reading alone keeps it
    r = chunk()
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        store.cache_chunk(r)
    assert read_json(store.chunks_path) == {r["hash_id"]: r}
    (aside,) = corrupt_copies(store.root_path, "chunks.json")
    assert read_text(store.root_path / aside) == text
    assert any(aside in rec.getMessage() and rec.name == LOGGER for rec in caplog.records)


@pytest.mark.parametrize("text", ['{"sym": ["a.py"', "[]"])
def test_corrupt_global_index_is_moved_aside_before_it_is_replaced(tmp_path, caplog, text):
    root = tmp_path / "cache"
    sv.CodingContextStore(str(root))
    (root / "index" / "global_index.json").write_text(text)
    s = sv.CodingContextStore(str(root))
    assert s._global_index == {}
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        s._update_global_index("b.py", ["x"])
    assert read_json(root / "index" / "global_index.json") == {"x": ["b.py"]}
    (aside,) = corrupt_copies(root / "index", "global_index.json")
    assert read_text(root / "index" / aside) == text
    assert any("global_index.json" in rec.getMessage() for rec in caplog.records)


def index_of(store):
    return read_json(store.global_index_path)


@pytest.mark.parametrize(
    "steps, expected",
    [
        # The same symbols twice leave one entry per path.
        ([("a.py", ["x", "y"]), ("a.py", ["x", "y"])], {"x": ["a.py"], "y": ["a.py"]}),
        # Re-updating a file moves it to the end of shared lists, and its own symbols to the end.
        ([("a.py", ["s", "only_a"]), ("b.py", ["s", "only_b"]), ("a.py", ["s", "only_a"])],
         {"s": ["b.py", "a.py"], "only_b": ["b.py"], "only_a": ["a.py"]}),
        # An empty symbol list takes the file out everywhere.
        ([("a.py", ["s", "t"]), ("b.py", ["s"]), ("a.py", [])], {"s": ["b.py"]}),
        # Paths are normalized.
        ([("src/./a.py", ["s"]), ("src//a.py", ["t"])], {"t": ["src/a.py"]}),
        # A symbol given twice lists the path once.
        ([("a.py", ["s", "s", "\u00e9"])], {"s": ["a.py"], "\u00e9": ["a.py"]}),
    ],
)
def test_update_global_index(store, steps, expected):
    for path, symbols in steps:
        store._update_global_index(path, symbols)
    assert store._global_index == expected
    assert index_of(store) == expected
    assert list(index_of(store)) == list(expected)
    assert read_text(store.global_index_path) == host_text(expected)


@pytest.mark.parametrize("save", [True, 1, "yes"])
def test_remove_from_global_index_saves(store, save):
    store._update_global_index("a.py", ["s", "t"])
    store._update_global_index("b.py", ["s"])
    store._remove_from_global_index("./a.py", save)
    assert store._global_index == index_of(store) == {"s": ["b.py"]}
    store._remove_from_global_index("b.py")
    assert index_of(store) == {}


@pytest.mark.parametrize("save", [False, 0, "", None])
def test_remove_without_save_changes_memory_only(store, save):
    store._update_global_index("a.py", ["s"])
    store._remove_from_global_index("a.py", save)
    assert store._global_index == {}
    assert index_of(store) == {"s": ["a.py"]}
    store._save_global_index()
    assert read_text(store.global_index_path) == "{}"


def test_facade_clears_the_index_for_every_agent(store):
    store._update_global_index("a.py", ["s"])
    store._save_agent_data(AGENT, "file_contexts", [{"file_path": "a.py"}])
    store._global_index = {}
    store._save_global_index()
    assert read_text(store.global_index_path) == "{}"
    assert store.list_code_mems(AGENT)["total"] == 1


def test_replaced_index_is_used_by_later_updates(store):
    store._global_index = {"s": ["x.py", "a.py"], "t": []}
    store._update_global_index("a.py", ["u"])
    assert index_of(store) == {"s": ["x.py"], "t": [], "u": ["a.py"]}


@pytest.mark.parametrize("value", [[], {"s": "a.py"}, {"s": [1]}])
def test_replaced_index_must_map_symbols_to_paths(store, value):
    with pytest.raises(TypeError):
        store._global_index = value


def test_index_is_shared_and_saved_whole(tmp_path):
    root = tmp_path / "cache"
    first = sv.CodingContextStore(str(root))
    first._update_global_index("a.py", ["s"])
    second = sv.CodingContextStore(str(root))
    assert second._global_index == {"s": ["a.py"]}
    first._update_global_index("b.py", ["s"])
    assert second._global_index == {"s": ["a.py", "b.py"]}  # the changed file is read again
    second._update_global_index("c.py", ["s"])  # keeps what first saved
    assert first._load_global_index() == {"s": ["a.py", "b.py", "c.py"]}
    assert first._global_index == {"s": ["a.py", "b.py", "c.py"]}


def test_many_files_and_symbols(store):
    # Large enough to exercise the compaction of dropped symbols.
    expected = {}
    for i in range(300):
        symbols = [f"own{i}", "shared", f"g{i % 7}"]
        store._update_global_index(f"f{i}.py", symbols)
        for s in symbols:
            expected.setdefault(s, []).append(f"f{i}.py")
    for i in range(0, 300, 2):
        store._update_global_index(f"f{i}.py", [])
        for paths in expected.values():
            if f"f{i}.py" in paths:
                paths.remove(f"f{i}.py")
        expected = {k: v for k, v in expected.items() if v}
    assert index_of(store) == expected
    assert list(store._global_index) == list(expected)
    assert read_text(store.global_index_path) == host_text(expected)
