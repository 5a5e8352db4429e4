"""The code hybrid retriever: query reading, vocabulary, scoring and search."""

import copy
import json
import logging
import math

import pytest

from tarvoline_mcp.brisol import embedding
from tarvoline_mcp.brisol_coding import slicewright, sourceblender
from tarvoline_mcp.brisol_coding.sourceblender import Sourceblender
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

LOGGER = "tarvoline_mcp.brisol_coding.sourceblender"
AGENT = "agent-1"


@pytest.fixture
def store(root):
    return CodingContextStore(root_path=str(root))


class FixedClient:
    """An embedding client that gives every text the same vector (None: no vector)."""

    def __init__(self, vector=None):
        self.vector = vector
        self.calls = []

    def embed(self, text):
        self.calls.append(text)
        return self.vector


class FailingClient:
    def embed(self, text):
        raise RuntimeError("model offline")


class ListStore:
    """A store handed in from Python: the agent's records as a list."""

    def __init__(self, records):
        self.records = records
        self.calls = []

    def _load_agent_data(self, agent_id, data_type):
        self.calls.append((agent_id, data_type))
        return copy.deepcopy(self.records)


class DictBank:
    """A vector store handed in from Python."""

    def __init__(self, vectors, client=None):
        self.vectors = vectors
        self.embedding_client = client

    def _load_vectors(self, agent_id):
        return self.vectors


def chunk(name="", **fields):
    return {"hash_id": fields.pop("hash_id", ""), "name": name, "type": fields.pop("type", "function"),
            "summary": fields.pop("summary", ""), "content": fields.pop("content", ""),
            "start_line": fields.pop("start_line", 0), "end_line": fields.pop("end_line", 0),
            "language": "python", "token_count": 3, **fields}


def put(store, bank, records, vectors=None, agent=AGENT):
    store._save_agent_data(agent, "file_contexts", records)
    if vectors is not None:
        bank._save_vectors(agent, vectors)


def hits(result):
    return [(h["file_path"], h["chunk"]["name"], h["score"]) for h in result]


def names(result):
    return [h["chunk"]["name"] for h in result]


# --- module and construction ---------------------------------------------------------


def test_module_names_its_argument_types_and_logger():
    assert sourceblender.CodingContextStore is CodingContextStore
    assert sourceblender.Sourceembedbank is Sourceembedbank
    assert sourceblender.RemoteEmbeddingClient is embedding.RemoteEmbeddingClient
    assert sourceblender.logger is logging.getLogger(LOGGER)


def test_client_comes_from_the_vector_store_unless_given(store, bank):
    retriever = Sourceblender(store, bank)
    assert retriever.embedding_client is bank.embedding_client
    assert retriever.store is store and retriever.embedbank is bank
    own = FixedClient()
    assert Sourceblender(store=store, embedbank=bank, embedding_client=own).embedding_client is own


def test_vector_store_without_a_client_attribute_fails_construction(store):
    with pytest.raises(AttributeError):
        Sourceblender(store, object())


def test_vocabulary_tables():
    assert len(sourceblender._STOP_WORDS) == 81 and {"explain", "pull", "context", "must"} <= sourceblender._STOP_WORDS
    assert sourceblender._BROAD_INTENT_SIGNALS == {
        "all", "every", "list", "show", "related", "overview", "relevant", "associated", "connected", "involved"}
    assert len(sourceblender.FILE_EXTENSIONS) == 37 and {".zig", ".r", ".m", ".svelte"} <= sourceblender.FILE_EXTENSIONS
    concepts, synonyms = Sourceblender.CONCEPT_MAP, Sourceblender.SYNONYM_MAP
    assert len(concepts) == 25 and len(synonyms) == 17
    assert len(concepts["security"]) == 26 and "flask-login" in concepts["authentication"]
    assert synonyms["changes"] == {"update", "modify", "alter", "migration", "edit"}


# --- query analysis -------------------------------------------------------------------


