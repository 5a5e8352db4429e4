"""The memory vector store: per-agent vectors files, the process-wide instance,
and semantic, keyword and hybrid search over memory records."""

import contextlib
import json
import math
import resource
import signal
import threading
from pathlib import Path

import pytest

from tarvoline_mcp.brisol import embedbank, embedding
from tarvoline_mcp.brisol.embedbank import LocalEmbedbank


def vectors_file(root, agent="a"):
    return root / "agents" / agent / "vectors.json"


def stderr_lines(capsys):
    return capsys.readouterr().err.splitlines()


class TableClient:
    """A client whose vectors come from a table: the expected orders are plain."""

    dimension = 2

    def __init__(self, vectors):
        self.vectors = vectors
        self._cache = {}
        self.embedded = []

    def embed(self, text):
        self.embedded.append(text)
        if text not in self.vectors:
            raise RuntimeError("cannot embed " + text)
        return list(self.vectors[text])

    def cosine_similarity(self, a, b):
        b = b.tolist()
        dot = sum(x * y for x, y in zip(a, b))
        return dot / (math.hypot(*a) * math.hypot(*b))


# Angles to the query [1, 0] give the similarities 1.0, 0.8, 0.6, 0.0 and -0.6.
TABLE = {
    "query": [1.0, 0.0],
    "exact": [2.0, 0.0],
    "close": [0.8, 0.6],
    "near": [0.6, 0.8],
    "across": [0.0, 1.0],
    "away": [-0.6, 0.8],
}


def memory(id, text, **fields):
    return {"id": id, "lossless_restatement": text, **fields}


MEMORIES = [
    memory("m-across", "across"),
    memory("m-near", "near"),
    memory("m-away", "away"),
    memory("m-exact", "exact"),
    memory("m-close", "close"),
]


@pytest.fixture
def table_bank(root):
    return LocalEmbedbank(root_path=str(root), embedding_client=TableClient(TABLE))


@pytest.fixture
def bank(root):
    return LocalEmbedbank(root_path=str(root))


def ids(hits):
    return [hit["id"] for hit in hits]


# --- Module and construction -------------------------------------------------


def test_module_imports_the_embedding_names():
    for name in ("RemoteEmbeddingClient", "create_vector", "get_embedding_client", "zeros_vector", "vector_norm",
                 "vector_dot", "HAS_NUMPY"):
        assert getattr(embedbank, name) is getattr(embedding, name)
    assert isinstance(embedbank._embedbank_lock, type(threading.Lock()))


def test_constructor_takes_the_shared_client_and_creates_the_root(root, monkeypatch):
    calls = []

    def factory(**kwargs):
        calls.append(kwargs)
        return embedding.get_embedding_client()

    monkeypatch.setattr(embedbank, "get_embedding_client", factory)
    bank = LocalEmbedbank(root_path=str(root), embedding_client=0, auto_embed=[])
    assert calls == [{"cache_path": str(root / ".embedding_cache")}]
    assert bank.embedding_client is embedding.get_embedding_client()
    assert bank.root_path == root and isinstance(bank.root_path, Path)
    assert bank.auto_embed is False and root.is_dir() and not (root / "agents").exists()
    assert bank._lock is bank._lock


def test_the_lock_groups_calls_of_every_store_on_the_root(root):
    first = LocalEmbedbank(root_path=str(root), embedding_client=TableClient(TABLE))
    second = LocalEmbedbank(root_path=str(root), embedding_client=TableClient(TABLE))
    done = []
    with first._lock:
        worker = threading.Thread(target=lambda: done.append(second.add_vector("a", "m", "exact")))
        worker.start()
        worker.join(0.2)
        assert done == []  # waits for the lock
        first.add_vector("a", "first", "near")
    worker.join()
    assert done == [[2.0, 0.0]]
    assert list(first._load_vectors("a")) == ["first", "m"]


def test_factory_error_fails_the_constructor_before_the_root_is_made(root, monkeypatch):
    def factory(**kwargs):
        raise RuntimeError("no client")

    monkeypatch.setattr(embedbank, "get_embedding_client", factory)
    with pytest.raises(RuntimeError, match="no client"):
        LocalEmbedbank(root_path=str(root))
    assert not root.exists()


