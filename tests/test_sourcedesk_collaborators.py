"""The facade's own retriever and virtual file system are called in the
engine; classes a host puts in their place (here subclasses that count their
calls) are called through Python. Both roads give the same results."""

import pytest

from sourcedesk_support import AGENT, PY_FILES, counting, desk, indexed, project  # noqa: F401
from tarvoline_mcp.brisol_coding import sourcedesk, sourceembedbank
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk


class HostRetriever(sourcedesk.Sourceblender):
    def __init__(self, *args):
        super().__init__(*args)
        self.searches = 0

    def search(self, *args, **kwargs):
        self.searches += 1
        return super().search(*args, **kwargs)


class HostAtlas(sourcedesk.Sourceatlas):
    def __init__(self, *args):
        super().__init__(*args)
        self.calls = []

    def list_dir(self, *args):
        self.calls.append("list_dir")
        return super().list_dir(*args)

    def commit_snapshot(self, *args):
        self.calls.append("commit_snapshot")
        return super().commit_snapshot(*args)

    def get_diff(self, *args):
        self.calls.append("get_diff")
        return super().get_diff(*args)


@pytest.fixture
def hosted(indexed, project, monkeypatch):
    """A second facade on the same root, built from the host's classes."""
    monkeypatch.setattr(sourcedesk, "Sourceblender", HostRetriever)
    monkeypatch.setattr(sourcedesk, "Sourceatlas", HostAtlas)
    return Sourcedesk(str(project / ".cache"))


def test_the_facade_builds_the_classes_its_module_names(indexed, hosted):
    assert type(hosted.retriever) is HostRetriever and type(hosted.folderatlas) is HostAtlas
    assert hosted.retriever.store is hosted.store and hosted.folderatlas.store is hosted.store
    assert type(indexed.retriever) is HostRetriever.__base__
    assert type(indexed.folderatlas) is HostAtlas.__base__


@pytest.mark.parametrize(
    "query, options",
    [
        ("handle request", {}),
        ("/api/users", {}),
        ("views.py list users", {}),
        ("store save record", {"top_k": 10, "file_paths": ["service.py"]}),
        ("save write load", {"top_k": 2, "trace_calls": True, "group_by": "semantic_purpose"}),
        ("line 5", {"trace_calls": 1}),
        ("", {}),
    ],
)
def test_search_gives_the_same_result_on_both_roads(indexed, hosted, query, options):
    ours = indexed.search_codebase(AGENT, query, **options)
    assert hosted.search_codebase(AGENT, query, **options) == ours
    assert list(ours)[:5] == ["status", "query", "filter", "results", "count"]
    assert hosted.retriever.searches == 1
    assert indexed._perf_tracker["search"]["count"] == hosted._perf_tracker["search"]["count"] == 1
    if "group_by" in options:
        grouped = [hit for hits in ours["grouped_results"].values() for hit in hits]
        assert all(any(hit is shown for shown in ours["results"]) for hit in grouped)


def test_a_host_embedding_client_embeds_each_query_once(counting, project, monkeypatch):
    hosted, client = counting
    for name in PY_FILES:
        hosted.index_file(AGENT, name)
    monkeypatch.setattr(sourceembedbank, "get_embedding_client", lambda **kwargs: client.inner)
    ours = Sourcedesk(str(project / ".cache"))
    assert ours.retriever.embedding_client is client.inner
    client.embedded.clear()
    assert hosted.search_codebase(AGENT, "save the record", trace_calls=True) == ours.search_codebase(
        AGENT, "save the record", trace_calls=True)
    assert client.embedded == ["save the record"]


def test_a_bad_file_path_filter_fails_alike(indexed, hosted):
    for facade in (indexed, hosted):
        with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
            facade.search_codebase(AGENT, "save", 5, ["service.py", 3])
        assert facade._perf_tracker["search"]["count"] == 0


@pytest.mark.parametrize("path", ["", "files", "files/python", "sessions", "snapshots", "stats", "nowhere"])
def test_listings_are_the_same_on_both_roads(indexed, hosted, path):
    assert hosted.list_directory(AGENT, path) == indexed.list_directory(AGENT, path)
    assert hosted.folderatlas.calls == ["list_dir"]


def test_snapshots_of_either_road_compare_alike(indexed, hosted, project):
    first = indexed.create_snapshot(AGENT, "ours")
    (project / "views.py").write_text("def only():\n    return 1\n")
    indexed.reindex_file(AGENT, "views.py")
    second = hosted.create_snapshot(AGENT, "the host's")
    assert first["status"] == second["status"] == "ok"
    compared = indexed.compare_snapshots(AGENT, first["sha"], second["sha"])
    assert hosted.compare_snapshots(AGENT, first["sha"], second["sha"]) == compared
    assert "views.py" in str(compared["diff"])
    assert hosted.list_directory(AGENT, "snapshots") == indexed.list_directory(AGENT, "snapshots")
    assert hosted.folderatlas.calls == ["commit_snapshot", "get_diff", "list_dir"]
    assert hosted.compare_snapshots(AGENT, "nope", first["sha"]) == indexed.compare_snapshots(AGENT, "nope",
                                                                                               first["sha"])