@pytest.mark.parametrize(
    "token, parts",
    [
        ("getUserName", {"get", "user", "name", "getusername"}),
        ("@login_required", {"login", "required", "login_required"}),
        ("XMLParser", {"xml", "parser", "xmlparser"}),
        ("user2_name", {"user2", "name", "user", "user2_name"}),
        ("a_b", {"a_b"}),
        ("x", {"x"}),
        ("__init__", {"init"}),
        ("...", set()),
        ("ABc", {"bc", "abc"}),
        ("HTTPServerError", {"http", "server", "error", "httpservererror"}),
        ("parseJSON", {"parse", "json", "parsejson"}),
        ("Straße_Größe", {"straße", "größe", "stra", "gr", "straße_größe"}),
    ],
)
def test_decompose_compound(token, parts):
    assert Sourceblender._decompose_compound(token) == parts


@pytest.mark.parametrize(
    "query, numbers",
    [
        ("error at line 120", [120, 120]),
        ("Lines: 45 and 300", [45, 300]),
        ("line 7", [7]),
        ("see 99999 and 2024", [2024]),
        ("line 70000", [70000]),
        ("pipeline 5", []),
        ("line40x", [40]),
        ("LINE 0012", [12, 12]),
        ("line ١٢٣", [123, 123]),  # Arabic-Indic digits read as the host's int() does
        ("line 123456789012345678901234567890", [123456789012345678901234567890]),
    ],
)
def test_extract_line_numbers(query, numbers):
    assert Sourceblender._extract_line_numbers(query) == numbers


def test_expand_concepts(store, bank):
    retriever = Sourceblender(store, bank)
    cache = Sourceblender.CONCEPT_MAP["cache"]
    assert retriever._expand_concepts({"cache"}) == {"cache"} | cache
    assert "caching" in cache and "memoization" in cache and "decorator" in cache
    assert retriever._expand_concepts({"expire"}) == {"expire", "expiry", "ttl", "refresh", "timeout", "renew"}
    both = retriever._expand_concepts({"protect", "cache"})
    assert both == {"protect", "cache"} | cache | Sourceblender.SYNONYM_MAP["protect"]
    assert retriever._expand_concepts({"widget", 3}) == {"widget", 3}
    given = {"auth"}
    assert retriever._expand_concepts(keywords=given) is not given and given == {"auth"}
    assert retriever._expand_concepts(set()) == set()


@pytest.mark.parametrize(
    "query, intent",
    [
        ("Fix LINE 42", "line"),
        ("line42", "line"),
        ("lines 40-60", "symbol"),
        ("line: 40", "symbol"),
        ("show me all routes", "broad"),
        ("list users", "broad"),
        ("how is the cache invalidated", "usage"),
        ("where is the parser", "usage"),
        ("which functions use redis", "usage"),
        ("which module uses redis", "concept"),
        ("interaction", "symbol"),
        ("UserService", "symbol"),
        ("who calls save", "concept"),
        ("jwt token refresh logic", "concept"),
        ("", "symbol"),
    ],
)
def test_detect_query_intent(query, intent):
    assert Sourceblender._detect_query_intent(query) == intent


