"""Errors name where the fault is: the argument and the item's place in it, or
the store file that did not parse (as a note, the host's message unchanged)."""

import json

import pytest

from tarvoline_mcp.brisol.recallsteward import Recallsteward
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk

AGENT = "a"


def indexed_desk(tmp_path):
    source = tmp_path / "app.py"
    source.write_text("def load():\n    return 1\n")
    desk = Sourcedesk(str(tmp_path / "cache"))
    desk.index_file(AGENT, str(source))
    return desk


@pytest.mark.parametrize("memories, message", [
    (["text"], "Argument 'memories' has incorrect type (expected dict, got str) at memories[0]"),
    ([{"lossless_restatement": "x"}, 5], "Argument 'memories' has incorrect type (expected dict, got int) at memories[1]"),
    ([{}, {"lossless_restatement": "x", "keywords": "k"}],
     "Argument 'keywords' has incorrect type (expected list, got str) at memories[1]"),
])
def test_a_bad_memory_input_is_named_by_its_place(steward, memories, message):
    with pytest.raises(TypeError) as info:
        steward.add_memory(AGENT, memories)
    assert str(info.value) == message
    assert steward.list_memories(AGENT)["total"] == 0


@pytest.mark.parametrize("call", [
    lambda desk: desk.search_codebase(AGENT, "load", 5, ["app.py", 1, 2]),
    lambda desk: desk.dependency_graph(AGENT, ["app.py", 1, 2]),
], ids=["search_codebase", "dependency_graph"])
def test_a_file_path_that_is_no_text_is_named_by_its_place(tmp_path, call):
    with pytest.raises(TypeError) as info:
        call(indexed_desk(tmp_path))
    assert str(info.value) == "expected str, bytes or os.PathLike object, not int at file_paths[1]"


def damaged_memories(tmp_path):
    steward = Recallsteward(str(tmp_path / "data"))
    steward.store.enable_vectors = False
    steward.add_memory(AGENT, [{"lossless_restatement": "x"}])
    return tmp_path / "data" / "agents" / AGENT / "memories.json", lambda: steward.list_memories(AGENT)


def damaged_contexts(tmp_path):
    desk = indexed_desk(tmp_path)
    return tmp_path / "cache" / "agents" / AGENT / "file_contexts.json", lambda: desk.list_indexed_files(AGENT)


@pytest.mark.parametrize("damaged", [damaged_memories, damaged_contexts], ids=["memories", "file_contexts"])
@pytest.mark.parametrize("text", ["{bad", "[1,", ""])
def test_a_store_file_that_does_not_parse_is_named_in_a_note(tmp_path, damaged, text):
    path, read = damaged(tmp_path)
    path.write_text(text)
    with pytest.raises(json.JSONDecodeError) as info:
        read()
    with pytest.raises(json.JSONDecodeError) as host:
        json.loads(text)
    assert str(info.value) == str(host.value)
    assert info.value.__notes__ == [f"while reading {path}"]
