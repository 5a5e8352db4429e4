"""The code ingestion builder: keyword enrichment, embedding text, the pass."""

import copy
import hashlib
import json

import pytest

from tarvoline_mcp.brisol import embedding
from tarvoline_mcp.brisol_coding import sourceintake
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

from log_support import error_lines

LOGGER = "tarvoline_mcp.brisol_coding.sourceintake"

RESET_CONTENT = (
    "line:10 @app.route('/api/users/<int:user_id>/reset', methods=['POST']) "
    "line:11 def reset_password(self, user_id): "
    "line:12     user = db.query('users').get(user_id) "
    "line:13     if not user: "
    "line:14         raise UserNotFound(user_id) "
    "line:15 from auth.tokens import make_token"
)


@pytest.fixture
def store(root):
    return CodingContextStore(root_path=str(root))


@pytest.fixture
def intake(store, bank):
    return Sourceintake(store, bank)


def test_module_names_its_argument_types():
    assert sourceintake.CodingContextStore is CodingContextStore
    assert sourceintake.Sourceembedbank is Sourceembedbank
    assert sourceintake.RemoteEmbeddingClient is embedding.RemoteEmbeddingClient
    assert sourceintake.CodeChunk.__name__ == "CodeChunk"


def test_client_comes_from_the_vector_store_unless_given(store, bank):
    assert Sourceintake(store, bank).embedding_client is bank.embedding_client
    own = embedding.RemoteEmbeddingClient()
    built = Sourceintake(store, bank, embedding_client=own)
    assert built.embedding_client is own and built.store is store and built.embedbank is bank


# --- keyword enrichment --------------------------------------------------------------


@pytest.mark.parametrize(
    "record, expected",
    [
        ({"name": "getUserById"}, {"getUserById", "get", "user", "by", "id"}),
        ({"name": "HTTPServer"}, {"HTTPServer", "server"}),
        ({"name": "parse_json_data", "type": "function"}, {"parse_json_data", "parse", "json", "data", "function"}),
        (
            {"name": "UserService.reset_password", "type": "method"},
            {"UserService.reset_password", "user", "service", "reset", "password", "userservice.reset",
             "userservice", "reset_password", "method"},
        ),
        ({"name": "a.b"}, {"a.b"}),
        ({"name": "None", "keywords": ["True", "x", "ok"]}, {"None", "True", "ok"}),
        ({"name": "login", "keywords": ["Login"]}, {"Login", "login"}),
        (
            {
                "name": "reset_password",
                "type": "method",
                "summary": "Handles PasswordReset requests through the REST api with JWT tokens",
                "content": RESET_CONTENT,
            },
            {"reset_password", "reset", "password", "method", "app.route", "users", "users_table",
             "/api/users/<int:user_id>/reset", "api", "<int:user_id>", "post", "tokens", "make_token",
             "usernotfound", "app", "route", "db", "query", "handles", "passwordreset", "rest", "jwt"},
        ),
        ({"summary": "Caches values in redis with a ttl; uses oauth"}, {"caches", "redis", "ttl", "oauth"}),
        ({"content": "methods=[\"GET\", 'PUT'] self.save() cls.make() x.go()"}, {"put", "save", "make", "go"}),
        ({"content": "from . import x; import os.path; except ValueError:"}, {"path", "valueerror"}),
        ({"content": "db.select('Orders') q.from (\"items\")"}, {"db", "select", "from", "orders", "orders_table", "items", "items_table"}),
        ({"keywords": {"dict_key": 1, "k": 2}}, {"dict_key"}),
        ({"keywords": "text"}, set()),
        ({"name": "", "content": "", "summary": None, "type": 0}, set()),
        ({"type": "NONE"}, set()),
    ],
)
def test_enrich_keywords(record, expected):
    given = copy.deepcopy(record)
    result = Sourceintake._enrich_keywords(given)
    assert result is given
    assert set(result["keywords"]) == expected
    assert len(result["keywords"]) == len(expected)
    assert {k: v for k, v in result.items() if k != "keywords"} == {k: v for k, v in record.items() if k != "keywords"}
    assert set(Sourceintake._enrich_keywords(result)["keywords"]) == expected  # a second run adds nothing


def test_enrich_keywords_lists_terms_in_the_order_first_found():
    record = {"keywords": ["Login"], "name": "getUser", "content": "db.query('Users')", "type": "function"}
    assert Sourceintake._enrich_keywords(record)["keywords"] == [
        "Login", "getUser", "get", "user", "users", "users_table", "db", "query", "function"
    ]


