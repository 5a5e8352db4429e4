"""Reports over an agent's cached code: dependency graph, usage analysis,
circular dependency check and context summaries."""

import json

import pytest

from sourcedesk_support import AGENT, chunk, contexts, desk, indexed, project  # noqa: F401

# --- dependency graph --------------------------------------------------------------


def test_graph_of_a_file_in_the_project(indexed):
    result = indexed.dependency_graph(AGENT, ["service.py"])
    assert list(result) == ["status", "results"] and result["status"] == "ok"
    graph = result["results"]["service.py"]
    assert list(graph) == ["status", "file", "file_path", "imports", "imported_by", "calls_to", "called_by",
                           "external_packages", "unused_functions", "graph_summary"]
    assert graph["imports"] == ["models", "views"]
    assert graph["imported_by"] == ["views.py"]
    assert [(c["target"], c["from"], c["line"]) for c in graph["calls_to"]] == [
        ("models.Store", "handle", 6), ("store.save", "handle", 7),
        ("models.Store", "handle.block", 6), ("store.save", "handle.block", 7)]
    assert graph["calls_to"][0]["signature"] == "" and graph["calls_to"][0]["return_used_as"] == ""
    assert graph["called_by"] == [
        {"caller": "list_users", "caller_file": "views.py", "line": 6},
        {"caller": "list_users.block", "caller_file": "views.py", "line": 6}]
    assert graph["external_packages"] == {
        "models": {"version": "unknown", "installed": True}, "views": {"version": "unknown", "installed": True}}
    assert graph["unused_functions"] == []
    assert graph["graph_summary"] == "service.py depends on 2 modules and is used by 1 modules"


def test_unused_functions_are_those_nothing_calls(indexed):
    graph = indexed.dependency_graph(AGENT, ["models.py"])["results"]["models.py"]
    # Store.write is called as self.write; save is only called through an instance elsewhere.
    assert graph["unused_functions"] == [
        {"function": "Store.save", "line": 5, "reason": "no_external_callers"},
        {"function": "Store.load", "line": 11, "reason": "no_external_callers"}]
    assert [c["caller"] for c in graph["called_by"]] == ["handle", "handle.block"]


@pytest.mark.parametrize("depth, expected", [
    (1, None), (0, None), (-3, None),
    (2, [{"via": "models", "module": "json"}, {"via": "views", "module": "service"}]),
    (2.7, [{"via": "models", "module": "json"}, {"via": "views", "module": "service"}]),
])
def test_transitive_imports_follow_one_more_level(indexed, depth, expected):
    graph = indexed.dependency_graph(AGENT, ["service.py"], depth)["results"]["service.py"]
    assert graph.get("transitive_imports") == expected


def test_path_list_limits_and_keys(indexed):
    too_many = [f"f{i}.py" for i in range(11)]
    assert indexed.dependency_graph(AGENT, too_many) == {
        "status": "error", "message": "Too many file paths. Please limit to 10 files per call."}
    assert len(indexed.dependency_graph(AGENT, too_many[:10])["results"]) == 10
    assert indexed.dependency_graph(AGENT, []) == {"status": "ok", "results": {}}
    results = indexed.dependency_graph(AGENT, ["views.py", ".//views.py", "views.py"])["results"]
    assert list(results) == ["views.py", ".//views.py"]
    assert results["views.py"] == results[".//views.py"]
    with pytest.raises(TypeError):
        indexed.dependency_graph(AGENT, ["views.py", 3])


def test_an_uncached_path_still_shows_its_importers(indexed):
    graph = indexed.dependency_graph(AGENT, ["elsewhere/models.py"])["results"]["elsewhere/models.py"]
    assert graph["imports"] == [] and graph["calls_to"] == [] and graph["unused_functions"] == []
    assert graph["imported_by"] == ["service.py"]
    assert graph["graph_summary"] == "models.py depends on 0 modules and is used by 1 modules"


def test_a_file_is_not_its_own_importer(desk):
    desk.index_file(AGENT, "selfref.py", [chunk("block", "line:1 import selfref.sub", kind="import")])
    desk.index_file(AGENT, "user.py", [chunk("block", "line:1 import selfref", kind="import")])
    graph = desk.dependency_graph(AGENT, ["selfref.py"])["results"]["selfref.py"]
    assert graph["imported_by"] == ["user.py"]


def test_definitions_without_call_records_show_attribute_calls(desk):
    content = "line:3 def f(self): line:4     return self.store.get(1)"
    desk.index_file(AGENT, "a.py", [chunk("f", content, start=3, calls=[])])
    (call,) = desk.dependency_graph(AGENT, ["a.py"])["results"]["a.py"]["calls_to"]
    assert call == {"target": "store.get", "from": "f", "line": 3, "signature": "", "parameters_passed": "",
                    "return_used_as": ""}