@pytest.mark.parametrize(
    "call",
    [
        lambda: Sourceblender._decompose_compound(None),
        lambda: Sourceblender._extract_line_numbers(b"line 5"),
        lambda: Sourceblender._detect_query_intent(5),
        lambda: Sourceblender._get_chunk_text_bag([]),
    ],
)
def test_analysis_argument_types(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()


def test_expand_concepts_takes_exactly_a_set(store, bank):
    with pytest.raises(TypeError, match=r"Argument 'keywords' has incorrect type \(expected set, got frozenset\)"):
        Sourceblender(store, bank)._expand_concepts(frozenset({"cache"}))


def test_chunk_text_bag():
    record = {"keywords": ["getUserName", "HTTP"], "summary": "Resets the PASSWORD.", "name": "Auth.reset_Token",
              "content": "line:1 x = İd", "type": "method"}
    assert Sourceblender._get_chunk_text_bag(record) == {
        "getusername", "http", "resets", "the", "password", "line", "1", "x", "i", "d",
        "auth.reset_token", "auth.reset", "auth", "reset", "token"}
    assert Sourceblender._get_chunk_text_bag({}) == set()
    with pytest.raises(TypeError, match="'name' must be str, got int"):
        Sourceblender._get_chunk_text_bag({"name": 5})


# --- the search entry -----------------------------------------------------------------


@pytest.fixture
def twelve(store, bank):
    """Twelve chunks that every query finds through the vector share."""
    records = [{"file_path": f"src/m{i}.py", "chunks": [chunk(f"unit{i}", hash_id=f"h{i}")]} for i in range(12)]
    put(store, bank, records, {f"h{i}": [1.0, 0.0] for i in range(12)})
    return Sourceblender(store, bank, embedding_client=FixedClient([1.0, 0.0]))


@pytest.mark.parametrize(
    "query, top_k, scored, file_name, depth",
    [
        ("", 5, "summary overview", None, 8),
        ("auth.py", 5, "summary overview", "auth.py", 8),
        ("Where is login in Auth.PY?", 5, "Where is login in", "Auth.PY", 5),
        ("compare utils.py and main.py", 5, "compare  and main.py", "utils.py", 5),
        ("utils.py loads utils.py twice", 5, "loads  twice", "utils.py", 5),
        ("compare a.py with data.py", 5, "compare  with data.py", "a.py", 5),
        ("GET /api/users/ handler", 5, "GET /api/users/ handler", None, 5),
        (".py 1.5 e.g. Makefile -- api/1.2", 5, ".py 1.5 e.g. Makefile -- api/1.2", None, 5),
        ("open config.json", 5, "open", "config.json", 5),
        ("./src/main.py", 5, "summary overview", "src/main.py", 8),
        ("list the handlers", 6, "list the handlers", None, 8),
        ("show all", 3, "show all", None, 3),
        ("list all", 12, "list all", None, 12),
        ("   ", 5, "   ", None, 5),
        ("overview of it", 7.9, "overview of it", None, 8),
    ],
)
def test_search_reads_the_query(twelve, query, top_k, scored, file_name, depth):
    result = twelve.search(AGENT, query, top_k=top_k)
    assert list(result) == ["status", "query", "filter", "results", "count"]
    assert result["status"] == "search_results"
    assert (result["query"], result["filter"]) == (scored, file_name)
    if file_name is None:
        assert result["count"] == len(result["results"]) == min(depth, 12)


def test_search_calls_the_scoring_of_a_subclass(store, bank):
    class Ranked(Sourceblender):
        def _hybrid_search_chunks(self, *args, **kwargs):
            self.call = (args, kwargs)
            return [{"file_path": "x.py", "chunk": {}, "score": 1.0}]

    retriever = Ranked(store, bank, embedding_client=FixedClient())
    result = retriever.search(AGENT, "/api/users list of handlers in app.py", top_k=6, file_paths_filter=None)
    assert result["results"] == [{"file_path": "x.py", "chunk": {}, "score": 1.0}] and result["count"] == 1
    assert retriever.call == ((AGENT, "/api/users list of handlers in", 8, 0.55),
                              {"file_filter": "app.py", "route_tokens": ["api/users"], "is_broad": True,
                               "file_paths_filter": None})


def test_route_tokens_before_the_file_name_only(store, bank):
    put(store, bank, [{"file_path": "src/auth.py",
                       "chunks": [chunk("x", content="line:1 @app.post('/api/login')")]}])
    retriever = Sourceblender(store, bank, embedding_client=FixedClient())
    without = retriever.search(AGENT, "auth.py /api/login")
    with_route = retriever.search(AGENT, "/api/login auth.py")
    assert without["query"] == with_route["query"] == "/api/login"
    assert with_route["results"][0]["score"] > without["results"][0]["score"]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"agent_id": 1, "query": "q"}, r"'agent_id' has incorrect type \(expected str, got int\)"),
        ({"agent_id": "a", "query": None}, r"'query' has incorrect type \(expected str, got NoneType\)"),
        ({"agent_id": "a", "query": "q", "top_k": "5"}, "'top_k' has incorrect type"),
        ({"agent_id": "a", "query": "q", "hybrid_alpha": None}, "'hybrid_alpha' has incorrect type"),
        ({"agent_id": "a", "query": "q", "file_paths_filter": ("a.py",)}, "'file_paths_filter' has incorrect type"),
    ],
)
def test_search_argument_types(store, bank, kwargs, message):
    with pytest.raises(TypeError, match=message):
        Sourceblender(store, bank).search(**kwargs)


