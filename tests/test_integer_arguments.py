"""Every integer argument of every module, past the 64-bit range.

Integer arguments take any number as the host's int(x), of any size. Where a
value only bounds a slice or a count, a huge one acts as any value past the
data does; where it is stored, shown or handed on to a Python collaborator,
it goes exactly; where the host's own operation fails on it, the same error.
"""

import json
from datetime import datetime, timedelta
from types import SimpleNamespace

import pytest

from blendfinder_support import StandInStore, memory
from recallbank_support import RecordingDAG
from tarvoline_mcp import _core
from tarvoline_mcp.brisol import blendfinder, embedbank, embedding, folderatlas, object_store, recallbank, recallsteward
from tarvoline_mcp.brisol_coding import flowsketch, slicewright, sourceatlas, sourcedesk

VALUES = [2**63, 2**70, -2**64, 1e20, True]
AGENT = "a"
# Past the length of every list here: a bound within it acts as any larger one.
BIG = 10**6
SOURCE = "def load(path):\n    return open(path)\n\n\nclass Cache:\n    def get(self, key):\n        return load(key)\n"
MEMORIES = [memory("m1", "alice likes tea"), memory("m2", "bob likes green tea"), memory("m3", "tea time")]


class ForeignMemoryStore:
    """A memory store of another kind for the session manager: records the depth of each search."""

    def __init__(self):
        self.depths = []

    def search_memory(self, agent_id, query, top_k=5):
        self.depths.append(top_k)
        return []


class RecordingRetriever(sourcedesk.Sourceblender):
    """A retriever subclass for the facade: records the depth of each search."""

    depths = []

    def search(self, agent_id, query, top_k=5, **kwargs):
        self.depths.append(top_k)
        return {"status": "search_results", "results": [], "count": 0}


class DepthRecordingBlender(sourcedesk.Sourceblender):
    """A retriever subclass: the search entry hands its scoring step the depth."""

    def _hybrid_search_chunks(self, agent_id, query, top_k, alpha, **kwargs):
        self.depths.append(top_k)
        return []


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    folder = tmp_path_factory.mktemp("integers")
    source = folder / "cache.py"
    source.write_text(SOURCE)
    desk = sourcedesk.Sourcedesk(str(folder / "coding"))
    desk.index_file(AGENT, str(source))
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(recallbank, "MemoryDAG", RecordingDAG)
        patch.setattr(recallsteward, "LocalRecallbank",
                      lambda root_path: recallbank.LocalRecallbank(root_path, enable_vectors=False))
        memories = recallbank.LocalRecallbank(str(folder / "memory"), enable_vectors=False)
        steward = recallsteward.Recallsteward(str(folder / "steward"))
        foreign_steward = recallsteward.Recallsteward(str(folder / "steward"))
        patch.setattr(sourcedesk, "Sourceblender", RecordingRetriever)
        foreign_desk = sourcedesk.Sourcedesk(str(folder / "coding"))
    foreign_steward.store = ForeignMemoryStore()
    for record in MEMORIES:
        memories.add_memory(AGENT, record["content"], topic="drinks")
        steward.store.add_memory(AGENT, record["content"], topic="drinks")
    memories.create_checkpoint(AGENT, "first", "session", "one")
    vectors = embedbank.LocalEmbedbank(root_path=str(folder / "vectors"))
    stand_in = StandInStore()
    blender = DepthRecordingBlender(desk.store, desk.embedbank)
    blender.depths = []
    foreign_atlas = sourceatlas.Sourceatlas(desk.store)
    foreign_atlas._dag = RecordingDAG(str(folder / "history"))
    dag = object_store.MemoryDAG(root_path=str(folder / ".brisol"))
    dag.set_agent(AGENT)
    for text in ("one", "two"):
        dag.add(content=text)
        dag.commit(text)
    return SimpleNamespace(
        path=str(source), desk=desk, vault=desk.store, atlas=sourceatlas.Sourceatlas(desk.store), blender=blender,
        foreign_desk=foreign_desk, foreign_steward=foreign_steward, foreign_atlas=foreign_atlas,
        memories=memories, steward=steward, vectors=vectors, finder=blendfinder.Blendfinder(embedbank=vectors),
        stand_in=stand_in, stand_in_finder=blendfinder.Blendfinder(embedbank=stand_in), dag=dag)