# --- usage analysis -----------------------------------------------------------------


def test_usage_analysis_of_the_model(indexed):
    report = indexed.usage_analysis(AGENT, "./models.py")
    assert report == {
        "functions_defined": [{"name": "Store.save", "line": 5}, {"name": "Store.write", "line": 8},
                              {"name": "Store.load", "line": 11}],
        "functions_used_externally": ["Store"],
        "functions_unused": [{"name": "Store.save", "line": 5}, {"name": "Store.load", "line": 11}],
        "parameters_unused": [{"function": "Store.load", "param": "default", "line": 11}],
    }


def test_unused_functions_are_the_defined_entries_themselves(indexed):
    report = indexed.usage_analysis(AGENT, "./models.py")
    defined, unused = report["functions_defined"], report["functions_unused"]
    assert [entry is defined[0] for entry in unused] == [True, False]
    assert unused[1] is defined[2]


def test_usage_analysis_of_an_unknown_file_names_the_path_as_given(indexed):
    assert indexed.usage_analysis(AGENT, "./nope//x.py") == {"status": "error",
                                                              "message": "File not indexed: ./nope//x.py"}


def test_calls_through_the_module_name_count_and_the_file_itself_does_not(desk):
    desk.index_file(AGENT, "utils.py", [
        chunk("parse", "line:1 def parse(Text, cls): line:2     return utils.helper()", calls=[
            {"target": "utils.helper", "line": 2}], parameters=[{"name": "Text"}, {"name": "cls"}]),
        chunk("A.run", "line:3 def run(self, n): pass", kind="method", start=3, parameters=[{"name": "self"}, {"name": "n"}]),
    ])
    desk.index_file(AGENT, "main.py", [chunk("main", "line:1 def main(): utils.parse(1); utils", calls=[
        {"target": "utils.parse", "line": 1}, {"target": "utils", "line": 1}, {"target": "parse", "line": 1}])])
    report = desk.usage_analysis(AGENT, "utils.py")
    assert report["functions_used_externally"] == ["parse", "utils"]
    assert report["functions_unused"] == [{"name": "A.run", "line": 3}]
    # Text is used on the first line only, which is the signature; n's function is one line long.
    assert report["parameters_unused"] == [{"function": "parse", "param": "text", "line": 1},
                                           {"function": "A.run", "param": "n", "line": 3}]


# --- circular dependency check ------------------------------------------------------


def test_the_project_has_one_cycle(indexed):
    assert indexed.circular_dependency_check(AGENT) == {
        "has_circular_deps": True, "cycles_found": [["service", "views", "service"]], "graph_type": "DCG",
        "module_count": 4}


def test_an_empty_cache_is_a_dag(desk):
    assert desk.circular_dependency_check("nobody") == {
        "has_circular_deps": False, "cycles_found": [], "graph_type": "DAG", "module_count": 0}


def imports(*modules):
    return [chunk("block", " ".join(f"line:{i + 1} import {m}" for i, m in enumerate(modules)), kind="import")]


@pytest.mark.parametrize("files, cycles, count", [
    ({"a.py": ["b"], "b.py": ["a"]}, [["a", "b", "a"]], 2),
    ({"a.py": ["b"], "b.py": ["c"], "c.py": ["a", "b"]}, [["a", "b", "c", "a"], ["b", "c", "b"]], 3),
    ({"utils.py": ["utils.text", "os"]}, [], 1),
    ({"a.py": ["os.path"], "os.py": ["a"]}, [["a", "os", "a"]], 2),
    ({"x/utils.py": ["b"], "y/utils.py": ["a"], "a.py": ["c"], "b.py": ["utils"]}, [["utils", "b", "utils"]], 3),
])
def test_cycles_between_cached_modules(desk, files, cycles, count):
    for path, modules in files.items():
        desk.index_file(AGENT, path, imports(*modules))
    report = desk.circular_dependency_check(AGENT)
    assert report["cycles_found"] == cycles and report["module_count"] == count
    assert report["graph_type"] == ("DCG" if cycles else "DAG")


def test_a_long_import_chain_is_walked_without_recursion(desk):
    n = 100_000
    records = [{"file_path": f"m{i}.py", "chunks": [{"content": f"line:1 import m{(i + 1) % n}", "start_line": 1}]}
               for i in range(n)]
    desk.store._save_agent_data(AGENT, "file_contexts", records)
    report = desk.circular_dependency_check(AGENT)
    assert report["module_count"] == n
    assert len(report["cycles_found"]) == 1 and len(report["cycles_found"][0]) == n + 1


# --- context summaries --------------------------------------------------------------


def test_brief_summary(indexed):
    assert indexed.summarize_context(AGENT, "models.py") == {
        "status": "ok", "verbosity": "brief", "file": "models.py", "language": "python",
        "summary": "models.py (python): 8 chunks \u2014 1 imports, 1 classs, 3 methods, 3 blocks. Key: Store"}


