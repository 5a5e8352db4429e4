"""Code lookups: imports, importers and symbol references."""

import pytest

from sourcevault_support import AGENT, chunk, store, sv  # noqa: F401


def cache(store, path, *chunks, agent=AGENT):
    records = store._load_agent_data(agent, "file_contexts")
    records.append({"file_path": path, "chunks": list(chunks)})
    store._save_agent_data(agent, "file_contexts", records)


def imports_of(store, content, start=1):
    cache(store, "m.py", {"content": content, "start_line": start})
    return [(r["module"], r["type"], r["raw"]) for r in store.get_file_imports(AGENT, "m.py")]


@pytest.mark.parametrize(
    "content, expected",
    [
        ("import os.path as p", [("os.path", "direct_import", "import os.path")]),
        ("from pkg.sub import a, b", [("pkg.sub", "from_import", "from pkg.sub import")]),
        ("from . import x", [(".", "from_import", "from . import")]),
        ("from ..core.models import Y", [("..core.models", "from_import", "from ..core.models import")]),
        ("line:12 import json", [("json", "direct_import", "line:12 import json")]),
        ("line:7     from os import path", [("os", "from_import", "line:7     from os import")]),
        ("important, or import(", []),
        # Every module of one statement counts, with or without aliases.
        ("import a, b", [("a", "direct_import", "import a"), ("b", "direct_import", "import a, b")]),
        ("line:3 import a as x, b.c as y line:4 z = 1",
         [("a", "direct_import", "line:3 import a"), ("b.c", "direct_import", "line:3 import a as x, b.c")]),
        # Import words inside other words are no imports.
        ("line:1 # we reimport cfg later", []),
        ("from a importlib", []),
        ("line:1 import os line:2 import os.path", [("os", "direct_import", "line:1 import os"),
                                                    ("os.path", "direct_import", "line:2 import os.path")]),
        ("line:1 import \u00e9t\u00e9", [("\u00e9t\u00e9", "direct_import", "line:1 import \u00e9t\u00e9")]),
    ],
)
def test_import_records(store, content, expected):
    assert imports_of(store, content) == expected


def test_import_records_keep_the_first_of_a_module(store):
    cache(store, "src/app.py",
          {"content": "line:1 import os line:2 import os.path", "start_line": 1},
          {"content": "line:40 import os line:41 from typing import List, Dict", "start_line": 40})
    assert store.get_file_imports(AGENT, "./src/../src/app.py") == [
        {"raw": "line:1 import os", "module": "os", "type": "direct_import", "line": 1},
        {"raw": "line:2 import os.path", "module": "os.path", "type": "direct_import", "line": 1},
        {"raw": "line:41 from typing import", "module": "typing", "type": "from_import", "line": 40},
    ]


def test_imports_of_an_uncached_file(store):
    assert store.get_file_imports("new-agent", "x.py") == []
    assert (store._get_agent_path("new-agent") / "file_contexts.json").exists()


def test_import_line_is_kept_as_stored(store):
    cache(store, "m.py", {"content": "import a"}, {"content": "import b", "start_line": None})
    assert [r["line"] for r in store.get_file_imports(AGENT, "m.py")] == [0, None]


@pytest.mark.parametrize(
    "module, contents, found",
    [
        ("app", ["line:3 from app import main"], True),
        ("os", ["line:1 import os"], True),
        ("os", ["line:1 import os.path"], True),
        ("OS", ["line:1 import os"], True),
        # A module name inside another word is no mention of it.
        ("os", ["line:1 import sys line:2 post = 1"], False),
        ("app", ["line:1 import happy"], False),
        ("pkg.util", ["line:1 from other.util import x"], True),
        ("pkg.util", ["line:1 import pkg.utils"], False),
        ("os", ["line:1 os = None"], False),
        ("os", ["line:1 x = os", "line:9 import sys"], False),
        ("", ["line:1 import os"], False),
        ("pkg.", ["line:1 import os"], False),
    ],
)
def test_importers(store, module, contents, found):
    cache(store, "a.py", *[{"content": c, "start_line": i + 1} for i, c in enumerate(contents)])
    assert bool(store.find_importers(AGENT, module)) == found