@pytest.mark.parametrize(
    "chunk, message",
    [
        ([], "Argument 'chunk' has incorrect type (expected dict, got list)"),
        ({"keywords": None}, "'NoneType' object is not iterable"),
        ({"keywords": [["a"]]}, "unhashable type: 'list'"),
        ({"name": 5}, "expected string or bytes-like object, got 'int'"),
        ({"content": ["x"]}, "expected string or bytes-like object, got 'list'"),
    ],
)
def test_enrich_keywords_type_errors(chunk, message):
    with pytest.raises(TypeError) as info:
        Sourceintake._enrich_keywords(chunk)
    assert str(info.value) == message


# --- embedding text and question hints ------------------------------------------------------

ROUTE_CONTENT = (
    "line:10 @app.route('/api/users/reset', methods=['POST']) "
    "line:11 @login_required "
    "line:12 def reset_password(self, user_id): "
    "line:13     user = db.query('users').get(user_id) "
    "line:14     if not user: "
    "line:15         raise UserNotFound(user_id) "
    "line:16     return jwt.encode(user)"
)


@pytest.mark.parametrize(
    "record, lines",
    [
        (
            {
                "name": "UserService.reset_password",
                "type": "method",
                "summary": "Resets a user's password.",
                "start_line": 10,
                "end_line": 16,
                "keywords": ["reset_password", "password"],
                "content": ROUTE_CONTENT,
            },
            [
                "method UserService.reset_password",
                "Method reset_password of class UserService",
                "Resets a user's password.",
                ROUTE_CONTENT,
                "Decorators: @app.route('/api/users/reset', methods=['POST']), @login_required",
                "HTTP methods: 'POST'",
                "Database tables: users",
                "Exceptions: UserNotFound",
                "Related questions: What does reset_password do? | How does reset_password work? | "
                "How does UserService handle reset_password? | Which functions interact with the users table? | "
                "How is the users table used?",
                "Keywords: reset_password, password",
                "Lines: 10-16",
            ],
        ),
        ({"name": "foo"}, ["foo"]),
        ({"type": "function"}, ["function", "Related questions: What does  do? | How does  work?"]),
        ({"end_line": 5}, ["Lines: 0-5"]),
        ({}, []),
        ({"name": "Outer.Inner.run", "type": "function"}, [
            "function Outer.Inner.run",
            "Method run of class Outer.Inner",
            "Related questions: What does run do? | How does run work? | How does Outer handle run?",
        ]),
        ({"summary": "first line\nsecond line", "start_line": 3.0}, ["first line\nsecond line", "Lines: 3.0-0"]),
        ({"name": "q", "content": "a.query('t') b.delete ( \"t\" ) c.from('u') except KeyError: raise KeyError"}, [
            "q",
            "a.query('t') b.delete ( \"t\" ) c.from('u') except KeyError: raise KeyError",
            "Database tables: t, u",
            "Exceptions: KeyError",
            "Related questions: Which functions interact with the t table? | How is the t table used?",
        ]),
    ],
)
def test_prepare_embedding_text(intake, record, lines):
    given = copy.deepcopy(record)
    assert intake._prepare_embedding_text(given) == "\n".join(lines)
    assert given == record


def test_embedding_text_shows_600_characters_but_reads_all_content(intake):
    content = "x" * 700 + " raise LateError"
    text = intake._prepare_embedding_text({"content": content})
    assert text.split("\n") == ["x" * 600, "Exceptions: LateError"]
    assert intake._prepare_embedding_text({"content": "é" * 601}) == "é" * 600


@pytest.mark.parametrize(
    "record, hints",
    [
        ({"type": "class"}, ["What does the  class do?", "How does  work?"]),
        ({"type": "class", "name": "Cache", "content": "x.query('orders')"}, [
            "What does the Cache class do?", "How does Cache work?",
            "Which functions interact with the orders table?", "How is the orders table used?",
        ]),
        ({"type": "block", "summary": "Runs the Migration that refreshes TOKEN storage"}, [
            "How are database schema changes managed?", "What happens when a token expires?",
        ]),
        ({"type": "Function", "name": "f"}, []),
        ({"content": "uses bcrypt; lru cache; rate limit; send_email"}, [
            "How is security implemented?", "What security measures are in place?",
            "How is caching used?", "How to improve performance?", "How are API endpoints protected?",
        ]),
        ({"content": "SMTP"}, ["How are emails sent?"]),
        ({"content": "passwords tokens"}, []),
        ({"summary": "On passwords RESET"}, ["What happens when a user forgets their password?"]),
        ({"content": "db.select('a') db.query( 'b' ) db.update(x)"}, [
            "Which functions interact with the b table?", "How is the b table used?",
        ]),
    ],
)
def test_generate_qa_hints(record, hints):
    assert Sourceintake._generate_qa_hints(record) == hints


