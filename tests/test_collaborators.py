"""Collaborators a caller hands in: our own objects are run in the engine,
anything else (a subclass, an object with an operation set on it, a plain
stand-in) through its Python methods. Where nothing was replaced every road
gives the same result; where a step was replaced, the replacement is used."""

import datetime

import pytest

from sourcedesk_support import indexed, desk, project  # noqa: F401
from spy_support import spy_on
from tarvoline_mcp.brisol import embedding
from tarvoline_mcp.brisol.blendfinder import Blendfinder, RetrievalConfig
from tarvoline_mcp.brisol.embedbank import LocalEmbedbank
from tarvoline_mcp.brisol_coding import slicewright
from tarvoline_mcp.brisol_coding.sourceblender import Sourceblender
from tarvoline_mcp.brisol_coding.sourceembedbank import Sourceembedbank
from tarvoline_mcp.brisol_coding.sourceintake import Sourceintake
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore

AGENT = "agent-1"


def delegate(inner, *names):
    """A plain object that answers `names` with `inner`'s operations."""
    stand_in = type("StandIn", (), {})()
    for name in names:
        setattr(stand_in, name, getattr(inner, name))
    return stand_in


# --- memory retrieval over a vector store with a caller's embedding client ---

MEMORIES = [
    {"id": "m1", "content": "Alice prefers green tea in the morning", "memory_type": "fact"},
    {"id": "m2", "content": "The deployment pipeline runs nightly builds", "memory_type": "fact"},
    {"id": "m3", "content": "Bob asked about the quarterly budget report", "memory_type": "fact"},
]


class SubclassClient(embedding.RemoteEmbeddingClient):
    pass


def client_of(kind, tmp_path):
    ours = embedding.RemoteEmbeddingClient(cache_path=str(tmp_path / "cache"))
    if kind == "ours":
        return ours
    if kind == "subclass":
        return SubclassClient(cache_path=str(tmp_path / "cache"))
    return delegate(ours, "embed", "embed_batch", "cosine_similarity", "dimension", "_cache")


@pytest.mark.parametrize("kind", ["subclass", "stand-in"])
def test_memory_retrieval_is_the_same_with_a_callers_embedding_client(tmp_path, kind, capsys):
    def searches(client, folder):
        retriever = Blendfinder(LocalEmbedbank(str(tmp_path / folder), embedding_client=client), RetrievalConfig())
        return (retriever.retrieve(AGENT, "green tea morning", list(MEMORIES), top_k=3),
                retriever.search_semantic_only(AGENT, "nightly builds", list(MEMORIES), top_k=2),
                retriever.search_keyword_only("budget report", list(MEMORIES), top_k=2))

    ours = searches(client_of("ours", tmp_path), "ours")
    theirs = searches(client_of(kind, tmp_path), kind)
    assert "Failed to embed" not in capsys.readouterr().err
    assert theirs == ours
    assert ours[1] and all(hit["semantic_score"] > 0 for hit in ours[1])
    assert any(hit["semantic_score"] > 0 for hit in ours[0])


class DataVector:
    """A vector object that gives its numbers only as a `data` list."""

    def __init__(self, data):
        self.data = data


class DataClient:
    def __init__(self, inner):
        self.inner = inner

    def embed(self, text):
        return DataVector(list(self.inner.embed(text)))

    def embed_batch(self, texts):
        return [self.embed(text) for text in texts]

    def cosine_similarity(self, a, b):
        return self.inner.cosine_similarity(embedding.create_vector(a.data), b)


def test_a_vector_that_offers_only_a_data_list_is_stored_and_searched(tmp_path, capsys):
    inner = embedding.RemoteEmbeddingClient(cache_path=str(tmp_path / "cache"))
    bank = LocalEmbedbank(str(tmp_path / "bank"), embedding_client=DataClient(inner))
    assert bank.add_vector(AGENT, "m1", MEMORIES[0]["content"]) == list(inner.embed(MEMORIES[0]["content"]))
    assert bank.add_vectors_batch(AGENT, MEMORIES) == 2
    fresh = LocalEmbedbank(str(tmp_path / "fresh"), embedding_client=DataClient(inner))
    hits = fresh.semantic_search(AGENT, "green tea", list(MEMORIES), top_k=3)
    assert "not iterable" not in capsys.readouterr().err
    assert {hit["id"] for hit in hits} == {"m1", "m2", "m3"}
    assert set(fresh._load_vectors(AGENT)) == {"m1", "m2", "m3"}


# --- memory retrieval over a caller's vector store and a retriever's own steps ---

class SubclassBank(LocalEmbedbank):
    pass