def dynamic_k(env, query, k):
    """The retriever's search depth for a wanted k, in the host's arithmetic."""
    complexity = env.finder._analyze_query(query)["complexity"]
    return max(k, min(int(k * (1 + 1.0 * complexity)), 3 * k))


def session_tokens(env, session_id, tokens):
    """The tokens a new coding session counts after storing `tokens`."""
    env.vault.record_session_activity(AGENT, session_id, "store", "x.py", tokens)
    sessions = env.vault._load_agent_data(AGENT, "coding_sessions")
    return next(s["tokens_stored"] for s in sessions if s["session_id"] == session_id)


def handed_on(store, call):
    """The depth of the store's last search during `call()`; None when it made none."""
    store.calls.clear()
    call()
    return store.calls[-1][1]["top_k"] if store.calls else None


def outcome(call, *args):
    try:
        return call(*args)
    except Exception as error:  # the error is the outcome compared
        return type(error), str(error)


def bound(call):
    """The value only bounds a slice or a count: it acts as a bound within 64 bits does."""
    return call, lambda env, value: outcome(call, env, max(-BIG, min(BIG, int(value))))


def host(call, expression=int):
    """The observable is what the host's own `expression` gives for the value (by default int(value))."""
    return call, lambda env, value: outcome(expression, value)


def index_sized(expression):
    return lambda value: expression(int(value))


