"""Fixtures and helpers shared by the sourcevault tests."""

import hashlib
import json
import os

import pytest

# The store imports flowsketch and slicewright when it loads.
pytest.importorskip("tarvoline_mcp.brisol_coding.flowsketch")
pytest.importorskip("tarvoline_mcp.brisol_coding.slicewright")

from tarvoline_mcp.brisol_coding import sourcevault as sv  # noqa: E402

AGENT = "agent-1"


@pytest.fixture
def store(tmp_path, monkeypatch):
    """A store on a fresh root, with the working folder set to tmp_path."""
    monkeypatch.chdir(tmp_path)
    return sv.CodingContextStore(str(tmp_path / "cache"))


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