# --- scoring ----------------------------------------------------------------------------

PROJECT = [
    {"file_path": "src/auth.py", "chunks": [
        chunk("login_user", hash_id="h1", summary="Logs a user in with a password",
              content="line:10 def login_user(name, password): line:11     return check(password)",
              keywords=["login_user", "password"], start_line=10, end_line=11),
        chunk("AuthService.verify_token", type="method", hash_id="h2", summary="Verifies a JWT token",
              content="line:20 def verify_token(self, token): line:21     return jwt.decode(token)",
              start_line=20, end_line=40),
    ]},
    {"file_path": "src/api/routes.py", "chunks": [
        chunk("get_users", hash_id="h3", summary="Returns every user",
              content="line:5 @app.route('/api/users') line:6 def get_users(): line:7     return db.all()",
              start_line=5, end_line=7),
    ]},
    {"file_path": "src/lru.py", "chunks": [
        chunk("LRUStore", type="class", hash_id="h4", summary="A least recently used cache",
              content="line:1 class LRUStore: line:2     pass", start_line=1, end_line=60),
    ]},
]


@pytest.fixture
def project(store, bank):
    put(store, bank, copy.deepcopy(PROJECT))
    return Sourceblender(store, bank, embedding_client=FixedClient())


@pytest.mark.parametrize(
    "query, first",
    [
        ("login_user", "login_user"),           # by its name
        ("memoization", "LRUStore"),            # by a concept word: "cache" is one of its related words
        ("GET /api/users handler", "get_users"),  # by a route
        ("what fails at line 30", "AuthService.verify_token"),  # by a line number
        ("AuthService", "AuthService.verify_token"),  # by its parent class
    ],
)
def test_plain_orders(project, query, first):
    assert names(project.search(AGENT, query)["results"])[0] == first


def test_name_equal_to_a_query_word_gets_the_full_name_signal(project):
    [hit] = project.search(AGENT, "login_user", top_k=1)["results"]
    # At least 0.8 of the keyword share (0.65 for a symbol query).
    assert hit["score"] >= round(0.8 * 0.65, 3)
    assert list(hit["chunk"]) == ["name", "type", "summary", "content", "start_line", "end_line", "keywords"]
    assert hit["file_path"] == "src/auth.py"


def test_keyword_parts_count_in_the_overlap_but_not_in_document_frequencies(store, bank):
    put(store, bank, [{"file_path": "a.py", "chunks": [
        chunk("", keywords=["getUserName"]),
        chunk("", content="zebra"),
    ]}])
    result = Sourceblender(store, bank, embedding_client=FixedClient()).search(AGENT, "user zebra")["results"]
    [by_keyword] = [h for h in result if "keywords" in h["chunk"]]
    idf_user, idf_zebra = math.log(3 / 1) + 1.0, math.log(3 / 2) + 1.0
    assert by_keyword["score"] == round(0.7 * idf_user / (idf_user + idf_zebra) * 0.65, 3)


@pytest.mark.parametrize(
    "start, end, boost",
    [(115, 125, 0.9), (100, 130, 0.5 + 0.4 * 20 / 30), (125, 140, 0.3), (131, 140, 0.0), (0, 0, 0.0),
     (110, 115, 0.3), (121, 120, 0.3)],
)
def test_line_proximity(store, bank, start, end, boost):
    put(store, bank, [{"file_path": "a.py", "chunks": [chunk("q", start_line=start, end_line=end)]}])
    result = Sourceblender(store, bank, embedding_client=FixedClient()).search(AGENT, "120")["results"]
    assert [h["score"] for h in result] == ([round(boost, 3)] if boost else [])


def test_scores_are_not_capped(store, bank):
    put(store, bank, [{"file_path": "a.py", "chunks": [
        chunk("parse", hash_id="h", summary="parse", content="parse", start_line=118, end_line=125)]}],
        {"h": [0.6, 0.8]})
    retriever = Sourceblender(store, bank, embedding_client=FixedClient([0.6, 0.8]))
    assert retriever.search(AGENT, "parse line 120")["results"][0]["score"] == 1.9


