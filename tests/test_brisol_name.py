"""The top-level name `brisol` that the scripts import, and the local memory API behind it."""

import importlib
import sys

import pytest

import tarvoline_mcp.brisol
from script_support import run_python


def test_top_level_names_are_the_package_modules():
    import brisol
    import brisol.models

    assert brisol is tarvoline_mcp.brisol
    assert brisol.models is importlib.import_module("tarvoline_mcp.brisol.models")
    assert sys.modules["brisol.models"] is brisol.models
    assert brisol.models.__spec__.name == "tarvoline_mcp.brisol.models"


def test_the_package_offers_the_memory_store():
    from brisol import LocalRecallbank
    from tarvoline_mcp.brisol.recallbank import LocalRecallbank as store_class

    assert LocalRecallbank is store_class
    with pytest.raises(AttributeError, match="has no attribute 'nonesuch'"):
        tarvoline_mcp.brisol.nonesuch


# The scripts put the package folder first on the search path, where `brisol`
# is also found as a plain folder: a second copy of the package unless the
# name hands over to the package's own modules, whichever is imported first.
PACKAGE_FOLDER_FIRST = """
import importlib.util, os, sys
sys.path.insert(0, os.path.dirname(importlib.util.find_spec("tarvoline_mcp").origin))
"""


@pytest.mark.parametrize("imports", [
    # The package first: the native store must load once.
    """
import tarvoline_mcp.brisol.recallbank
{path}
from brisol import LocalRecallbank
import brisol.recallbank
""",
    """
{path}
from brisol.api import LocalAPI
import brisol.recallbank
""",
    """
{path}
import brisol.recallbank
from brisol import LocalRecallbank
from brisol.api import LocalAPI
""",
])
def test_the_name_gives_the_package_modules_in_either_import_order(tmp_path, imports):
    result = run_python(imports.format(path=PACKAGE_FOLDER_FIRST) + """
import tarvoline_mcp.brisol, tarvoline_mcp.brisol.api, tarvoline_mcp.brisol.recallbank as native
names = [n for n in sys.modules if n == "brisol" or n.startswith("brisol.")]
print(all(sys.modules[n] is sys.modules["tarvoline_mcp." + n] for n in names), "brisol.recallbank" in names)
print(brisol.recallbank.LocalRecallbank is native.LocalRecallbank)
""", tmp_path)
    assert result.stdout == "True True\nTrue\n", result.stderr


def test_a_missing_module_under_the_name_is_reported_as_missing():
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("brisol.nonesuch")


@pytest.fixture
def api(tmp_path):
    pytest.importorskip("tarvoline_mcp.brisol.recallsteward")
    from brisol.api import LocalAPI

    return LocalAPI(str(tmp_path / "data"))


def test_local_api_round_trip(api):
    started = api.session_start("a")
    assert started["status"] == "OK" and len(started["session_id"]) == 36
    added = api.add_memory("a", [{"lossless_restatement": "Alex likes tea", "keywords": ["tea"], "topic": "t"}])
    assert added["count"] == 1 and len(added["entry_ids"]) == 1
    found = api.search_memory("a", "tea")
    assert found["count"] == 1 and found["results"][0]["lossless_restatement"] == "Alex likes tea"
    assert api.get_agent_stats("a")["memories"]["total"] == 1
    assert api.export_memories("a")["memories"][0]["content"] == "Alex likes tea"
    assert api.session_end("a", conversation_summary="done")["checkpoint_created"] is True


def test_local_api_history(api):
    api.add_memory("a", [{"lossless_restatement": "one"}])
    sha = api.commit("a", "first")
    assert isinstance(sha, str) and sha
    assert not api.commit("a", "nothing staged")
    assert [(c["sha"], c["message"]) for c in api.history("a", limit=5)] == [(sha, "first")]


def test_local_api_vectors_start_off(api):
    api.add_memory("a", [{"lossless_restatement": "Alex likes green tea"}])
    off = api.hybrid_search("a", "green tea")
    assert off["search_type"] == "keyword" and off["count"] == len(off["results"]) == 1
    assert api.get_vector_stats("a") == {"error": "Vectors not enabled"}
    api.enable_vectors(True)
    on = api.hybrid_search("a", "green tea")
    assert on["search_type"] == "hybrid" and "hybrid_score" in on["results"][0]
    semantic = api.semantic_search("a", "green tea")
    assert semantic["search_type"] == "semantic" and "semantic_score" in semantic["results"][0]
    assert api.get_vector_stats("a")["vector_count"] == 1


class Searcher:
    """A vector search link that answers with `hits`, or fails when they are an error."""

    def __init__(self, hits):
        self.hits = hits

    def _answer(self, **kwargs):
        if isinstance(self.hits, Exception):
            raise self.hits
        return self.hits

    retrieve = semantic_search = _answer


@pytest.mark.parametrize("search, link, hits, expected", [
    ("hybrid_search", "_blendfinder", RuntimeError("down"), "keyword"),
    ("hybrid_search", "_blendfinder", [], "hybrid"),
    ("semantic_search", "_embedbank", RuntimeError("down"), "keyword"),
    ("semantic_search", "_embedbank", [], "semantic"),
])
def test_an_empty_answer_names_the_search_that_gave_it(api, search, link, hits, expected):
    api.add_memory("a", [{"lossless_restatement": "Alex likes green tea"}])
    api.enable_vectors(True)
    setattr(api.store, link, Searcher(hits))
    found = getattr(api, search)("a", "nothing matches this")
    assert (found["search_type"], found["count"]) == (expected, 0)


def test_a_missing_retriever_leaves_the_keyword_search_to_answer(api, monkeypatch):
    monkeypatch.setitem(sys.modules, "tarvoline_mcp.brisol.blendfinder", None)
    api.add_memory("a", [{"lossless_restatement": "Alex likes green tea"}])
    api.enable_vectors(True)
    assert [api.hybrid_search("a", q)["search_type"] for q in ("green tea", "nothing matches")] == ["keyword"] * 2