# --- the ingestion pass ----------------------------------------------------------------------

FIXTURE_FILES = {
    "app/users.py": (
        "from app.db import db\n\n\n"
        "class UserService:\n"
        "    \"\"\"Users and their passwords.\"\"\"\n\n"
        "    def get_user_by_id(self, user_id):\n"
        "        return db.query('users').get(user_id)\n\n"
        "    def reset_password(self, user_id):\n"
        "        user = self.get_user_by_id(user_id)\n"
        "        if not user:\n"
        "            raise KeyError(user_id)\n"
        "        user.password = None\n"
    ),
    "app/cache.py": (
        "import functools\n\n\n"
        "@functools.lru_cache(maxsize=128)\n"
        "def fibonacci(n):\n"
        "    return n if n < 2 else fibonacci(n - 1) + fibonacci(n - 2)\n\n\n"
        "TTL = 30\n"
    ),
    "README.md": "# Fixture\n\nA tiny project to index.\n",
}


@pytest.fixture
def project(tmp_path):
    for name, text in FIXTURE_FILES.items():
        path = tmp_path / "project" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path / "project"


def chunk_project(project):
    """The records the coding facade hands the builder, per file."""
    slicewright = pytest.importorskip("tarvoline_mcp.brisol_coding.slicewright")
    files = {}
    for name in sorted(FIXTURE_FILES):
        path = str(project / name)
        content = (project / name).read_text(encoding="utf-8", errors="replace")
        language = slicewright.detect_language(path)
        records = [c.to_dict() for c in slicewright.Slicewright.get_chunker(language).chunk_file(content, path)]
        for record in records:
            if not record.get("summary"):
                record["summary"] = "Code unit: " + (record.get("name") or "unnamed")
        files[path] = (language, records)
    return files


def test_indexing_a_project_end_to_end(intake, store, bank, project, root, caplog):
    files = chunk_project(project)
    originals = copy.deepcopy(files)
    for path, (language, records) in files.items():
        result = intake.process_file_chunks(agent_id="dev", file_path=path, chunks=records, language=language)
        assert result == {"file_path": path, "message": f"File chunks stored. Count: {len(records)}"}
    assert files == originals  # the caller's records are not changed
    assert error_lines(caplog, LOGGER) == []

    vectors = json.loads((root / "agents" / "dev" / "vectors.json").read_text())
    contexts = store._load_agent_data("dev", "file_contexts")
    assert sorted(c["file_path"] for c in contexts) == sorted(files)
    stored = [chunk for context in contexts for chunk in context["chunks"]]
    assert len(stored) == sum(len(records) for _, records in files.values())
    for chunk in stored:
        assert chunk["embedding_id"] == chunk["hash_id"] and "vector" not in chunk
        assert store.get_cached_chunk(chunk["hash_id"]) is not None
        # The stored vector is the embedding of the record's text as it was stored.
        expected = bank.embedding_client.embed_batch([intake._prepare_embedding_text(chunk)])[0]
        assert vectors[chunk["hash_id"]] == expected
    assert set(vectors) == {chunk["hash_id"] for chunk in stored}


def test_second_pass_embeds_nothing(store, bank, root):
    client = CountingClient()
    intake = Sourceintake(store, bank, embedding_client=client)
    records = [{"name": "f", "type": "function", "content": "def f(): pass"}, {"content": "x = 1"}]
    intake.process_file_chunks("dev", "a.py", records)
    before = (root / "agents" / "dev" / "vectors.json").stat().st_mtime_ns
    result = intake.process_file_chunks("dev", "a.py", records)
    assert result["message"] == "File chunks stored. Count: 2"
    assert client.batches == [2]
    assert (root / "agents" / "dev" / "vectors.json").stat().st_mtime_ns == before


