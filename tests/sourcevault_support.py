"""Fixtures and helpers shared by the sourcevault tests."""

import functools
import hashlib
import json
import os
import pathlib

import pytest

# The store imports flowsketch and slicewright when it loads.
pytest.importorskip("tarvoline_mcp.brisol_coding.flowsketch")
pytest.importorskip("tarvoline_mcp.brisol_coding.slicewright")

from tarvoline_mcp.brisol_coding import sourcevault as sv  # noqa: E402

AGENT = "agent-1"


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A store on a fresh root, with the working folder set to tmp_path; every
    file a call of the tests writes is checked (see checked_after_changes)."""
    monkeypatch.chdir(tmp_path)
    return checked_after_changes(sv.CodingContextStore(str(tmp_path / "cache")))


def chunk(name="f", content="line:1 def f(): pass", start=1, end=None, **extra):
    """A code chunk record as the ingestion pass hands it to the store."""
    record = {
        "hash_id": hashlib.sha256(content.encode("utf-8", "surrogatepass")).hexdigest(),
        "content": content,
        "type": "function",
        "name": name,
        "start_line": start,
        "end_line": start if end is None else end,
        "language": "python",
        "token_count": len(content) // 4,
    }
    record.update(extra)
    return record


def write(path, text, newline=None):
    """Writes a source file and returns its path as text."""
    with open(path, "w", encoding="utf-8", newline=newline) as f:
        f.write(text)
    return str(path)


def freshness_hash(path):
    """The host's file freshness hash: text mode, undecodable bytes replaced."""
    with open(path, encoding="utf-8", errors="replace") as f:
        return hashlib.sha256(f.read().encode("utf-8")).hexdigest()


def agent_file(store, agent_id, data_type):
    return store._get_agent_path(agent_id) / f"{data_type}.json"


def read_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def read_json(path):
    return json.loads(read_text(path))


def host_text(data):
    """What the host writes for a store file."""
    return json.dumps(data, indent=2)


def stat_key(path):
    st = os.stat(path)
    return (st.st_ino, st.st_mtime_ns, st.st_size)


def assert_file_matches_store(store, agent_id, data_type="file_contexts"):
    """After a change: the agent file read with the host's json equals what the
    store loads, and its text is json.dumps(..., indent=2) of it."""
    text = read_text(agent_file(store, agent_id, data_type))
    on_disk = json.loads(text)
    assert store._load_agent_data(agent_id, data_type) == on_disk
    assert text == json.dumps(on_disk, indent=2)
    return on_disk


# What the store loads each file of its root with, by file name; agent files
# by their data type.
ROOT_LOADERS = {
    "config.json": lambda store: sv.CodingContextStore._load_config(store),
    "chunks.json": lambda store: sv.CodingContextStore._load_chunks(store),
    "global_index.json": lambda store: sv.CodingContextStore._load_global_index(store),
}


def store_files(store):
    """Stat keys of the store's own JSON files (not a vector store's files
    that may share the root)."""
    return {p: stat_key(p) for p in pathlib.Path(store.root_path).rglob("*.json") if p.name != "vectors.json"}


def assert_changed_files_match_store(store, before, agents):
    """Every store file changed since `before`, read with the host's json,
    equals what the store loads and its text is json.dumps(..., indent=2) of it."""
    with store._lock:  # no other thread or process halfway through a change
        for path, key in store_files(store).items():
            if before.get(path) == key:
                continue
            text = read_text(path)
            on_disk = json.loads(text)
            assert text == json.dumps(on_disk, indent=2), path
            if path.name in ROOT_LOADERS:
                assert ROOT_LOADERS[path.name](store) == on_disk, path
                continue
            if path.name == "settings.json":
                continue  # the store writes it once and never loads it
            for agent in agents:
                if pathlib.Path(sv.CodingContextStore._get_agent_path(store, agent)) == path.parent:
                    assert sv.CodingContextStore._load_agent_data(store, agent, path.stem) == on_disk, path


def checked_after_changes(store):
    """Wraps the store's calls (as instance attributes, so the store stays a
    CodingContextStore): after each one, assert_changed_files_match_store for
    the files it wrote, with the agent ids the calls have named so far."""
    agents = set()

    def wrap(method):
        @functools.wraps(method)
        def call(*args, **kwargs):
            agent = kwargs.get("agent_id", args[0] if args else None)
            if isinstance(agent, str):
                agents.add(agent)
            before = store_files(store)
            try:
                return method(*args, **kwargs)
            finally:
                assert_changed_files_match_store(store, before, agents)
        return call

    for name in dir(sv.CodingContextStore):
        if name.startswith("__") or name in ("_lock", "_get_agent_path") or name.startswith("_load"):
            continue
        attr = getattr(store, name)
        if callable(attr) and not isinstance(attr, (str, os.PathLike)):
            setattr(store, name, wrap(attr))
    return store


class CheckedVectors:
    """A code vector store whose calls are checked like the store's: after
    each one, every vectors file it wrote, read with the host's json, equals
    what the store loads for its agent and its text is json.dumps of it (the
    vector files are compact). Attributes pass through to the store."""

    def __init__(self, bank):
        self._bank = bank
        self._agents = set()

    def _files(self):
        return {p: stat_key(p) for p in pathlib.Path(self._bank.root_path).rglob("vectors.json")}

    def _check(self, before):
        for path, key in self._files().items():
            if before.get(path) == key:
                continue
            text = read_text(path)
            on_disk = json.loads(text)
            assert text == json.dumps(on_disk), path
            for agent in self._agents:
                if pathlib.Path(self._bank._get_agent_path(agent)) == path.parent:
                    # Compared as text: a NaN is stored and equal to nothing.
                    assert json.dumps(self._bank._load_vectors(agent)) == text, path

    def __getattr__(self, name):
        attr = getattr(self._bank, name)
        if not callable(attr) or name.startswith("_get") or name.startswith("_load"):
            return attr

        @functools.wraps(attr)
        def call(*args, **kwargs):
            agent = kwargs.get("agent_id", args[0] if args else None)
            if isinstance(agent, str):
                self._agents.add(agent)
            before = self._files()
            try:
                return attr(*args, **kwargs)
            finally:
                self._check(before)
        return call