def test_detailed_summary_lists_every_chunk(indexed):
    result = indexed.summarize_context(AGENT, "views.py", "detailed")
    assert list(result) == ["status", "verbosity", "file", "language", "chunks", "total_chunks"]
    assert result["total_chunks"] == 3
    first = result["chunks"][1]
    assert list(first) == ["name", "type", "content", "summary", "keywords"]
    assert first["name"] == "list_users" and first["content"].startswith("line:4 @app.route")


@pytest.mark.parametrize("verbosity", ["normal", "Brief", " brief", "", "DETAILED"])
def test_any_other_verbosity_gives_the_code_flow(indexed, verbosity):
    result = indexed.summarize_context(AGENT, "views.py", verbosity)
    assert list(result) == ["status", "verbosity", "file", "language", "code_flow", "freshness"]
    assert result["verbosity"] == "normal" and result["freshness"] == "fresh"
    assert result["code_flow"] == json.loads(contexts(indexed)[2]["compact_skeleton"])


def test_a_stale_file_is_indexed_again_first(indexed, project):
    (project / "views.py").write_text("def only():\n    return 1\n")
    result = indexed.summarize_context(AGENT, "views.py", "normal")
    assert result["freshness"] == "fresh"
    assert indexed._perf_tracker["indexing"]["count"] == 5
    assert [c["name"] for c in contexts(indexed)[2]["chunks"]] == ["only", "only.block"]


def test_a_file_deleted_from_disk_is_summarized_from_the_cache(indexed, project):
    (project / "views.py").unlink()
    assert indexed.summarize_context(AGENT, "views.py", "normal")["freshness"] == "missing"
    assert indexed._perf_tracker["indexing"]["count"] == 4


def test_an_uncached_file_on_disk_is_indexed(desk):
    assert desk.summarize_context(AGENT, "./views.py")["summary"].startswith("views.py (python): 3 chunks")


@pytest.mark.parametrize("path, shown", [("./sub//x.py", "sub/x.py"), ("models.py\x00x", "models.py\x00x")])
def test_a_file_neither_cached_nor_on_disk(desk, path, shown):
    assert desk.summarize_context(AGENT, path) == {"status": "error",
                                                   "message": "Could not retrieve context: " + shown}


def test_brief_summary_edge_cases(desk):
    functions = [chunk(f"f{i}", f"line:{i + 1} def f{i}(): pass", start=i + 1) for i in range(10)]
    untyped = {k: v for k, v in chunk("z", "line:20 z = 1").items() if k != "type"}
    desk.index_file(AGENT, "many.py", functions + [chunk("", "line:30 class X: pass", kind="class"), untyped])
    desk.index_file(AGENT, "empty.py", [])
    summary = desk.summarize_context(AGENT, "many.py")["summary"]
    assert summary == ("many.py (python): 12 chunks \u2014 10 functions, 1 classs, 1 blocks. "
                       "Key: f0, f1, f2, f3, f4, f5, f6, f7")
    assert desk.summarize_context(AGENT, "empty.py")["summary"] == "empty.py (python): 0 chunks \u2014 . Key: "


@pytest.mark.parametrize("verbosity", ["brief", "normal", "detailed"])
def test_a_record_without_language_is_summarized_as_unknown(indexed, verbosity):
    records = contexts(indexed)
    del records[0]["language"]
    indexed.store._save_agent_data(AGENT, "file_contexts", records)
    result = indexed.summarize_context(AGENT, "models.py", verbosity)
    assert result["language"] == "unknown"
    if verbosity == "brief":
        assert result["summary"].startswith("models.py (unknown): 8 chunks")


def test_chunks_without_a_type_count_as_blocks(indexed):
    records = contexts(indexed)
    records[0]["chunks"] = [{k: v for k, v in c.items() if k != "type"} for c in records[0]["chunks"]]
    indexed.store._save_agent_data(AGENT, "file_contexts", records)
    assert indexed.summarize_context(AGENT, "models.py")["summary"] == "models.py (python): 8 chunks \u2014 8 blocks. Key: "


@pytest.mark.parametrize("statement, counted", [
    ("IMPORT Utils", True), ("from x iMpOrT utils", True), ("\u0130mport utils", False), ("import_utils", False),
])
def test_importers_are_found_in_any_letter_case(desk, statement, counted):
    desk.index_file(AGENT, "utils.py", [chunk("parse", "line:1 def parse(): pass")])
    desk.index_file(AGENT, "user.py", [chunk("block", "line:1 " + statement, kind="import")])
    graph = desk.dependency_graph(AGENT, ["utils.py"])["results"]["utils.py"]
    assert graph["imported_by"] == (["user.py"] if counted else [])