def bank_of(kind, folder, calls):
    if kind == "subclass":
        return SubclassBank(folder)
    bank = LocalEmbedbank(folder)
    if kind == "ours":
        return bank
    if kind == "stand-in":
        return delegate(bank, "hybrid_search", "semantic_search", "keyword_search")
    inner = bank.hybrid_search

    def spy(**kwargs):
        calls.append(kwargs["query"])
        return inner(**kwargs)

    bank.hybrid_search = spy
    return bank


@pytest.mark.parametrize("kind", ["subclass", "override", "stand-in"])
def test_memory_retrieval_is_the_same_over_a_callers_vector_store(tmp_path, kind):
    calls = []
    ours = Blendfinder(bank_of("ours", str(tmp_path / "ours"), calls))
    theirs = Blendfinder(bank_of(kind, str(tmp_path / kind), calls))
    query = "what does Alice drink in the morning"
    assert theirs.retrieve(AGENT, query, list(MEMORIES)) == ours.retrieve(AGENT, query, list(MEMORIES))
    assert calls == ([query] if kind == "override" else [])


class StopAlice(Blendfinder):
    def _get_stopwords(self):
        return super()._get_stopwords() | {"alice", "tea"}


class LastWeek(Blendfinder):
    def _extract_time_filter(self, query):
        return {"type": "fixed", "start": "2020-01-01T00:00:00", "end": "2020-01-08T00:00:00"}


class Simple(Blendfinder):
    def _estimate_complexity(self, query, keywords, persons, time_filter):
        return 0.0


@pytest.mark.parametrize("cls, changed", [
    (StopAlice, {"persons": ["Bob"], "keywords": ["bob", "green"]}),
    (LastWeek, {"time_filter": {"type": "fixed", "start": "2020-01-01T00:00:00", "end": "2020-01-08T00:00:00"}}),
    (Simple, {"complexity": 0.0}),
])
def test_a_retrievers_replaced_analysis_steps_are_used(tmp_path, cls, changed):
    query = "Alice and Bob green tea"
    ours = Blendfinder(LocalEmbedbank(str(tmp_path)))._analyze_query(query)
    replaced = cls(LocalEmbedbank(str(tmp_path)))._analyze_query(query)
    for key, value in changed.items():
        assert replaced[key] == value != ours[key]
    kept = set(ours) - set(changed) - {"complexity"}
    assert {k: replaced[k] for k in kept} == {k: ours[k] for k in kept}


# --- the code-context family: the builder, the code retriever and the facade ---

class SubclassStore(CodingContextStore):
    pass


class SubclassVectors(Sourceembedbank):
    pass


def coding_store(kind, folder, calls, operation):
    if kind == "subclass":
        return SubclassStore(root_path=folder)
    store = CodingContextStore(root_path=folder)
    if kind == "override":
        return spy_on(store, operation, calls)
    if kind == "stand-in":
        return delegate(store, "_load_agent_data", "cache_chunk", "store_file_chunks")
    return store


def coding_vectors(kind, folder):
    bank = (SubclassVectors if kind == "subclass" else Sourceembedbank)(root_path=folder)
    return delegate(bank, "_load_vectors", "get_vector", "add_vector_raw", "embedding_client") \
        if kind == "stand-in" else bank


SOURCE = '''
class RecordStore:
    def save_record(self, record):
        """Write the record to disk."""
        return record

    def load_record(self, key):
        return self.cache.get(key)


def render_page(template, context):
    return template.format(**context)
'''


def index_into(tmp_path, store, bank):
    path = tmp_path / "service.py"
    path.write_text(SOURCE)
    records = [c.to_dict() for c in slicewright.Slicewright.get_chunker("python").chunk_file(SOURCE, str(path))]
    return Sourceintake(store, bank).process_file_chunks(AGENT, str(path), records, language="python")


def comparable(value):
    """The value without what differs from one run to the next: times and fresh identifiers."""
    if isinstance(value, dict):
        return {k: comparable(v) for k, v in value.items()
                if not k.endswith(("_at", "time", "timestamp")) and k not in ("id", "compact_skeleton")}
    if isinstance(value, list):
        return [comparable(v) for v in value]
    return value


@pytest.mark.parametrize("store_kind, bank_kind", [
    ("subclass", "ours"), ("override", "ours"), ("stand-in", "ours"), ("ours", "subclass"), ("ours", "stand-in")])