@pytest.mark.parametrize("target, expected", [(0.0104, [0.01]), (0.0099, [])])
def test_hit_threshold_and_rounding(store, bank, target, expected):
    cosine = target / 0.35  # a one-word query is a "symbol" query: the vector share is 0.35
    put(store, bank, [{"file_path": "a.py", "chunks": [chunk("q", hash_id="h")]}],
        {"h": [cosine, math.sqrt(1 - cosine * cosine)]})
    retriever = Sourceblender(store, bank, embedding_client=FixedClient([1.0, 0.0]))
    assert [h["score"] for h in retriever.search(AGENT, "zzz")["results"]] == expected


def test_vector_keys_and_lengths(store, bank):
    put(store, bank, [{"file_path": "a.py", "chunks": [
        chunk("by_hash", hash_id="h1"),
        chunk("by_embedding_id", embedding_id="e2"),
        chunk("shorter", hash_id="h3"),
        chunk("no_key"),
        chunk("not_numbers", hash_id="h5"),
    ]}], {"h1": [1.0, 0.0, 0.0], "e2": [0.0, 1.0, 0.0], "h3": [1.0], "h5": ["a", "b", "c"], "": [1.0, 0.0, 0.0]})
    retriever = Sourceblender(store, bank, embedding_client=FixedClient([1.0, 1.0, 0.0]))
    scored = {h["chunk"]["name"]: h["score"] for h in retriever.search(AGENT, "zzz")["results"]}
    cos = round(1 / math.sqrt(2) * 0.35, 3)
    assert scored == {"by_hash": cos, "by_embedding_id": cos, "shorter": cos}


def test_equal_scores_keep_file_and_chunk_order(store, bank):
    put(store, bank, [
        {"file_path": "b.py", "chunks": [chunk("one", hash_id="h"), chunk("two", hash_id="h")]},
        {"file_path": "a.py", "chunks": [chunk("three", hash_id="h")]},
    ], {"h": [1.0]})
    retriever = Sourceblender(store, bank, embedding_client=FixedClient([1.0]))
    assert names(retriever.search(AGENT, "zzz", top_k=10)["results"]) == ["one", "two", "three"]
    assert retriever.search(AGENT, "zzz", top_k=0)["results"] == []
    assert names(retriever.search(AGENT, "zzz", top_k=-1)["results"]) == ["one", "two"]
    assert names(retriever.search(AGENT, "zzz", top_k=-5)["results"]) == []


@pytest.mark.parametrize(
    "query, boosted",
    [("list all classes", {"Widget"}), ("functions", {"make_widget"}), ("class", {"Widget"}),
     ("modules", set())],
)
def test_type_words(store, bank, query, boosted):
    put(store, bank, [{"file_path": "a.py", "chunks": [
        chunk("Widget", type="class"), chunk("make_widget", type="function"), chunk("Widget.draw", type="method")]}])
    result = Sourceblender(store, bank, embedding_client=FixedClient()).search(AGENT, query)["results"]
    assert set(names(result)) == boosted


def test_route_token_matches_lower_cased_content(store, bank):
    put(store, bank, [{"file_path": "a.py", "chunks": [
        chunk("h", content="line:3 @app.get('/API/Users/<id>')"), chunk("other", content="nothing here")]}])
    retriever = Sourceblender(store, bank, embedding_client=FixedClient())
    [hit] = retriever._hybrid_search_chunks(AGENT, "handler", 5, 0.55, route_tokens=["api/Users"])
    assert hit["chunk"]["name"] == "h" and hit["score"] >= round(0.6 * 0.65, 3)
    # An empty route pattern occurs in every text.
    assert len(retriever._hybrid_search_chunks(AGENT, "zzz", 5, 0.55, None, ["//"])) == 2