CASES = {
    # code context store
    "sourcevault.list_code_mems limit": bound(lambda e, v: e.vault.list_code_mems(AGENT, limit=v)),
    "sourcevault.list_code_mems offset": bound(lambda e, v: e.vault.list_code_mems(AGENT, offset=v)),
    "sourcevault.record_session_activity tokens": host(lambda e, v: session_tokens(e, f"s{v!r}", v)),
    "sourcevault.cleanup_stale_contexts days_threshold": host(
        lambda e, v: e.vault.cleanup_stale_contexts(AGENT, v)["threshold_days"],
        lambda v: (datetime.now() - timedelta(days=int(v)), int(v))[1]),
    # code retrieval and the coding facade
    "sourceblender.search top_k": bound(lambda e, v: e.desk.retriever.search(AGENT, "load path", v)),
    "sourceblender.search top_k handed on": host(
        lambda e, v: (e.blender.search(AGENT, "load path", v), e.blender.depths[-1])[1]),
    "sourceblender._hybrid_search_chunks top_k": bound(
        lambda e, v: e.desk.retriever._hybrid_search_chunks(AGENT, "load path", v, 0.5)),
    "sourcedesk.search_codebase top_k": bound(lambda e, v: e.desk.search_codebase(AGENT, "load path", v)),
    "sourcedesk.search_codebase top_k handed on": host(
        lambda e, v: (e.foreign_desk.search_codebase(AGENT, "load", v), e.foreign_desk.retriever.depths[-1])[1]),
    "sourcedesk.get_mem top_k": bound(lambda e, v: e.desk.get_mem(AGENT, "load path", v)),
    "sourcedesk.list_indexed_files limit": bound(lambda e, v: e.desk.list_indexed_files(AGENT, limit=v)),
    "sourcedesk.list_indexed_files offset": bound(lambda e, v: e.desk.list_indexed_files(AGENT, offset=v)),
    "sourcedesk.list_mems limit": bound(lambda e, v: e.desk.list_mems(AGENT, limit=v)),
    "sourcedesk.list_mems offset": bound(lambda e, v: e.desk.list_mems(AGENT, offset=v)),
    "sourcedesk.dependency_graph depth": bound(lambda e, v: e.desk.dependency_graph(AGENT, [e.path], v)),
    "sourceatlas._node sizes": bound(
        lambda e, v: e.atlas._node("n", False, "p", v, line_count=v, token_estimate=v, language="python")),
    "sourceatlas.get_history limit": bound(lambda e, v: e.atlas.get_history(AGENT, v)),
    "sourceatlas.get_history limit handed on": host(
        lambda e, v: (e.foreign_atlas.get_history(AGENT, v), e.foreign_atlas._dag.calls[-1])[1],
        lambda v: ("log", int(v))),
    "flowsketch.FlowNode line_number": host(lambda e, v: flowsketch.FlowNode("start", "x", v).line_number),
    "flowsketch._truncate_content max_length": bound(
        lambda e, v: flowsketch.ContextTreeBuilder()._truncate_content("abcdef", v)),
    "slicewright._create_chunk lines": host(
        lambda e, v: [(c.start_line, c.end_line) for c in [slicewright.Slicewright()._create_chunk(
            "x", "file", "n", v, v, "text")]][0],
        lambda v: (int(v), int(v))),
    # memory store, vector store and retriever
    "recallbank.search_memory top_k": bound(lambda e, v: e.memories.search_memory(AGENT, "tea", v)),
    "recallbank.hybrid_search_memory top_k": bound(lambda e, v: e.memories.hybrid_search_memory(AGENT, "tea", v)),
    "recallbank.semantic_search_memory top_k": bound(
        lambda e, v: e.memories.semantic_search_memory(AGENT, "tea", v)),
    "recallbank.list_memories limit": bound(lambda e, v: e.memories.list_memories(AGENT, limit=v)),
    "recallbank.list_memories offset": bound(lambda e, v: e.memories.list_memories(AGENT, offset=v)),
    "recallbank.list_documents limit": bound(lambda e, v: e.memories.list_documents(AGENT, limit=v)),
    "recallbank.list_checkpoints limit": bound(lambda e, v: e.memories.list_checkpoints(AGENT, limit=v)),
    "recallbank.list_logs limit": bound(lambda e, v: e.memories.list_logs(AGENT, limit=v)),
    "recallbank.get_history limit handed on": host(
        lambda e, v: (e.memories.get_history(AGENT, v), e.memories.dag.calls[-1])[1],
        lambda v: ("log", int(v))),
    "recallsteward.search_memory top_k": bound(lambda e, v: e.steward.search_memory(AGENT, "tea", v)),
    "recallsteward.search_memory top_k handed on": host(
        lambda e, v: (e.foreign_steward.search_memory(AGENT, "tea", v), e.foreign_steward.store.depths[-1])[1]),
    "recallsteward.list_memories limit": bound(lambda e, v: e.steward.list_memories(AGENT, limit=v)["memories"]),
    "recallsteward.list_memories offset": bound(
        lambda e, v: e.steward.list_memories(AGENT, offset=v)["memories"]),
    "recallsteward.list_memories limit shown": host(lambda e, v: e.steward.list_memories(AGENT, limit=v)["limit"]),
    "recallsteward.list_memories offset shown": host(
        lambda e, v: e.steward.list_memories(AGENT, offset=v)["offset"]),
    "embedbank.semantic_search top_k": bound(lambda e, v: e.vectors.semantic_search(AGENT, "tea", MEMORIES, v)),
    "embedbank.keyword_search top_k": bound(lambda e, v: e.vectors.keyword_search("tea", MEMORIES, v)),
    "embedbank.hybrid_search top_k": bound(lambda e, v: e.vectors.hybrid_search(AGENT, "tea", MEMORIES, v)),
    "blendfinder.retrieve top_k": bound(lambda e, v: e.finder.retrieve(AGENT, "tea", MEMORIES, top_k=v)),
    "blendfinder.retrieve top_k handed on": (
        lambda e, v: handed_on(e.stand_in, lambda: e.stand_in_finder.retrieve(AGENT, "tea", MEMORIES, top_k=v)),
        lambda e, v: dynamic_k(e, "tea", int(v))),
    "blendfinder.RetrievalConfig final_top_k handed on": (
        lambda e, v: handed_on(e.stand_in, lambda: blendfinder.Blendfinder(
            embedbank=e.stand_in, config=blendfinder.RetrievalConfig(final_top_k=v)).retrieve(AGENT, "tea", MEMORIES)),
        lambda e, v: dynamic_k(e, "tea", int(v))),
    "blendfinder.search_semantic_only top_k": bound(
        lambda e, v: e.finder.search_semantic_only(AGENT, "tea", MEMORIES, v)),
    "blendfinder.search_semantic_only top_k handed on": host(
        lambda e, v: handed_on(e.stand_in, lambda: e.stand_in_finder.search_semantic_only(AGENT, "tea", MEMORIES, v))),
    "blendfinder.search_keyword_only top_k": bound(lambda e, v: e.finder.search_keyword_only("tea", MEMORIES, v)),
    "blendfinder.search_keyword_only top_k handed on": host(
        lambda e, v: handed_on(e.stand_in, lambda: e.stand_in_finder.search_keyword_only("tea", MEMORIES, v))),
    "blendfinder._compute_dynamic_k base_k": (
        lambda e, v: e.finder._compute_dynamic_k(e.finder._analyze_query("tea"), v),
        lambda e, v: dynamic_k(e, "tea", int(v))),
    "blendfinder._retrieve_with_reflection target_k": bound(
        lambda e, v: e.stand_in_finder._retrieve_with_reflection(
            AGENT, "alice tea", MEMORIES, [], e.finder._analyze_query("alice tea"), v)),
    "blendfinder._retrieve_with_reflection target_k handed on": host(
        lambda e, v: handed_on(e.stand_in, lambda: e.stand_in_finder._retrieve_with_reflection(
            AGENT, "alice tea", MEMORIES, [], e.finder._analyze_query("alice tea"), v)),
        # the rounds search only while fewer than target_k results are found
        lambda v: int(v) if int(v) > 0 else None),
    "folderatlas._create_node size": host(
        lambda e, v: folderatlas.LocalFolderatlas(None)._create_node("n", False, "p", v)["size"]),
    "object_store.log limit": bound(lambda e, v: e.dag.log(v)),
    "embedding.zeros_vector dimension": host(
        lambda e, v: len(embedding.zeros_vector(v)), index_sized(lambda n: len([0.0] * n))),
    "_core.dumps indent": host(lambda e, v: _core.dumps([1], indent=v), lambda v: json.dumps([1], indent=v)),
    "_core.native_roundtrip indent": host(
        lambda e, v: _core.native_roundtrip("[1]", v), lambda v: json.dumps(json.loads("[1]"), indent=v)),
}