def test_indexing_is_the_same_with_a_callers_store_and_vectors(tmp_path, store_kind, bank_kind):
    calls = []
    ours = index_into(tmp_path, CodingContextStore(root_path=str(tmp_path / "ours")),
                      Sourceembedbank(root_path=str(tmp_path / "ours")))
    store = coding_store(store_kind, str(tmp_path / "theirs"), calls, "store_file_chunks")
    theirs = index_into(tmp_path, store, coding_vectors(bank_kind, str(tmp_path / "theirs")))
    assert comparable(theirs) == comparable(ours)
    assert calls == (["store_file_chunks"] if store_kind == "override" else [])
    stored = CodingContextStore(root_path=str(tmp_path / "theirs"))._load_agent_data(AGENT, "file_contexts")
    expected = CodingContextStore(root_path=str(tmp_path / "ours"))._load_agent_data(AGENT, "file_contexts")
    assert comparable(stored) == comparable(expected)


@pytest.mark.parametrize("store_kind, bank_kind", [
    ("subclass", "ours"), ("override", "ours"), ("stand-in", "ours"), ("ours", "subclass"), ("ours", "stand-in")])
@pytest.mark.parametrize("query", ["save the record", "render page template", "line 4"])
def test_code_search_is_the_same_over_a_callers_store_and_vectors(tmp_path, store_kind, bank_kind, query):
    calls = []
    folder = str(tmp_path / "root")
    index_into(tmp_path, CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder))
    ours = Sourceblender(CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder))
    theirs = Sourceblender(coding_store(store_kind, folder, calls, "_load_agent_data"),
                           coding_vectors(bank_kind, folder))
    assert theirs.search(AGENT, query) == ours.search(AGENT, query)
    assert calls == (["_load_agent_data"] if store_kind == "override" else [])


class ConceptBlender(Sourceblender):
    CONCEPT_MAP = {"zzqx": {"save"}}


class SynonymBlender(Sourceblender):
    SYNONYM_MAP = {"zzqx": {"save"}}


class ExpandingBlender(Sourceblender):
    def _expand_concepts(self, keywords):
        return super()._expand_concepts(keywords) | ({"save"} if "zzqx" in keywords else set())


class LineBlender(Sourceblender):
    calls = []

    def _detect_query_intent(self, query):
        self.calls.append(query)
        return "line"


@pytest.mark.parametrize("cls, query", [
    (ConceptBlender, "zzqx"), (SynonymBlender, "zzqx"), (ExpandingBlender, "zzqx"), (LineBlender, "save record")])
def test_a_code_retrievers_replaced_tables_and_steps_are_used(tmp_path, cls, query):
    folder = str(tmp_path / "root")
    index_into(tmp_path, CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder))
    ours = Sourceblender(CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder))
    theirs = cls(CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder))
    scores = lambda retriever: [hit["score"] for hit in retriever.search(AGENT, query)["results"]]
    assert scores(theirs) and scores(theirs) != scores(ours)
    if cls is LineBlender:
        assert cls.calls == [query] * 2
    else:
        assert theirs._expand_concepts({"zzqx"}) == {"zzqx", "save"}
        assert ours._expand_concepts({"zzqx"}) == {"zzqx"}


def test_maps_set_on_a_subclass_instance_are_read_through_it(tmp_path):
    folder = str(tmp_path / "root")
    theirs = type("Plain", (Sourceblender,), {})(CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder))
    theirs.CONCEPT_MAP = {"zzqx": {"save"}}
    assert theirs._expand_concepts({"zzqx", "cache"}) == {"zzqx", "save"} | {"cache"}


def test_the_facade_search_honours_an_operation_set_on_its_store(indexed):
    from sourcedesk_support import AGENT as DESK_AGENT

    ours = indexed.search_codebase(DESK_AGENT, "save the record")
    calls = []
    spy_on(indexed.store, "_load_agent_data", calls)
    assert indexed.search_codebase(DESK_AGENT, "save the record") == ours
    assert "_load_agent_data" in calls


# --- the memory folder view over a caller's store ---

class PrintedStore:
    """A caller's store whose records hold values JSON would change."""

    def __init__(self, kind, records):
        self.kind, self.records = kind, records

    def __getattr__(self, name):
        if name == f"list_{self.kind}":
            return lambda agent_id, word, limit=None: list(self.records)
        if name == f"count_{self.kind}":
            return lambda agent_id, word: len(self.records)
        raise AttributeError(name)


STAMP = "2024-05-01T10:20:30"