def test_importer_records(store):
    cache(store, "a.py", {"content": "  line:1 x = 1  "}, {"content": " line:3 import json ", "start_line": 3},
          {"content": "line:5 import json"})
    cache(store, "b.py", {"content": "line:1 import sys"})
    cache(store, "c.py", {"content": "line:1 from json import loads"})
    assert store.find_importers(AGENT, "json") == [
        {"file_path": "a.py", "import_statement": "line:3 import json", "line": 3},
        {"file_path": "c.py", "import_statement": "line:1 from json import loads", "line": 0},
    ]


def symbol_fixture(store, index):
    cache(store, "p.py",
          chunk("parse", "line:1 def parse(): pass"),
          chunk("parse_config", "line:5 def parse_config(): pass"),
          chunk("main", "line:9 def main(): run()", keywords=["Parse"]),
          chunk("main2", "line:12 def main2(): parse(x)"))
    store._global_index = index


def reasons(report):
    return [(r["chunk_name"], r["match_reason"]) for r in report["references"]]


def test_symbol_references_in_an_indexed_file(store):
    symbol_fixture(store, {"parse_args": ["p.py"]})
    report = store.find_symbol_references(AGENT, "parse")
    assert reasons(report) == [("parse", "definition"), ("parse_config", "usage"), ("main", "keyword"),
                               ("main2", "usage")]
    assert (report["symbol"], report["total_references"], report["files_matched"]) == ("parse", 4, 1)
    assert list(report) == ["symbol", "total_references", "files_matched", "references"]
    assert list(report["references"][0]) == ["file_path", "chunk_name", "chunk_type", "start_line", "end_line",
                                            "context", "match_reason"]


def test_symbol_references_outside_the_index(store):
    symbol_fixture(store, {"unrelated": ["p.py"]})
    assert reasons(store.find_symbol_references(AGENT, "Parse")) == [
        ("parse", "definition"), ("parse_config", "usage"), ("main", "keyword")]
    assert store.find_symbol_references(AGENT, "Parse")["symbol"] == "Parse"


def test_short_index_key_inside_the_symbol_adds_its_files(store):
    cache(store, "u.py", chunk("helper", "line:1 get_user()"))
    store._global_index = {"get": ["u.py"]}
    assert reasons(store.find_symbol_references(AGENT, "get_user")) == [("helper", "usage")]


@pytest.mark.parametrize("length, context_length", [(200, 200), (201, 203)])
def test_reference_context_is_cut_at_200_characters(store, length, context_length):
    content = "x" * (length - 1) + "\u00e9"
    cache(store, "a.py", {"name": "target", "content": content})
    (ref,) = store.find_symbol_references(AGENT, "target")["references"]
    assert len(ref["context"]) == context_length
    assert ref["context"] == (content if length <= 200 else content[:200] + "...")
    assert (ref["chunk_type"], ref["start_line"], ref["end_line"]) == ("unknown", 0, 0)


def test_reference_counts(store):
    cache(store, "a.py", chunk("run_a"), chunk("run_b", "line:2 b"))
    cache(store, "b.py", chunk("run_c"))
    report = store.find_symbol_references(AGENT, "run")
    assert (report["total_references"], report["files_matched"]) == (3, 2)


def test_empty_symbol_matches_every_chunk(store):
    cache(store, "a.py", chunk("x"), chunk("y", "line:2 y"))
    assert store.find_symbol_references(AGENT, "")["total_references"] == 2


def test_nothing_found(store):
    cache(store, "a.py", chunk("x"))
    assert store.find_symbol_references(AGENT, "zzz") == {
        "symbol": "zzz", "total_references": 0, "files_matched": 0, "references": []}
    assert store.find_importers(AGENT, "zzz") == []


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s.find_symbol_references(AGENT, "x"), AttributeError),
        (lambda s: s.find_importers(AGENT, "x"), AttributeError),
        (lambda s: s.get_file_imports(AGENT, "a.py"), TypeError),
    ],
)
def test_stored_values_of_the_wrong_kind_fail(store, call, error):
    cache(store, "a.py", {"name": "x", "content": None})
    with pytest.raises(error):
        call(store)