class CountingClient:
    """A caller's own client: the default embedding, batch sizes recorded."""

    def __init__(self, result=None):
        self.batches = []
        self.result = result
        self.inner = embedding.RemoteEmbeddingClient()

    def embed(self, text):
        return self.inner.embed(text)

    def embed_batch(self, texts):
        self.batches.append(len(texts))
        if self.result is not None:
            return self.result(texts)
        return self.inner.embed_batch(texts)


THREE = [{"content": "alpha = 1"}, {"content": "beta = 2"}, {"content": "gamma = 3"}]


def hash_of(content):
    return hashlib.sha256(" ".join(content.split()).encode()).hexdigest()


def stored_vectors(bank):
    return bank._load_vectors("dev")


def test_a_failing_batch_is_logged_and_the_file_still_stored(store, bank, caplog):
    def boom(texts):
        raise RuntimeError("embedding service down")

    intake = Sourceintake(store, bank, embedding_client=CountingClient(boom))
    result = intake.process_file_chunks("dev", "a.py", copy.deepcopy(THREE))
    assert result == {"file_path": "a.py", "message": "File chunks stored. Count: 3"}
    assert error_lines(caplog, LOGGER) == ["Batch embedding failed: embedding service down"]
    assert stored_vectors(bank) == {}
    assert all(store.get_cached_chunk(hash_of(r["content"])) for r in THREE)
    # The next pass that meets the hashes embeds them.
    Sourceintake(store, bank).process_file_chunks("dev", "a.py", copy.deepcopy(THREE))
    assert set(stored_vectors(bank)) == {hash_of(r["content"]) for r in THREE}


@pytest.mark.parametrize("count", [0, 2, 4])
def test_a_client_returning_another_number_of_vectors_stores_none(store, bank, caplog, count):
    client = CountingClient(lambda texts: [[0.5, 0.5]] * count)
    intake = Sourceintake(store, bank, embedding_client=client)
    result = intake.process_file_chunks("dev", "a.py", copy.deepcopy(THREE))
    assert result["message"] == "File chunks stored. Count: 3"
    assert stored_vectors(bank) == {}
    assert error_lines(caplog, LOGGER) == [
        f"Batch embedding failed: the embedding client returned {count} vectors for 3 texts; none stored"
    ]


class Row:
    def __init__(self, values):
        self.values = values

    def tolist(self):
        return self.values


def test_vectors_are_stored_until_one_is_not_a_list(store, bank, caplog):
    client = CountingClient(lambda texts: [Row([0.25]), [0.5], (0.75,)])
    Sourceintake(store, bank, embedding_client=client).process_file_chunks("dev", "a.py", copy.deepcopy(THREE))
    assert stored_vectors(bank) == {hash_of("alpha = 1"): [0.25], hash_of("beta = 2"): [0.5]}
    assert error_lines(caplog, LOGGER) == [
        "Batch embedding failed: Argument 'vector' has incorrect type (expected list, got tuple)"
    ]


def test_an_interrupt_in_the_client_is_not_swallowed(store, bank):
    def interrupt(texts):
        raise KeyboardInterrupt

    intake = Sourceintake(store, bank, embedding_client=CountingClient(interrupt))
    with pytest.raises(KeyboardInterrupt):
        intake.process_file_chunks("dev", "a.py", copy.deepcopy(THREE))


def test_record_edge_cases(store, bank):
    client = CountingClient()
    intake = Sourceintake(store, bank, embedding_client=client)
    records = [
        {"hash_id": "abc", "content": ""},
        {"hash_id": "def", "name": "parse", "type": "function"},
        {"name": "nothing"},
        {"content": "  same \n text ", "vector": [9.0]},
        {"content": "same text", "name": "second"},
        {},
    ]
    intake.process_file_chunks("dev", "a.py", records)
    same = hash_of("same text")
    stored = store._load_agent_data("dev", "file_contexts")[0]["chunks"]
    assert [c.get("hash_id") for c in stored] == ["abc", "def", None, same, same, None]
    assert [c.get("embedding_id") for c in stored] == ["abc", "def", None, same, same, None]
    assert all("vector" not in c for c in stored)
    assert stored[2]["keywords"] == ["nothing"]
    assert client.batches == [3]  # "abc" has no text to embed; both "same text" records do
    vectors = stored_vectors(bank)
    assert list(vectors) == ["def", same]
    assert vectors["def"] == client.inner.embed("function parse\nRelated questions: What does parse do? | "
                                                 "How does parse work?\nKeywords: parse, function")
    assert "name" not in store.get_cached_chunk(same)  # the first record of a hash is registered
    assert store.get_cached_chunk("abc") is not None