@pytest.mark.parametrize("kind, path, field, value", [
    ("checkpoints", "checkpoints/snapshots", "metadata", {1: "x"}),
    ("checkpoints", "checkpoints/snapshots", "metadata", {"on": datetime.date(2024, 5, 1)}),
    ("logs", "logs/activity", "details", {(1, 2): "pair"}),
    ("logs", "logs/activity", "details", datetime.date(2024, 5, 1)),
    ("memories", "context/episodic", "content", ("a", "b")),
    ("memories", "context/episodic", "content", set()),
])
def test_a_listing_measures_a_callers_records_as_printed(kind, path, field, value):
    from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas

    record = {"id": "r1", "created_at": STAMP, "memory_type": "episodic", "lossless_restatement": "said",
              "checkpoint_type": "snapshot", "log_type": "activity", field: value}
    nodes = LocalFolderatlas(PrintedStore(kind, [record])).list_dir(AGENT, path)
    shown = value if field != "content" or value else record["lossless_restatement"]
    # A folder of several type words lists the store's answer for each.
    assert {(node["id"], node["size"]) for node in nodes} == {("r1", len(str(shown)))}


@pytest.mark.parametrize("created_at", [datetime.datetime(2024, 5, 1, 10, 20, 30), 20240501])
def test_a_listing_leaves_out_a_callers_record_whose_time_is_not_text(created_at):
    from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas

    records = [{"id": "r1", "content": "x", "created_at": created_at, "memory_type": "episodic"},
               {"id": "r2", "content": "y", "created_at": STAMP, "memory_type": "episodic"}]
    nodes = LocalFolderatlas(PrintedStore("memories", records)).list_dir(AGENT, "context/episodic")
    assert [node["id"] for node in nodes] == ["r2"]


# --- the session manager over a caller's memory store and folder view ---

STEWARD_OPERATIONS = [
    ("search_memory", ("green tea",)),
    ("get_context_answer", ("what does Alice drink",)),
    ("memory_summary", ()),
    ("what_do_i_know", ()),
    ("export_memories", ()),
]


def memory_store_of(kind, ours, calls):
    from tarvoline_mcp.brisol import recallbank

    if kind == "subclass":
        return type("SubclassBank", (recallbank.LocalRecallbank,), {})(str(ours.root_path), enable_vectors=False)
    if kind == "override":
        return spy_on(ours, "search_memory", calls)
    return delegate(ours, "_ensure_agent", "list_memories", "count_memories", "search_memory", "_log_activity",
                    "export_memories", "STOPWORDS")


@pytest.mark.parametrize("kind", ["subclass", "override", "stand-in"])
@pytest.mark.parametrize("operation, args", STEWARD_OPERATIONS)
def test_the_session_manager_answers_alike_over_a_callers_memory_store(steward, kind, operation, args):
    for memory in MEMORIES:
        steward.store.add_memory(agent_id=AGENT, content=memory["content"], memory_type="episodic")
    ours = getattr(steward, operation)(AGENT, *args)
    calls = []
    steward.store = memory_store_of(kind, steward.store, calls)
    theirs = getattr(steward, operation)(AGENT, *args)
    assert comparable(theirs) == comparable(ours)
    assert calls == (["search_memory"] if kind == "override" and operation in ("search_memory",
                                                                               "get_context_answer") else [])


@pytest.mark.parametrize("kind", ["subclass", "stand-in"])
@pytest.mark.parametrize("operation, args", [("list_dir", ("context/episodic",)), ("get_folder_stats", ())])
def test_the_session_manager_answers_alike_over_a_callers_folder_view(steward, kind, operation, args):
    from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas

    for memory in MEMORIES:
        steward.store.add_memory(agent_id=AGENT, content=memory["content"], memory_type="episodic")
    ours = getattr(steward, operation)(AGENT, *args)
    view = type("SubclassView", (LocalFolderatlas,), {})(steward.store)
    steward.fs = view if kind == "subclass" else delegate(view, "list_dir", "read_file", "get_stats")
    assert getattr(steward, operation)(AGENT, *args) == ours


def test_replaced_steps_and_the_callers_client_are_called_in_the_searchs_order(tmp_path):
    folder = str(tmp_path / "root")
    index_into(tmp_path, CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder))
    order = []
    inner = embedding.RemoteEmbeddingClient(cache_path=str(tmp_path / "cache"))

    class Client:
        def embed(self, text):
            order.append("embed")
            return inner.embed(text)

    class Steps(Sourceblender):
        def _detect_query_intent(self, query):
            order.append("intent")
            return super()._detect_query_intent(query)

        def _expand_concepts(self, keywords):
            order.append("expand")
            return super()._expand_concepts(keywords)

    Steps(CodingContextStore(root_path=folder), Sourceembedbank(root_path=folder), Client()).search(AGENT, "save")
    assert order == ["intent", "embed", "expand"]