@pytest.mark.parametrize("value", VALUES, ids=repr)
@pytest.mark.parametrize("name", CASES)
def test_integer_argument_as_the_host_takes_it(env, name, value):
    call, expected = CASES[name]
    assert outcome(call, env, value) == expected(env, value)


# offset and limit each past 64 bits, their sum small: the page is the host's.
PAGES = [(-2**70, 2**70 + 1), (-2**64, 2**64 + 2), (2**70, -2**70 + 1), (-2**70, 2**70 - 1)]
LISTINGS = {
    "recallbank.list_memories": (lambda e, o, n: e.memories.list_memories(AGENT, limit=n, offset=o),
                                 lambda e: e.memories.list_memories(AGENT, limit=BIG)),
    "recallsteward.list_memories": (lambda e, o, n: e.steward.list_memories(AGENT, limit=n, offset=o)["memories"],
                                    lambda e: e.steward.list_memories(AGENT, limit=BIG)["memories"]),
    "sourcevault.list_code_mems": (lambda e, o, n: e.vault.list_code_mems(AGENT, limit=n, offset=o)["items"],
                                   lambda e: e.vault.list_code_mems(AGENT, limit=BIG)["items"]),
}


@pytest.mark.parametrize("offset, limit", PAGES)
@pytest.mark.parametrize("name", LISTINGS)
def test_page_bounds_add_up_exactly(env, name, offset, limit):
    page, everything = LISTINGS[name]
    assert page(env, offset, limit) == everything(env)[offset:offset + limit]