@pytest.mark.parametrize(
    "file_filter, paths, expected",
    [
        ("utils.py", None, ["src/utils.py", "src/old_utils.py"]),
        # The last component of the filter may also occur within a file's last component.
        ("src\\utils.py", None, ["src/utils.py", "src/old_utils.py"]),
        ("lib\\x.py", None, ["lib/x.py"]),
        # A filter ending in a separator has an empty last component, which every file holds.
        ("SRC/", None, ["src/utils.py", "src/old_utils.py", "src/main.py", "lib/x.py"]),
        (None, ["./src/utils.py"], ["src/utils.py"]),
        (None, [], ["src/utils.py", "src/old_utils.py", "src/main.py", "lib/x.py"]),
        ("utils.py", ["src/main.py"], []),
    ],
)
def test_file_filters(store, bank, file_filter, paths, expected):
    put(store, bank, [{"file_path": p, "chunks": [chunk("c", hash_id="h")]}
                      for p in ["src/utils.py", "src/old_utils.py", "src/main.py", "lib/x.py"]], {"h": [1.0]})
    retriever = Sourceblender(store, bank, embedding_client=FixedClient([1.0]))
    result = retriever._hybrid_search_chunks(AGENT, "zzz", 10, 0.55, file_filter=file_filter,
                                             file_paths_filter=paths)
    assert [h["file_path"] for h in result] == expected


def test_nothing_to_find(store, bank, root):
    retriever = Sourceblender(store, bank, embedding_client=FixedClient())
    assert retriever.search("new-agent", "parse config")["results"] == []
    assert (root / "agents" / "new-agent" / "file_contexts.json").read_text() == "[]"
    put(store, bank, copy.deepcopy(PROJECT))
    assert retriever.search(AGENT, "what is the")["results"] == []


@pytest.mark.parametrize(
    "client, error",
    [(FailingClient(), "model offline"),
     (object(), "'object' object has no attribute 'embed'"),
     (FixedClient((1.0, 0.0)), "Expected list, got tuple")],
)
def test_failed_query_embedding_warns_once_and_scores_without_vectors(project, store, bank, caplog, client, error):
    bank._save_vectors(AGENT, {"h1": [1.0, 0.0]})
    retriever = Sourceblender(store, bank, embedding_client=client)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        result = retriever.search(AGENT, "verify token")
    warnings = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert warnings == [f"Embedding generation failed for query 'verify token': {error}"]
    assert names(result["results"]) == ["AuthService.verify_token"]


def test_vector_objects_are_taken_through_tolist(store, bank):
    class Vector:
        def tolist(self):
            return [1.0, 0.0]

    put(store, bank, [{"file_path": "a.py", "chunks": [chunk("c", hash_id="h")]}], {"h": [1.0, 0.0]})
    retriever = Sourceblender(store, bank, embedding_client=FixedClient(Vector()))
    assert retriever.search(AGENT, "zzz")["results"][0]["score"] == 0.35


@pytest.mark.parametrize(
    "records, message",
    [
        ([5], "file context record must be a dict, got int"),
        ([{"file_path": "a.py", "chunks": {"x": 1}}], "'chunks' must be a list, got dict"),
        ([{"file_path": "a.py", "chunks": [{"name": None}]}], "'name' must be str, got NoneType"),
        ([{"file_path": "a.py", "chunks": [{"keywords": ["a", 1]}]}], "chunk keyword must be str, got int"),
        ([{"file_path": "a.py", "chunks": [{"start_line": "5", "end_line": 9}]}], "'start_line' must be a number"),
    ],
)
def test_records_of_the_wrong_shape_fail_the_search(store, bank, records, message):
    put(store, bank, records)
    with pytest.raises(TypeError, match=message):
        Sourceblender(store, bank, embedding_client=FixedClient()).search(AGENT, "line 7 parse")


def test_a_bad_record_outside_the_filters_is_not_read(store, bank):
    put(store, bank, [{"file_path": "bad.py", "chunks": [{"name": 5}]},
                      {"file_path": "good.py", "chunks": [chunk("parse")]}])
    retriever = Sourceblender(store, bank, embedding_client=FixedClient())
    assert names(retriever.search(AGENT, "parse good.py")["results"]) == ["parse"]


