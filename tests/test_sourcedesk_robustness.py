"""The facade driven with odd but valid arguments, as an MCP server may pass them."""

import pytest

from tarvoline_mcp.brisol_coding import slicewright

from sourcedesk_support import AGENT, desk, indexed, project  # noqa: F401

BIG = 2**70


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda d: d.search_codebase(AGENT, "save", BIG), id="top_k"),
        pytest.param(lambda d: d.get_mem(AGENT, "save", 1e20), id="float top_k"),
        pytest.param(lambda d: d.dependency_graph(AGENT, ["models.py"], -1e30), id="negative depth"),
        pytest.param(lambda d: d.list_indexed_files(AGENT, BIG, 0), id="limit"),
        pytest.param(lambda d: d.list_indexed_files(AGENT, 50, -BIG), id="offset"),
        pytest.param(lambda d: d.list_mems(AGENT, limit=1e20), id="list_mems limit"),
    ],
)
def test_integers_past_64_bits_are_taken_like_any_other(indexed, call):
    assert isinstance(call(indexed), dict)


@pytest.mark.parametrize("top_k, same_as", [(BIG, 10**6), (1e20, 10**6), (-BIG, 0), (True, 1)])
def test_a_huge_top_k_cuts_like_a_slice(indexed, top_k, same_as):
    expected = indexed.search_codebase(AGENT, "save store", same_as)["results"]
    assert indexed.search_codebase(AGENT, "save store", top_k)["results"] == expected


@pytest.mark.parametrize("limit, offset, expected", [(BIG, 0, 4), (BIG, BIG, 0), (2, -BIG, 0), (BIG, -3, 3)])
def test_huge_list_bounds_page_like_a_slice(indexed, limit, offset, expected):
    assert len(indexed.list_indexed_files(AGENT, limit, offset)["items"]) == expected


def test_a_huge_depth_follows_transitive_imports(indexed):
    record = indexed.dependency_graph(AGENT, ["service.py"], BIG)["results"]["service.py"]
    assert record["transitive_imports"] == indexed.dependency_graph(AGENT, ["service.py"], 2)["results"][
        "service.py"]["transitive_imports"]


@pytest.mark.parametrize("operation", ["index_file", "delta_update"])
def test_the_chunking_modules_own_language_detection_is_the_one_used(desk, monkeypatch, operation):
    asked = []

    def detect(path):
        asked.append(path)
        return "other"

    monkeypatch.setattr(slicewright, "detect_language", detect)
    getattr(desk, operation)(AGENT, "models.py")
    assert asked == ["models.py"]
    assert desk.list_indexed_files(AGENT)["items"] == [{"file_path": "models.py", "language": "other"}]
    assert len(desk.store._load_agent_data(AGENT, "file_contexts")[0]["chunks"]) == 1


@pytest.mark.parametrize("name", ["detect_language", "Slicewright"])
@pytest.mark.parametrize("operation", ["index_file", "delta_update"])
def test_a_chunking_module_without_a_name_fails_the_import(desk, monkeypatch, name, operation):
    monkeypatch.delattr(slicewright, name)
    with pytest.raises(ImportError, match=f"cannot import name '{name}' from '{slicewright.__name__}'"):
        getattr(desk, operation)(AGENT, "models.py")
    assert desk.list_indexed_files(AGENT)["total"] == 0


def test_a_language_that_is_not_text_fails_at_the_builder(desk, monkeypatch):
    monkeypatch.setattr(slicewright, "detect_language", lambda path: 7)
    with pytest.raises(TypeError, match="Argument 'language' has incorrect type"):
        desk.index_file(AGENT, "models.py", [])
