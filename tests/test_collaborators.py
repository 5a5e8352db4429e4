"""Collaborators a caller hands in: our own objects are run in the engine,
anything else (a subclass, an object with an operation set on it, a plain
stand-in) through its Python methods. Where nothing was replaced every road
gives the same result; where a step was replaced, the replacement is used."""

import pytest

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