@pytest.mark.parametrize(
    "args, message",
    [
        ((1, "q", 5, 0.5), "'agent_id'"),
        (("a", "q", None, 0.5), "'top_k'"),
        (("a", "q", 5, "x"), "'alpha'"),
        (("a", "q", 5, 0.5, 3), "'file_filter'"),
        (("a", "q", 5, 0.5, None, "api/x"), "'route_tokens'"),
        (("a", "q", 5, 0.5, None, None, False, {"a.py"}), "'file_paths_filter'"),
    ],
)
def test_hybrid_search_argument_types(store, bank, args, message):
    with pytest.raises(TypeError, match=message):
        Sourceblender(store, bank)._hybrid_search_chunks(*args)


# --- stores handed in from Python ----------------------------------------------------

QUERIES = ["login_user", "memoization", "verify the jwt token", "line 30", "list all classes",
           "GET /api/users handler", "parse users auth.py", "password", ""]
VECTORS = {"h1": [0.2, 0.9, 0.1], "h2": [0.7, 0.1, 0.7], "h3": [1.0, 2.0, 3.0], "h4": [0.0, 0.0, 1.0]}


class PyStore(CodingContextStore):
    """Our store seen through a Python subclass: read through its Python methods."""


@pytest.mark.parametrize("store_kind", ["ours", "python", "subclass"])
@pytest.mark.parametrize("bank_kind", ["ours", "python"])
def test_stores_from_python_give_the_same_hits(store, bank, root, store_kind, bank_kind):
    put(store, bank, copy.deepcopy(PROJECT), VECTORS)
    client = FixedClient([0.5, 0.5, 0.5])
    reference = Sourceblender(store, bank, embedding_client=client)
    expected = [reference.search(AGENT, q, file_paths_filter=None) for q in QUERIES]

    other_store = {"ours": store, "python": ListStore(PROJECT), "subclass": PyStore(root_path=str(root))}[store_kind]
    other_bank = bank if bank_kind == "ours" else DictBank(copy.deepcopy(VECTORS))
    retriever = Sourceblender(other_store, other_bank, embedding_client=client)
    assert [retriever.search(AGENT, q) for q in QUERIES] == expected
    if store_kind == "python":
        assert other_store.calls[0] == (AGENT, "file_contexts")


def test_python_store_hits_copy_its_chunks():
    records = [{"file_path": "a.py", "chunks": [chunk("parse", extra=object())]}]
    store = ListStore(records)
    store._load_agent_data = lambda agent_id, data_type: records
    retriever = Sourceblender(store, DictBank(None, FixedClient()))
    [hit] = retriever.search(AGENT, "parse")["results"]
    assert hit["chunk"] is not records[0]["chunks"][0]
    assert hit["chunk"]["extra"] is records[0]["chunks"][0]["extra"]
    assert "hash_id" not in hit["chunk"] and "language" not in hit["chunk"]


def test_python_vector_store_results(store, bank):
    put(store, bank, [{"file_path": "a.py", "chunks": [chunk("t", hash_id="h1"), chunk("u", hash_id="h2")]}])
    vectors = DictBank({"h1": (1.0, 0.0), "h2": None})
    retriever = Sourceblender(store, vectors, embedding_client=FixedClient([1.0, 0.0]))
    assert hits(retriever.search(AGENT, "zzz")["results"]) == [("a.py", "t", 0.35)]
    vectors.vectors = []
    assert retriever.search(AGENT, "zzz")["results"] == []
    vectors.vectors = ["h1"]
    with pytest.raises(TypeError, match="Expected dict, got list"):
        retriever.search(AGENT, "zzz")


def test_python_store_returning_no_list(bank):
    retriever = Sourceblender(ListStore(None), bank, embedding_client=FixedClient())
    assert retriever.search(AGENT, "parse")["results"] == []
    retriever = Sourceblender(ListStore({"a": 1}), bank, embedding_client=FixedClient())
    with pytest.raises(TypeError, match="Expected list, got dict"):
        retriever.search(AGENT, "parse")


