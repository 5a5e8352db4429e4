"""The code chunk vector store: per-agent vectors files keyed by hash_id."""

import json
import math
from pathlib import Path

import pytest

from tarvoline_mcp.brisol import embedding
from tarvoline_mcp.brisol_coding import sourceembedbank
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank

from log_support import error_lines
from sourcevault_support import CheckedVectors

LOGGER = "tarvoline_mcp.brisol_coding.sourceembedbank"


@pytest.fixture
def bank(root):
    """The shared vector store fixture, its every change checked against the file."""
    return CheckedVectors(Sourceembedbank(root_path=str(root)))


def vectors_file(root, agent="a"):
    return root / "agents" / agent / "vectors.json"


def read_file(root, agent="a"):
    return vectors_file(root, agent).read_text(encoding="utf-8")


def test_module_imports_the_embedding_names():
    assert sourceembedbank.RemoteEmbeddingClient is embedding.RemoteEmbeddingClient
    assert sourceembedbank.get_embedding_client is embedding.get_embedding_client
    assert sourceembedbank.create_vector is embedding.create_vector
    assert Sourceembedbank.__doc__.startswith("Local vector storage for coding chunks")


def test_constructor_takes_the_shared_client_and_creates_nothing(root, monkeypatch):
    calls = []

    def factory(**kwargs):
        calls.append(kwargs)
        return embedding.get_embedding_client()

    monkeypatch.setattr(sourceembedbank, "get_embedding_client", factory)
    for given in (None, [], 0):
        bank = Sourceembedbank(root_path=str(root), embedding_client=given)
        assert bank.embedding_client is embedding.get_embedding_client()
    assert calls == [{"cache_path": str(root / ".embedding_cache")}] * 3
    assert bank.root_path == root and isinstance(bank.root_path, Path)
    assert not root.exists()


