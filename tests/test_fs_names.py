"""File names that are not valid UTF-8 reach the engine as the host's os.fsdecode
text (one U+DC80..U+DCFF per raw byte) and must name the same file again."""

import os

import pytest

from sourcedesk_support import AGENT, desk, project  # noqa: F401
from sourcevault_support import freshness_hash, store  # noqa: F401

RAW_NAMES = [b"a\xff.py", b"\xe9t\xe9.py", b"\xed\xa0\x80.py"]


def make_raw_file(folder, raw_name, text="def greet():\n    return 'hi'\n"):
    raw = os.path.join(os.fsencode(folder), raw_name)
    with open(raw, "wb") as f:
        f.write(text.encode())
    return os.fsdecode(raw)


@pytest.mark.parametrize("raw_name", RAW_NAMES)
def test_the_store_reads_hashes_and_checks_a_non_utf8_name(store, tmp_path, raw_name):
    path = make_raw_file(tmp_path, raw_name)
    store.store_file_chunks(AGENT, path, [])
    record = store._load_agent_data(AGENT, "file_contexts")[0]
    assert record["file_path"] == path
    assert record["content_hash"] == freshness_hash(path)
    assert store.retrieve_file_context(AGENT, path)["freshness"] == "fresh"
    with open(os.fsencode(path), "ab") as f:
        f.write(b"x = 1\n")
    assert store.retrieve_file_context(AGENT, path)["freshness"] == "stale"
    os.remove(os.fsencode(path))
    assert store.retrieve_file_context(AGENT, path)["freshness"] == "missing"


@pytest.mark.parametrize("raw_name", RAW_NAMES)
def test_the_facade_indexes_and_finds_a_non_utf8_name(desk, project, raw_name):
    name = make_raw_file(".", raw_name)[2:]  # without "./"
    assert "not found" not in desk.index_file(AGENT, name)["message"]
    listed = [item["file_path"] for item in desk.list_indexed_files(AGENT)["items"]]
    assert name in listed
    hits = desk.search_codebase(AGENT, "greet", 10)["results"]
    assert {hit["file_path"] for hit in hits} == {name}