def test_our_client_and_a_python_client_embed_alike(project, store, bank):
    bank._save_vectors(AGENT, {f"h{i}": bank.embedding_client.embed(t)
                               for i, t in enumerate(["user login password", "jwt token", "users", "cache"], 1)})
    ours = Sourceblender(store, bank)

    class Wrapped:
        def embed(self, text):
            return bank.embedding_client.embed(text)

    wrapped = Sourceblender(store, bank, embedding_client=Wrapped())
    for query in QUERIES:
        assert ours.search(AGENT, query) == wrapped.search(AGENT, query)


# --- freshness --------------------------------------------------------------------------


def test_a_changed_store_file_is_read_again(store, bank, root):
    put(store, bank, copy.deepcopy(PROJECT))
    retriever = Sourceblender(store, bank, embedding_client=FixedClient())
    assert retriever.search(AGENT, "zebra")["results"] == []
    store.store_file_chunks(AGENT, "z.py", [chunk("zebra_walk", content="zebra")])
    assert names(retriever.search(AGENT, "zebra")["results"]) == ["zebra_walk"]
    # Written behind the store's back, by another process or an editor.
    path = root / "agents" / AGENT / "file_contexts.json"
    records = json.loads(path.read_text())
    records[-1]["chunks"][0]["name"] = "zebra_run"
    path.write_text(json.dumps(records, indent=2) + " " * 40)
    assert names(retriever.search(AGENT, "zebra")["results"]) == ["zebra_run"]


@pytest.mark.parametrize("writer", ["same store", "another store object"])
def test_changed_vectors_are_read_again(store, bank, root, writer):
    put(store, bank, [{"file_path": "a.py", "chunks": [chunk("t", hash_id="h1"), chunk("u", hash_id="h2")]}],
        {"h1": [1.0, 0.0]})
    retriever = Sourceblender(store, bank, embedding_client=FixedClient([1.0, 0.0]))
    assert hits(retriever.search(AGENT, "zzz")["results"]) == [("a.py", "t", 0.35)]
    other = bank if writer == "same store" else Sourceembedbank(root_path=str(root))
    other.add_vector_raw(AGENT, "h2", [1.0, 0.0])
    other.add_vector_raw(AGENT, "h1", [0.0, 1.0])
    assert hits(retriever.search(AGENT, "zzz")["results"]) == [("a.py", "u", 0.35)]
    other.delete_vectors(AGENT, ["h2"])
    assert retriever.search(AGENT, "zzz")["results"] == []


# --- end to end -------------------------------------------------------------------------

PROJECT_FILES = {
    "app/auth.py": '''
import hashlib


class PasswordReset:
    """Sends reset links."""

    def send_reset_link(self, email):
        token = hashlib.sha256(email.encode()).hexdigest()
        return "/reset/" + token


def verify_password(stored, given):
    return stored == hashlib.sha256(given.encode()).hexdigest()
''',
    "app/cache.py": '''
from functools import lru_cache


@lru_cache(maxsize=128)
def load_settings(path):
    with open(path) as f:
        return f.read()
''',
    "app/routes.py": '''
def register(app):
    @app.route("/api/users")
    def list_users():
        return []
''',
}


def test_search_over_a_project_indexed_end_to_end(tmp_path, store, bank):
    intake = Sourceintake(store, bank)
    for name, text in PROJECT_FILES.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
        chunker = slicewright.Slicewright.get_chunker("python")
        records = [c.to_dict() for c in chunker.chunk_file(text, str(path))]
        for record in records:
            record["summary"] = record.get("summary") or "Code unit: " + record["name"]
        intake.process_file_chunks(agent_id=AGENT, file_path=str(path), chunks=records, language="python")
    retriever = Sourceblender(store, bank)

    def top(query, **kwargs):
        return names(retriever.search(AGENT, query, **kwargs)["results"])[0]

    assert top("verify_password") == "verify_password"
    assert top("send reset link") == "PasswordReset.send_reset_link"
    assert top("which settings loader is memoized with lru_cache") == "load_settings"
    assert top("GET /api/users") in {"register", "register.list_users", "list_users"}
    result = retriever.search(AGENT, "hash the password in auth.py")
    assert result["filter"] == "auth.py"
    assert {h["file_path"] for h in result["results"]} == {str(tmp_path / "app/auth.py")}