@pytest.fixture
def fresh_instance():
    embedbank.reset_embedbank()
    yield
    embedbank.reset_embedbank()


def test_process_wide_instance_keeps_the_first_root(tmp_path, monkeypatch, fresh_instance):
    monkeypatch.chdir(tmp_path)
    first = embedbank.get_embedbank()
    assert first.root_path == tmp_path / ".brisol_data"
    assert embedbank.get_embedbank(root_path=str(tmp_path / "other")) is first is embedbank._embedbank
    first.add_vector("a", "m", "text")
    assert (tmp_path / ".brisol_data" / "agents" / "a" / "vectors.json").exists()

    embedbank.reset_embedbank()
    assert embedbank._embedbank is None
    second = embedbank.get_embedbank(root_path=str(tmp_path / "other"))
    assert second is not first and second.root_path == tmp_path / "other"
    assert first.get_vector("a", "m") is not None  # the older holder still works


def test_failed_construction_leaves_no_instance(root, monkeypatch, fresh_instance):
    def factory(**kwargs):
        raise RuntimeError("no client")

    monkeypatch.setattr(embedbank, "get_embedding_client", factory)
    with pytest.raises(RuntimeError):
        embedbank.get_embedbank(root_path=str(root))
    assert embedbank._embedbank is None
    monkeypatch.undo()
    assert embedbank.get_embedbank(root_path=str(root)).root_path == root