def test_relative_root_is_made_absolute(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    bank = Sourceembedbank()
    assert bank.root_path == tmp_path / ".brisol_coding"
    assert bank._get_vectors_path("x") == tmp_path / ".brisol_coding" / "agents" / "x" / "vectors.json"


def test_factory_error_fails_the_constructor(root, monkeypatch):
    def factory(**kwargs):
        raise RuntimeError("no client")

    monkeypatch.setattr(sourceembedbank, "get_embedding_client", factory)
    with pytest.raises(RuntimeError, match="no client"):
        Sourceembedbank(root_path=str(root))


def test_fresh_root_reads_empty_without_touching_disk(bank, root):
    assert bank.get_vector("a", "h") is None
    assert bank.get_vectors_batch("a", ["h"]) == {}
    assert bank.get_stats("a") == {"agent_id": "a", "vector_count": 0, "dimension": 0}
    assert bank.delete_vector("a", "h") is False
    assert bank.delete_vectors("a", ["h"]) == 0
    assert bank._load_vectors("a") == {}
    assert not root.exists()


def test_file_text_is_the_hosts_compact_json(bank, root):
    stored = {
        "h1": [0.1, 1e-05, 1e16, -0.0, 2.5],
        "h2": [1, 2],
        "h\u00e9": [float("inf"), float("-inf")],
        "h3": [],
    }
    for key, vector in stored.items():
        assert bank.add_vector_raw("a", key, vector) is None
    assert read_file(root) == json.dumps(stored)
    assert bank.get_vector("a", "h2") == [1, 2] and type(bank.get_vector("a", "h2")[0]) is int
    reopened = Sourceembedbank(root_path=str(root))
    assert reopened._load_vectors("a") == stored
    bank.add_vector_raw("a", "n", [float("nan")])
    assert read_file(root).endswith('"n": [NaN]}')


def test_add_vector_embeds_with_the_client(bank, root):
    vector = bank.add_vector("a", "h", "def parse_json(text): ...")
    assert vector == bank.embedding_client.embed("def parse_json(text): ...")
    assert bank.get_vector("a", "h") == vector
    assert json.loads(read_file(root)) == {"h": vector}
    assert bank.get_stats("a") == {"agent_id": "a", "vector_count": 1, "dimension": 384}


def test_entry_order_follows_the_dict(bank, root):
    for key in ("h1", "h2", "h3"):
        bank.add_vector_raw("a", key, [1.5])
    bank.add_vector_raw("a", "h1", [2.5])  # replaced in place
    assert list(json.loads(read_file(root))) == ["h1", "h2", "h3"]
    assert bank.delete_vector("a", "h1") is True
    bank.add_vector_raw("a", "h1", [3.5])  # deleted and stored again: last
    assert list(json.loads(read_file(root))) == ["h2", "h3", "h1"]
    assert bank.get_vectors_batch("a", ["h1", "hx", "h2", "h1"]) == {"h1": [3.5], "h2": [1.5]}
    assert list(bank.get_vectors_batch("a", ["h3", "h2"])) == ["h3", "h2"]


def test_delete_vectors(bank, root, caplog):
    for key in ("h1", "h2", "h3"):
        bank.add_vector_raw("a", key, [1.0])
    assert bank.delete_vectors("a", []) == 0
    assert bank.delete_vectors("a", ["hx", "hy"]) == 0
    assert bank.delete_vectors("a", ["h1", "h1", "hx", "h3"]) == 2
    assert json.loads(read_file(root)) == {"h2": [1.0]}
    assert error_lines(caplog, LOGGER) == []


def test_empty_hash_list_does_not_read_the_file(bank, root, caplog):
    vectors_file(root).parent.mkdir(parents=True)
    vectors_file(root).write_text("not json")
    assert bank.delete_vectors("a", []) == 0
    assert error_lines(caplog, LOGGER) == []


def test_stats_report_the_first_vector_only(bank):
    bank.add_vector_raw("a", "empty", [])
    bank.add_vector_raw("a", "full", [0.5] * 384)
    assert bank.get_stats("a") == {"agent_id": "a", "vector_count": 2, "dimension": 0}


def test_stored_vector_is_a_copy(bank):
    vector = [0.5, 0.25]
    bank.add_vector_raw("a", "h", vector)
    vector.append(1.0)
    assert bank.get_vector("a", "h") == [0.5, 0.25]


def test_null_file_reads_as_an_empty_map_until_the_file_changes(bank, root, caplog):
    vectors_file(root).parent.mkdir(parents=True)
    vectors_file(root).write_text("null")
    assert bank._load_vectors("a") == {}
    assert set(bank._vector_cache) == {"a"}
    vectors_file(root).write_text('{"x": [1.0]}')  # a changed file is read again
    assert bank.get_vector("a", "x") == [1.0]
    bank.add_vector_raw("a", "h", [0.5])
    assert json.loads(read_file(root)) == {"x": [1.0], "h": [0.5]}
    assert error_lines(caplog, LOGGER) == []


@pytest.mark.parametrize(
    "content, message",
    [
        (b"[1, 2]", "Expected dict, got list"),
        (b'"text"', "Expected dict, got str"),
        (b"3.5", "Expected dict, got float"),
        (b"{not json", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        (b"", "Expecting value: line 1 column 1 (char 0)"),
        (b'\xff{"h": [1.0]}', "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ],
)
def test_unreadable_file_is_kept_aside_before_an_add_replaces_it(bank, root, caplog, content, message):
    path = vectors_file(root)
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    expected = "[Sourceembedbank] Failed to load vectors: " + message
    assert bank._load_vectors("a") == {}
    assert bank.get_vector("a", "h") is None  # read again: nothing was held
    assert error_lines(caplog, LOGGER) == [expected, expected]
    caplog.clear()

    bank.add_vector_raw("a", "new", [0.5])
    assert json.loads(read_file(root)) == {"new": [0.5]}
    aside = [p for p in path.parent.iterdir() if p.name.startswith("vectors.json.corrupt-")]
    assert len(aside) == 1
    assert aside[0].read_bytes() == content
    lines = error_lines(caplog, LOGGER)
    assert lines[0] == expected
    assert lines[1] == "[Sourceembedbank] Moved unreadable vectors file aside to " + str(aside[0])


def test_stored_value_that_is_not_a_list(bank, root):
    path = vectors_file(root)
    path.parent.mkdir(parents=True)
    path.write_text('{"s": "text", "n": null, "v": [1.5]}')
    with pytest.raises(TypeError, match="^Expected list, got str$"):
        bank.get_vector("a", "s")
    assert bank.get_vector("a", "n") is None
    assert bank.get_stats("a") == {"agent_id": "a", "vector_count": 3, "dimension": 4}


def test_add_vector_with_a_failing_client_stores_nothing(root, caplog):
    class Failing:
        def embed(self, text):
            raise RuntimeError("service down")

    bank = Sourceembedbank(root_path=str(root), embedding_client=Failing())
    bank.add_vector_raw("a", "kept", [0.5])
    before = read_file(root)
    assert bank.add_vector("a", "h", "text") is None
    assert error_lines(caplog, LOGGER) == ["[Sourceembedbank] Failed to add vector for h: service down"]
    assert read_file(root) == before


class ArrayLike:
    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


@pytest.mark.parametrize(
    "result, stored",
    [
        ([0.5, 1], [0.5, 1]),
        ((0.5, 0.25), [0.5, 0.25]),
        (ArrayLike([0.75]), [0.75]),
        (iter([0.125]), [0.125]),
    ],
)
def test_foreign_client_results_become_lists(root, result, stored):
    class Client:
        def embed(self, text):
            return result

    client = Client()
    bank = Sourceembedbank(root_path=str(root), embedding_client=client)
    assert bank.embedding_client is client
    assert bank.add_vector("a", "h", "x") == stored
    assert bank.get_vector("a", "h") == stored


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2], [1, 2]),
        ((1, 2), [1, 2]),
        (ArrayLike([3.0]), [3.0]),
        (ArrayLike(None), None),
    ],
)
def test_to_list(value, expected):
    assert Sourceembedbank._to_list(value) == expected


