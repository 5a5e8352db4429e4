"""The facade's own collaborators are called in the engine; classes a host
puts in their place (subclasses, its own classes) and operations set on an
instance are called through Python. Both roads give the same results."""

import copy

import pytest

from sourcedesk_support import AGENT, PY_FILES, counting, desk, indexed, project, vectors, write_project  # noqa: F401
from spy_support import spy_on
from tarvoline_mcp.brisol_coding import sourcedesk, sourceembedbank, sourceintake, sourcevault
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
from tarvoline_mcp.brisol_coding.sourcevault import CodingContextStore as OurStore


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


# --- the facade's store, vector store and builder ---

def recording_subclass(cls, operation, calls):
    """A host's subclass whose `operation` records its call and runs ours."""
    def recorded(self, *args, **kwargs):
        calls.append(operation)
        return getattr(super(host, self), operation)(*args, **kwargs)

    host = type(f"Host{cls.__name__}", (cls,), {operation: recorded})
    return host


def stand_in_class(cls, operation, calls):
    """A host's own class, not ours, that answers through one of ours."""
    class StandIn:
        def __init__(self, *args, **kwargs):
            self._inner = cls(*args, **kwargs)

        def __getattr__(self, name):
            found = getattr(self._inner, name)
            if name != operation:
                return found

            def recorded(*args, **kwargs):
                calls.append(name)
                return found(*args, **kwargs)
            return recorded

    return StandIn


PART_CLASSES = {
    "store": (sourcevault, "CodingContextStore"),
    "embedbank": (sourceembedbank, "Sourceembedbank"),
    "builder": (sourceintake, "Sourceintake"),
}

CHANGED_VIEWS = "import service\n\n\ndef list_admins(limit):\n    return limit\n"

# operation, its arguments, the part and operation it calls, whether views.py changes on disk first
FACADE_CALLS = [
    ("index_file", (AGENT, "models.py"), "builder", "process_file_chunks", False),
    ("delta_update", (AGENT, "views.py"), "builder", "process_file_chunks", True),
    ("delta_update", (AGENT, "views.py"), "store", "_load_agent_data", True),
    ("delta_update", (AGENT, "views.py"), "embedbank", "delete_vectors", True),
    ("invalidate_cache", (AGENT, "service.py"), "store", "invalidate_with_vectors", False),
    ("invalidate_cache", (AGENT, "service.py"), "embedbank", "delete_vectors", False),
    ("invalidate_cache", (AGENT, None, "stale"), "store", "invalidate_stale", True),
    ("invalidate_cache", (AGENT, None, "all"), "store", "_save_agent_data", False),
    ("invalidate_cache", (AGENT, None, "all"), "embedbank", "delete_vectors", False),
    ("cache_stats", (AGENT,), "store", "get_detailed_cache_stats", True),
    ("get_token_savings", (AGENT,), "store", "get_token_savings_report", False),
    ("usage_report", (AGENT,), "store", "get_usage_report", False),
    ("list_indexed_files", (AGENT, 2, 1), "store", "list_code_mems", False),
    ("remove_index", (AGENT, "models.py"), "store", "delete_code_mem", False),
    ("dependency_graph", (AGENT, ["service.py", "views.py"], 2), "store", "find_importers", False),
    ("circular_dependency_check", (AGENT,), "store", "get_file_imports", False),
    ("usage_analysis", (AGENT, "models.py"), "store", "_load_agent_data", False),
    ("summarize_context", (AGENT, "views.py", "detailed"), "store", "retrieve_file_context", True),
]


def without_times(value):
    """The value without what differs from one run to the next."""
    if isinstance(value, dict):
        return {k: without_times(v) for k, v in value.items()
                if not k.endswith(("_at", "time", "timestamp", "_accessed"))
                and k not in ("id", "compact_skeleton")}
    if isinstance(value, list):
        return [without_times(v) for v in value]
    return value


def run_on_fresh_project(folder, monkeypatch, operation, args, change, prepare=lambda desk: None):
    """Indexes the project into a new facade, then runs one operation; its
    result, the agent's records and vector hashes afterwards."""
    folder.mkdir()
    monkeypatch.chdir(folder)
    write_project(folder)
    desk = Sourcedesk(str(folder / ".cache"))
    for name in PY_FILES + ["README.md"]:
        desk.index_file(AGENT, name)
    if change:
        (folder / "views.py").write_text(CHANGED_VIEWS)
    prepare(desk)
    result = getattr(desk, operation)(*args)
    # Read back through our own store: the host's is not called after the operation.
    records = OurStore(root_path=str(folder / ".cache"))._load_agent_data(AGENT, "file_contexts")
    return without_times(result), without_times(records), sorted(vectors(desk))


@pytest.mark.parametrize("kind", ["subclass", "override", "stand-in"])
@pytest.mark.parametrize("operation, args, part, called, change", FACADE_CALLS)
def test_facade_operations_call_a_hosts_collaborators_and_answer_alike(tmp_path, monkeypatch, kind, operation, args,
                                                                       part, called, change):
    ours = run_on_fresh_project(tmp_path / "ours", monkeypatch, operation, args, change)
    calls = []
    module, name = PART_CLASSES[part]
    if kind == "subclass":
        monkeypatch.setattr(module, name, recording_subclass(getattr(module, name), called, calls))
    elif kind == "stand-in":
        monkeypatch.setattr(module, name, stand_in_class(getattr(module, name), called, calls))

    def prepare(desk):
        if kind == "override":
            spy_on(getattr(desk, part), called, calls)
        calls.clear()

    theirs = run_on_fresh_project(tmp_path / kind, monkeypatch, operation, args, change, prepare)
    assert called in calls
    assert theirs == ours


@pytest.mark.parametrize("operation, args, part, called", [
    ("index_file", (AGENT, "models.py"), "builder", "process_file_chunks"),
    ("delta_update", (AGENT, "views.py"), "builder", "process_file_chunks"),
    ("invalidate_cache", (AGENT, "views.py"), "store", "invalidate_with_vectors"),
    ("invalidate_cache", (AGENT, None, "all"), "embedbank", "delete_vectors"),
    ("dependency_graph", (AGENT, ["service.py"]), "store", "find_importers"),
    ("cache_stats", (AGENT,), "store", "get_detailed_cache_stats"),
])
def test_a_hosts_failing_operation_fails_the_call_with_its_own_error(indexed, project, operation, args, part,
                                                                      called):
    (project / "views.py").write_text(CHANGED_VIEWS)
    kept, counters = vectors(indexed), copy.deepcopy(indexed._perf_tracker)

    def refuse(*args, **kwargs):
        raise LookupError("the host refuses")

    setattr(getattr(indexed, part), called, refuse)
    with pytest.raises(LookupError, match="the host refuses"):
        getattr(indexed, operation)(*args)
    assert vectors(indexed) == kept
    assert indexed._perf_tracker == counters