def test_concurrent_first_calls_build_one_instance(root, fresh_instance):
    start = threading.Barrier(8)
    got = []

    def call():
        start.wait()
        got.append(embedbank.get_embedbank(root_path=str(root)))

    threads = [threading.Thread(target=call) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len({id(bank) for bank in got}) == 1


# --- Storage -----------------------------------------------------------------


def test_missing_file_reads_empty_without_a_line(bank, root, capsys):
    assert bank._load_vectors("a") == {}
    assert bank.get_vector("a", "m") is None
    assert bank.delete_vector("a", "m") is False
    cache_size = len(bank.embedding_client._cache)
    assert bank.get_stats("a") == {"agent_id": "a", "vector_count": 0, "dimension": 384, "cache_size": cache_size}
    assert not (root / "agents").exists()
    assert bank._vector_cache == {}
    assert stderr_lines(capsys) == []


def test_file_is_compact_json_in_first_stored_order(table_bank, root):
    for entry, text in (("m1", "exact"), ("m\u00e9", "near"), ("m1", "close")):
        assert table_bank.add_vector("a", entry, text) == TABLE[text]
    assert vectors_file(root).read_text() == '{"m1": [0.8, 0.6], "m\\u00e9": [0.6, 0.8]}'
    assert table_bank.get_vector("a", "m1").tolist() == [0.8, 0.6]
    assert table_bank.get_stats("a")["vector_count"] == 2

    assert table_bank.delete_vector("a", "m1") is True
    assert table_bank.delete_vector("a", "m1") is False
    assert table_bank.delete_vector("a", "m\u00e9") is True
    assert vectors_file(root).read_text() == "{}"


def test_changing_a_loaded_map_changes_nothing(table_bank, root):
    table_bank.add_vector("a", "m", "exact")
    loaded = table_bank._load_vectors("a")
    loaded["m"].append(9.0)
    loaded["x"] = [1.0]
    assert table_bank._load_vectors("a") == {"m": [2.0, 0.0]}
    assert json.loads(vectors_file(root).read_text()) == {"m": [2.0, 0.0]}


def test_save_vectors_replaces_the_file(table_bank, root):
    assert table_bank._save_vectors("a", {"x": [0.5], 7: [1.5]}) is None
    assert vectors_file(root).read_text() == '{"x": [0.5], "7": [1.5]}'
    assert table_bank._load_vectors("a") == {"x": [0.5], "7": [1.5]}


def test_clear_vectors(table_bank, root, capsys):
    table_bank.clear_vectors("nobody")
    table_bank.add_vector("a", "m", "exact")
    table_bank.clear_vectors("a")
    assert not vectors_file(root).exists() and vectors_file(root).parent.is_dir()
    assert table_bank._load_vectors("a") == {} and table_bank._vector_cache == {}
    assert stderr_lines(capsys) == ["[Embedbank] Cleared vectors for nobody", "[Embedbank] Cleared vectors for a"]


def test_ids_that_share_a_folder_share_one_file(table_bank, root):
    table_bank.add_vector("a b", "m1", "exact")
    table_bank.add_vector("a_b", "m2", "near")
    table_bank.add_vector("a b", "m3", "close")
    assert list(json.loads(vectors_file(root, "a_b").read_text())) == ["m1", "m2", "m3"]
    assert table_bank._load_vectors("a b") == table_bank._load_vectors("a_b")
    cache = table_bank._vector_cache
    assert set(cache) == {"a b", "a_b"} and list(cache["a b"]) == list(cache["a_b"]) == ["m1", "m2", "m3"]


def test_a_change_by_another_writer_is_seen(table_bank, root):
    table_bank.add_vector("a", "m1", "exact")
    other = LocalEmbedbank(root_path=str(root), embedding_client=TableClient(TABLE))
    other.add_vector("a", "m2", "near")
    table_bank.add_vector("a", "m3", "close")
    assert list(json.loads(vectors_file(root).read_text())) == ["m1", "m2", "m3"]


def test_eight_threads_adding_to_one_agent_lose_nothing(bank, root):
    def add(n):
        for i in range(25):
            bank.add_vector("a", f"t{n}-{i}", f"memory {n} {i}")

    threads = [threading.Thread(target=add, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(json.loads(vectors_file(root).read_text())) == 200
    assert bank.get_stats("a")["vector_count"] == 200


@pytest.mark.parametrize(
    "content, message",
    [
        (b"[1, 2]", "Expected dict, got list"),
        (b"null", "Expected dict, got NoneType"),  # the code store's vectors read null as empty
        (b"{not json", "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
        (b'\xff{"m": [1.0]}', "'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    ],
)
def test_unreadable_file_is_moved_aside_before_it_is_replaced(table_bank, root, capsys, content, message):
    path = vectors_file(root)
    path.parent.mkdir(parents=True)
    path.write_bytes(content)
    expected = "[Embedbank] Failed to load vectors: " + message
    assert table_bank._load_vectors("a") == {}
    assert table_bank._load_vectors("a") == {}  # read again: nothing was held
    assert stderr_lines(capsys) == [expected, expected]

    assert table_bank.add_vector("a", "m", "exact") == [2.0, 0.0]
    assert json.loads(path.read_text()) == {"m": [2.0, 0.0]}
    aside = [p for p in path.parent.iterdir() if p.name.startswith("vectors.json.corrupt-")]
    assert len(aside) == 1 and aside[0].read_bytes() == content
    assert stderr_lines(capsys) == [expected, "[Embedbank] Moved unreadable vectors file aside to " + str(aside[0])]


def test_stored_values_that_are_no_vectors_count_as_missing(table_bank, root):
    path = vectors_file(root)
    path.parent.mkdir(parents=True)
    path.write_text('{"m-exact": "text", "m-near": null, "m-close": [0.8, 0.6]}')
    assert table_bank._load_vectors("a") == {"m-exact": "text", "m-near": None, "m-close": [0.8, 0.6]}
    assert table_bank.get_vector("a", "m-exact") is None and table_bank.get_vector("a", "m-near") is None
    client = table_bank.embedding_client
    memories = [memory("m-exact", "exact"), memory("m-near", "near"), memory("m-close", "close")]
    assert ids(table_bank.semantic_search("a", "query", memories)) == ["m-exact", "m-close", "m-near"]
    assert client.embedded == ["query", "exact", "near"]
    assert json.loads(path.read_text()) == {"m-exact": [2.0, 0.0], "m-near": [0.6, 0.8], "m-close": [0.8, 0.6]}


def test_numbers_of_any_kind_load_as_floats(table_bank, root):
    path = vectors_file(root)
    path.parent.mkdir(parents=True)
    path.write_text('{"m": [1, 0.5, true]}')
    assert table_bank._load_vectors("a") == {"m": [1, 0.5, True]}  # as the file holds it
    assert table_bank._load_vectors("a") == {"m": [1.0, 0.5, 1.0]}
    assert table_bank.get_vector("a", "m").tolist() == [1.0, 0.5, 1.0]


@pytest.fixture
def writes_fail():
    """Every file write of the process fails (a file size limit of 8 bytes) while inside the block."""
    previous = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)

    @contextlib.contextmanager
    def block():
        resource.setrlimit(resource.RLIMIT_FSIZE, (8, hard))
        try:
            yield
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))

    yield block
    signal.signal(signal.SIGXFSZ, previous)


def test_failed_write_is_reported_as_a_failure(table_bank, root, writes_fail, capsys):
    table_bank.add_vector("a", "kept", "close")
    table_bank.add_vector("a", "also", "across")
    before = vectors_file(root).read_text()
    with writes_fail():
        added = table_bank.add_vector("a", "m", "exact")
        batch = table_bank.add_vectors_batch("a", [memory("m", "exact"), memory("n", "near")])
        deleted = table_bank.delete_vector("a", "also")
        saved = table_bank._save_vectors("a", {"m": [1.0]})
    assert (added, batch, deleted, saved) == (None, 0, False, False)
    lines = stderr_lines(capsys)
    assert len(lines) == 4
    assert all(line.startswith("[Embedbank] Failed to save vectors: [Errno 27] File too large") for line in lines)
    assert vectors_file(root).read_text() == before
    assert table_bank._load_vectors("a") == {"kept": [0.8, 0.6], "also": [0.0, 1.0]}


def test_semantic_search_with_a_failed_write_scores_only_stored_vectors(table_bank, writes_fail, capsys):
    table_bank.add_vector("a", "m-near", "near")
    with writes_fail():
        hits = table_bank.semantic_search("a", "query", MEMORIES)
    assert ids(hits) == ["m-near"]
    assert [line.split(":")[0] for line in stderr_lines(capsys)] == ["[Embedbank] Failed to save vectors"]


# --- Adding vectors ----------------------------------------------------------


def test_add_vector_with_a_failing_client_stores_nothing(table_bank, root, capsys):
    table_bank.add_vector("a", "kept", "exact")
    assert table_bank.add_vector("a", "m", "unknown") is None
    assert stderr_lines(capsys) == ["[Embedbank] Failed to add vector: cannot embed unknown"]
    assert json.loads(vectors_file(root).read_text()) == {"kept": [2.0, 0.0]}


def test_batch_adds_missing_vectors_with_one_line(table_bank, root, capsys):
    table_bank.add_vector("a", "stored", "exact")
    entries = [
        memory("stored", "near"),          # already stored
        memory("n1", "", content="near"),  # empty restatement: embedded from content
        memory("n1", "close"),             # same id later in the list: embedded once
        memory("", "close"),               # no id
        {"id": "n2"},                      # no text
        memory("bad", "unknown"),          # the client fails
        memory("n3", "across"),
    ]
    assert table_bank.add_vectors_batch("a", entries) == 2
    assert json.loads(vectors_file(root).read_text()) == {"stored": [2.0, 0.0], "n1": [0.6, 0.8], "n3": [0.0, 1.0]}
    assert table_bank.embedding_client.embedded == ["exact", "near", "unknown", "across"]
    assert stderr_lines(capsys) == ["[Embedbank] Failed to embed bad: cannot embed unknown",
                                    "[Embedbank] Added 2 vectors for a"]


@pytest.mark.parametrize("entries", [[], [{"id": None, "content": "near"}, {"id": "x"}], [memory("bad", "unknown")]])
def test_batch_that_stores_nothing_writes_nothing(table_bank, root, capsys, entries):
    assert table_bank.add_vectors_batch("a", entries) == 0
    assert not vectors_file(root).exists()
    assert not any(line.startswith("[Embedbank] Added") for line in stderr_lines(capsys))


def test_batch_record_without_get_fails_and_saves_nothing(table_bank, root):
    with pytest.raises(AttributeError, match="'list' object has no attribute 'get'"):
        table_bank.add_vectors_batch("a", [memory("m", "exact"), ["not", "a", "record"]])
    assert not vectors_file(root).exists()


# --- Semantic search ---------------------------------------------------------


@pytest.mark.parametrize(
    "top_k, threshold, expected",
    [
        (5, 0.0, ["m-exact", "m-close", "m-near", "m-across"]),
        (2, 0.0, ["m-exact", "m-close"]),
        (-1, 0.0, ["m-exact", "m-close", "m-near"]),
        (0, 0.0, []),
        (99, -1.0, ["m-exact", "m-close", "m-near", "m-across", "m-away"]),
        (5, 0.6, ["m-exact", "m-close", "m-near"]),  # exactly at the threshold stays
        (5, 0.61, ["m-exact", "m-close"]),
        (10**30, 0.0, ["m-exact", "m-close", "m-near", "m-across"]),
        (-10**30, 0.0, []),
    ],
)
def test_semantic_search_order(table_bank, top_k, threshold, expected):
    hits = table_bank.semantic_search("a", "query", MEMORIES, top_k=top_k, threshold=threshold)
    assert ids(hits) == expected
    scores = {"m-exact": 1.0, "m-close": 0.8, "m-near": 0.6, "m-across": 0.0, "m-away": -0.6}
    for hit in hits:
        assert hit["semantic_score"] == pytest.approx(scores[hit["id"]])
        assert list(hit) == ["id", "lossless_restatement", "semantic_score"]


def test_semantic_search_embeds_missing_vectors_once_and_keeps_them(table_bank, root, capsys):
    memories = MEMORIES + [memory("m-bad", "unknown"), memory("", "exact"), {"content": "exact"},
                           memory("m-twin", "close"), memory("m-twin", "close")]
    hits = table_bank.semantic_search("a", "query", memories, top_k=10)
    assert ids(hits) == ["m-exact", "m-close", "m-twin", "m-twin", "m-near", "m-across"]
    assert stderr_lines(capsys) == ["[Embedbank] Failed to add vector: cannot embed unknown"]
    stored = json.loads(vectors_file(root).read_text())
    assert list(stored) == ["m-across", "m-near", "m-away", "m-exact", "m-close", "m-twin"]
    client = table_bank.embedding_client
    client.embedded.clear()
    assert ids(table_bank.semantic_search("a", "query", MEMORIES)) == ids(hits)[:1] + ["m-close", "m-near", "m-across"]
    assert client.embedded == ["query"]


def test_semantic_search_finds_stored_vectors_in_any_list_order(table_bank):
    expected = ids(table_bank.semantic_search("a", "query", MEMORIES))
    for memories in (MEMORIES[::-1], MEMORIES[2:] + MEMORIES[:2], MEMORIES[::2] + MEMORIES[1::2]):
        assert ids(table_bank.semantic_search("a", "query", memories)) == expected
    assert table_bank.embedding_client.embedded.count("exact") == 1


def test_semantic_search_keeps_ties_in_list_order(table_bank):
    memories = [memory("first", "near"), memory("second", "exact"), memory("third", "near")]
    assert ids(table_bank.semantic_search("a", "query", memories)) == ["second", "first", "third"]


def test_semantic_search_without_auto_embed_uses_stored_vectors_only(root):
    bank = LocalEmbedbank(root_path=str(root), embedding_client=TableClient(TABLE), auto_embed=False)
    assert bank.semantic_search("a", "query", MEMORIES) == []
    assert not vectors_file(root).exists()
    bank.add_vector("a", "m-near", "near")
    assert ids(bank.semantic_search("a", "query", MEMORIES)) == ["m-near"]


def test_semantic_search_with_nothing_to_search_or_no_query_vector(table_bank, root, capsys):
    assert table_bank.semantic_search("a", "query", []) == []
    assert table_bank.embedding_client.embedded == []
    assert table_bank.semantic_search("a", "unknown", MEMORIES) == []
    assert stderr_lines(capsys) == ["[Embedbank] Failed to embed query: cannot embed unknown"]
    assert not vectors_file(root).exists()


def test_semantic_search_with_the_default_client_ranks_similar_text_first(bank):
    memories = [memory("cats", "my cat sleeps on the sofa all day"),
                memory("db", "the database migration failed on the orders table"),
                memory("trip", "we booked a train to the mountains")]
    assert ids(bank.semantic_search("a", "database migration of the orders table", memories))[0] == "db"
    hits = bank.semantic_search("a", "database migration of the orders table", memories)
    assert all(isinstance(hit["semantic_score"], float) for hit in hits)


def test_semantic_search_record_errors(table_bank, root):
    with pytest.raises(AttributeError):
        table_bank.semantic_search("a", "query", [memory("m", "exact"), "not a record"])
    with pytest.raises(TypeError, match=r"^Argument 'entry_id' has incorrect type \(expected str, got int\)$"):
        table_bank.semantic_search("a", "query", [memory(7, "exact")])
    with pytest.raises(TypeError, match=r"^Argument 'text' has incorrect type \(expected str, got list\)$"):
        table_bank.semantic_search("a", "query", [memory("m", ["exact"])])
    assert not vectors_file(root).exists()


# --- Keyword search ----------------------------------------------------------


def test_keyword_search_worked_example(bank):
    record = memory("m", "The project deadline moved to Friday", keywords=["deadline"], topic="work",
                    importance=0.8)
    hits = bank.keyword_search("Project deadline moved", [record])
    assert hits == [{**record, "keyword_score": 12.15}]
    assert hits[0] is not record and "keyword_score" not in record


@pytest.mark.parametrize(
    "query, record, score",
    [
        # text words: (0.3 + 0.05 * length) each, times (0.5 + share matched) times (1 + importance)
        ("deadline", memory("m", "a deadline"), 0.7 * 1.5 * 1.5),
        ("cat", memory("m", "concatenate"), 0.45 * 1.5 * 1.5),
        ("alpha beta", memory("m", "beta then alpha"), (0.55 + 0.5) * 1.5 * 1.5),
        # the phrase bonus needs two words in the query's order
        ("alpha beta", memory("m", "alpha beta"), (2.0 + 0.55 + 0.5) * 1.5 * 1.5),
        ("alpha alpha", memory("m", "alpha alpha"), (2.0 + 0.55 + 0.55) * 1.5 * 1.5),
        # keyword either way round, topic, person: once each per word
        ("deadline", memory("m", "deadline", keywords=["dead", "line"]), (0.7 + 0.6) * 1.5 * 1.5),
        ("dead", memory("m", "dead", keywords=["Deadline"]), (0.5 + 0.6) * 1.5 * 1.5),
        ("dead", memory("m", "dead", keywords=[""]), (0.5 + 0.6) * 1.5 * 1.5),
        ("work", memory("m", "work", topic="Homework"), (0.5 + 0.4) * 1.5 * 1.5),
        ("ali", memory("m", "ali", persons=["Alice", "Alibaba"]), (0.45 + 0.5) * 1.5 * 1.5),
        # importance
        ("deadline", memory("m", "deadline", importance=0), 0.7 * 1.5),
        ("deadline", memory("m", "deadline", importance=True), 0.7 * 1.5 * 2),
        ("deadline", memory("m", "deadline", importance=2), 0.7 * 1.5 * 3),
        # half the words in the text
        ("alpha gamma", memory("m", "alpha"), 0.55 * 1.0 * 1.5),
        # content when the restatement is empty; stop words only: used as they are
        ("what about those", memory("m", "", content="What about those"),
         (2.0 + 0.5 + 0.55 + 0.55) * 1.5 * 1.5),
    ],
)
def test_keyword_score_rows(bank, query, record, score):
    assert bank.keyword_search(query, [record]) == [{**record, "keyword_score": round(score, 3)}]


@pytest.mark.parametrize(
    "query, record",
    [
        ("deadline", memory("m", "nothing here", keywords=["deadline"], topic="deadline", persons=["deadline"],
                            importance=100)),                         # matches only outside the text
        ("an of it", memory("m", "an of it")),                        # no word longer than 2 characters
        ("abcd wxyz", memory("m", "abcd", importance=-0.4)),          # exactly 0.3 is left out
        ("deadline", memory("m", "deadline", importance=float("nan"))),
    ],
)
def test_keyword_search_leaves_out(bank, query, record):
    assert bank.keyword_search(query, [record]) == []


def test_keyword_search_order_ties_and_top_k(bank):
    memories = [
        memory("low", "alpha", importance=0.0),
        memory("tie1", "alpha beta"),
        memory("high", "alpha beta", importance=1.0),
        memory("tie2", "alpha beta"),
        {"content": "alpha", "keyword_score": 99},
    ]
    assert ids(bank.keyword_search("alpha beta", memories[:4], top_k=10)) == ["high", "tie1", "tie2", "low"]
    assert ids(bank.keyword_search("alpha beta", memories[:4], top_k=-1)) == ["high", "tie1", "tie2"]
    assert bank.keyword_search("alpha beta", memories, top_k=0) == []
    kept_key = bank.keyword_search("alpha", memories[4:])
    assert kept_key == [{"content": "alpha", "keyword_score": 1.238}]


@pytest.mark.parametrize(
    "record, error, message",
    [
        ("text", AttributeError, "'str' object has no attribute 'get'"),
        (memory("m", "alpha", keywords=None), TypeError, "'NoneType' object is not iterable"),
        (memory("m", "alpha", persons=[1]), AttributeError, "'int' object has no attribute 'lower'"),
        (memory("m", "alpha", topic=None), AttributeError, "'NoneType' object has no attribute 'lower'"),
        (memory("m", "alpha", importance="high"), TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
    ],
)
def test_keyword_search_record_errors(bank, record, error, message):
    with pytest.raises(error) as info:
        bank.keyword_search("alpha", [memory("ok", "alpha"), record])
    assert str(info.value) == message


# --- Hybrid search -----------------------------------------------------------


def test_hybrid_search_with_semantic_hits_only(table_bank):
    memories = [
        memory("m-near", "near", keywords=["apple"]),
        memory("m-exact", "exact"),
        {"lossless_restatement": "across", "keywords": ["apple"]},  # no id: never a hybrid hit
        memory("m-away", "away", keywords=["apple"], importance=1.0),
    ]
    # No text holds a query word, so only the semantic pass finds records (keywords alone never do).
    client = table_bank.embedding_client
    client.vectors["apple query"] = [1.0, 0.0]
    hits = table_bank.hybrid_search("a", "apple query", memories, top_k=5)
    assert ids(hits) == ["m-exact", "m-near"]
    exact, near = hits
    assert exact == {**memories[1], "semantic_score": 1.0, "hybrid_score": 0.6, "keyword_score": 0.0}
    assert list(near) == ["id", "lossless_restatement", "keywords", "semantic_score", "hybrid_score", "keyword_score"]
    assert near["semantic_score"] == 0.6 and near["hybrid_score"] == 0.36


def test_hybrid_search_key_order_and_weights(table_bank):
    client = table_bank.embedding_client
    client.vectors["exact deadline"] = [1.0, 0.0]
    memories = [
        memory("both", "exact deadline"),      # best in both passes
        memory("words", "near deadline"),      # found by both, semantically second
        {"id": "kw-only", "content": "deadline only", "keyword_score": 5},
    ]
    client.vectors["near deadline"] = [0.6, 0.8]
    client.vectors["deadline only"] = [-0.6, -0.8]  # no semantic hit
    hits = table_bank.hybrid_search("a", "exact deadline", memories)
    assert ids(hits) == ["both", "words", "kw-only"]
    assert hits[0]["hybrid_score"] == 1.0 and hits[0]["semantic_score"] == 1.0 and hits[0]["keyword_score"] == 1.0
    kw_only = hits[2]
    assert list(kw_only) == ["id", "content", "keyword_score", "hybrid_score", "semantic_score"]
    assert kw_only["semantic_score"] == 0.0

    weighted = table_bank.hybrid_search("a", "exact deadline", memories, semantic_weight=0.0, keyword_weight=1.0)
    assert [hit["hybrid_score"] for hit in weighted] == [hit["keyword_score"] for hit in weighted]
    at_threshold = table_bank.hybrid_search("a", "exact deadline", memories, threshold=1.0)
    assert ids(at_threshold) == ["both"]


def test_hybrid_search_without_a_query_vector_uses_keywords(table_bank, capsys):
    memories = [memory("m1", "alpha beta"), memory("m2", "alpha")]
    hits = table_bank.hybrid_search("a", "alpha beta", memories)
    assert ids(hits) == ["m1", "m2"]
    assert hits[0]["hybrid_score"] == 0.4 and all(hit["semantic_score"] == 0.0 for hit in hits)
    assert stderr_lines(capsys) == ["[Embedbank] Failed to embed query: cannot embed alpha beta"]


def test_hybrid_search_keyword_only_hit_outside_the_semantic_candidates(table_bank):
    client = table_bank.embedding_client
    client.vectors["plum"] = [1.0, 0.0]
    client.vectors["plum stone"] = [0.1, 0.995]  # similar, but fourth: top_k 1 takes three candidates
    memories = [memory("exact", "exact"), memory("close", "close"), memory("near", "near"),
                memory("plum", "plum stone")]
    hits = table_bank.hybrid_search("a", "plum", memories, top_k=1, semantic_weight=0.1, keyword_weight=1.0)
    assert ids(hits) == ["plum"]
    assert hits[0]["semantic_score"] == 0.0 and hits[0]["hybrid_score"] == 1.0
    assert list(hits[0]) == ["id", "lossless_restatement", "keyword_score", "hybrid_score", "semantic_score"]


@pytest.mark.parametrize(
    "top_k, expected",
    [
        (1, ["m-exact"]),
        (2**62, ["m-exact", "m-close", "m-near", "m-across"]),
        (10**30, ["m-exact", "m-close", "m-near", "m-across"]),
        # each pass keeps all but its last 3 hits, then the last hit goes
        (-1, []),
    ],
)
def test_hybrid_search_top_k(table_bank, top_k, expected):
    hits = table_bank.hybrid_search("a", "query", MEMORIES, top_k=top_k)
    assert ids(hits) == expected
    assert [hit["hybrid_score"] for hit in hits] == [0.6, 0.48, 0.36, 0.0][:len(hits)]


@pytest.mark.parametrize("memories, top_k", [([], 5), (MEMORIES, 0)])
def test_hybrid_search_with_nothing_to_return(table_bank, memories, top_k):
    assert table_bank.hybrid_search("a", "query", memories, top_k=top_k) == []


# --- Arguments -----------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda b: b.add_vector(1, "m", "t"), "Argument 'agent_id' has incorrect type (expected str, got int)"),
        (lambda b: b.get_vector("a", None), "Argument 'entry_id' has incorrect type (expected str, got NoneType)"),
        (lambda b: b.add_vectors_batch("a", ()), "Argument 'entries' has incorrect type (expected list, got tuple)"),
        (lambda b: b.keyword_search("q", {}), "Argument 'memories' has incorrect type (expected list, got dict)"),
        (lambda b: b.keyword_search("q", [], top_k="5"), "Argument 'top_k' has incorrect type (expected int, got str)"),
        (lambda b: b.hybrid_search("a", "q", [], threshold=None),
         "Argument 'threshold' has incorrect type (expected float, got NoneType)"),
        (lambda b: b._save_vectors("a", []), "Argument 'vectors' has incorrect type (expected dict, got list)"),
        (lambda b: embedbank.get_embedbank(root_path=None),
         "Argument 'root_path' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_types(table_bank, call, message):
    with pytest.raises(TypeError) as info:
        call(table_bank)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2], [1, 2]),
        (embedding.create_vector([0.5]), [0.5]),
        ((0.25,), [0.25]),
        (type("Data", (), {"data": [0.75]})(), [0.75]),
    ],
)
def test_to_list(value, expected):
    assert LocalEmbedbank._to_list(value) == expected