def test_to_list_rejects_a_tolist_that_gives_no_list():
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        Sourceembedbank._to_list(ArrayLike((1, 2)))


@pytest.mark.parametrize(
    "agent, folder",
    [
        ("../x", "___x"),
        ("a b", "a_b"),
        ("日本²", "日本²"),
    ],
)
def test_agent_folder_names(bank, root, agent, folder):
    assert bank._get_agent_path(agent) == root / "agents" / folder
    bank.add_vector_raw(agent, "h", [1.0])
    assert (root / "agents" / folder / "vectors.json").is_file()


def test_empty_agent_uses_the_agents_folder(bank, root):
    bank.add_vector_raw("", "h", [1.0])
    assert (root / "agents" / "vectors.json").is_file()


def test_two_stores_on_one_root_see_each_others_writes(root):
    first = Sourceembedbank(root_path=str(root))
    second = Sourceembedbank(root_path=str(root))
    first.add_vector_raw("a", "h1", [1.0])
    assert second.get_vector("a", "h1") == [1.0]  # second now holds the agent
    first.add_vector_raw("a", "h2", [2.0])
    assert second.get_vector("a", "h2") == [2.0]
    second.add_vector_raw("a", "h3", [3.0])  # keeps what first wrote
    assert json.loads(read_file(root)) == {"h1": [1.0], "h2": [2.0], "h3": [3.0]}
    assert first.get_vectors_batch("a", ["h1", "h2", "h3"]) == {"h1": [1.0], "h2": [2.0], "h3": [3.0]}
    second.clear_vectors("a")
    assert not vectors_file(root).exists()
    assert second.get_vector("a", "h2") is None and first.get_vector("a", "h2") is None


def test_agents_sharing_a_folder_share_its_file(bank, root):
    bank.add_vector_raw("a b", "h1", [1.0])
    bank.add_vector_raw("a_b", "h2", [2.0])  # reads the shared file, then adds
    assert json.loads(read_file(root, "a_b")) == {"h1": [1.0], "h2": [2.0]}
    assert bank.get_vector("a b", "h2") == [2.0]
    assert set(bank._vector_cache) == {"a b", "a_b"}


def test_save_and_load_vectors(bank, root):
    assert bank._save_vectors("a", {"h": [0.5], 7: [1.5]}) is None
    assert read_file(root) == '{"h": [0.5], "7": [1.5]}'
    assert bank._load_vectors("a") == {"h": [0.5], "7": [1.5]}


def test_unserialisable_vector_is_a_failed_save(bank, root, caplog):
    assert bank.add_vector_raw("a", "h", [object()]) is False
    assert bank._save_vectors("a", {"h": {1, 2}}) is False
    assert not vectors_file(root).exists()
    lines = error_lines(caplog, LOGGER)
    assert len(lines) == 2 and all(line.startswith("[Sourceembedbank] Failed to save vectors: ") for line in lines)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.get_vector(1, "h"), "Argument 'agent_id' has incorrect type (expected str, got int)"),
        (lambda b: b.get_vector("a", None), "Argument 'hash_id' has incorrect type (expected str, got NoneType)"),
        (lambda b: b.add_vector_raw("a", "h", (1.0,)), "Argument 'vector' has incorrect type (expected list, got tuple)"),
        (lambda b: b.delete_vectors("a", "h"), "Argument 'hash_ids' has incorrect type (expected list, got str)"),
        (lambda b: b.get_vectors_batch("a", None), "Argument 'hash_ids' has incorrect type (expected list, got NoneType)"),
        (lambda b: b.get_vectors_batch("a", ["h", ["x"]]), "unhashable type: 'list'"),
        (lambda b: b.delete_vectors("a", [{"x": 1}]), "unhashable type: 'dict'"),
        (lambda b: b._save_vectors("a", []), "Argument 'vectors' has incorrect type (expected dict, got list)"),
        (lambda b: b.add_vector("a", "h", b"x"), "Argument 'text' has incorrect type (expected str, got bytes)"),
        (lambda b: Sourceembedbank(root_path=None), "Argument 'root_path' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_types(bank, root, call, message):
    with pytest.raises(TypeError) as info:
        call(bank)
    assert str(info.value) == message
    assert not root.exists()


def test_vectors_of_the_default_client_round_trip(bank, root):
    vector = bank.add_vector("a", "h", "class UserService: pass")
    assert math.isclose(sum(x * x for x in vector), 1.0, abs_tol=1e-4)
    assert Sourceembedbank(root_path=str(root)).get_vector("a", "h") == vector


def test_a_client_that_holds_its_store_is_collected(root):
    import gc
    import weakref

    class Client:
        def embed(self, text):
            return [1.0]

    client = Client()
    client.bank = Sourceembedbank(root_path=str(root), embedding_client=client)
    alive = weakref.ref(client)
    del client
    gc.collect()
    assert alive() is None