def test_empty_file_makes_no_calls(store, bank):
    client = CountingClient()
    result = Sourceintake(store, bank, embedding_client=client).process_file_chunks("dev", "a.py", [])
    assert result == {"file_path": "a.py", "message": "File chunks stored. Count: 0"}
    assert client.batches == []


class RecordingVectors:
    def __init__(self, client):
        self.embedding_client = client
        self.calls = []
        self.vectors = {}

    def get_vector(self, agent_id, hash_id):
        self.calls.append(("get_vector", agent_id, hash_id))
        return self.vectors.get(hash_id)

    def add_vector_raw(self, agent_id, hash_id, vector):
        self.calls.append(("add_vector_raw", agent_id, hash_id))
        self.vectors[hash_id] = vector


class RecordingStore:
    def __init__(self):
        self.registered = []
        self.stored = None
        self.result = object()

    def cache_chunk(self, record):
        self.registered.append(record)

    def store_file_chunks(self, **kwargs):
        self.stored = kwargs
        return self.result


def test_foreign_stores_are_called_through_their_methods():
    vectors = RecordingVectors(CountingClient(lambda texts: [[float(len(t))] for t in texts]))
    store = RecordingStore()
    intake = Sourceintake(store, vectors)
    records = [{"content": "one = 1"}, {"name": "plain"}, {"content": "two = 2", "hash_id": "h2"}]
    result = intake.process_file_chunks("dev", "a.py", records, language="python", session_id="s1")
    assert result is store.result
    h1 = hash_of("one = 1")
    assert vectors.calls == [
        ("get_vector", "dev", h1), ("get_vector", "dev", "h2"),
        ("add_vector_raw", "dev", h1), ("add_vector_raw", "dev", "h2"),
    ]
    assert [r["hash_id"] for r in store.registered] == [h1, "h2"]
    assert store.stored["agent_id"] == "dev" and store.stored["file_path"] == "a.py"
    assert store.stored["language"] == "python" and store.stored["session_id"] == "s1"
    assert [c.get("hash_id") for c in store.stored["chunks"]] == [h1, None, "h2"]


def test_errors_of_a_foreign_store_reach_the_caller(bank):
    class Failing(RecordingStore):
        def cache_chunk(self, record):
            raise ValueError("registry is read-only")

    with pytest.raises(ValueError, match="registry is read-only"):
        Sourceintake(Failing(), bank).process_file_chunks("dev", "a.py", [{"content": "x = 1"}])


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "a.py", []), "Argument 'agent_id' has incorrect type (expected str, got int)"),
        (("dev", None, []), "Argument 'file_path' has incorrect type (expected str, got NoneType)"),
        (("dev", "a.py", ()), "Argument 'chunks' has incorrect type (expected list, got tuple)"),
        (("dev", "a.py", [], None), "Argument 'language' has incorrect type (expected str, got NoneType)"),
        (("dev", "a.py", [], "auto", 0), "Argument 'session_id' has incorrect type (expected str, got int)"),
        (("dev", "a.py", [{"content": "x"}, "y"]), "Argument 'chunk' has incorrect type (expected dict, got str)"),
        (("dev", "a.py", [{"content": "x"}, {"keywords": 3}]), "'int' object is not iterable"),
        (("dev", "a.py", [{"hash_id": 5, "content": "x"}]), "Argument 'hash_id' has incorrect type (expected str, got int)"),
    ],
)
def test_bad_input_fails_before_anything_is_stored(intake, store, root, args, message):
    with pytest.raises(TypeError) as info:
        intake.process_file_chunks(*args)
    assert str(info.value) == message
    assert not (root / "agents" / "dev").exists()
    assert store._load_chunks() == {}


def test_content_that_cannot_be_encoded(intake, root):
    with pytest.raises(UnicodeEncodeError):
        intake.process_file_chunks("dev", "a.py", [{"content": "a \udc80 b"}])
    assert not (root / "agents" / "dev").exists()


def test_a_store_that_holds_its_builder_is_collected(bank):
    import gc
    import weakref

    store = RecordingStore()
    store.intake = Sourceintake(store, bank)
    alive = weakref.ref(store)
    del store
    gc.collect()
    assert alive() is None
