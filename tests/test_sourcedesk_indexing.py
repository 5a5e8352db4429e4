"""Indexing through the facade: auto-chunking, chunks given by the caller,
the failures it reports as results, and the "indexing" counter."""

import json
import os
import subprocess
import sys

import pytest

from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk

from sourcedesk_support import AGENT, PROJECT, PY_FILES, chunk, contexts, desk, indexed, project  # noqa: F401


@pytest.mark.parametrize("tool", ["index_file", "reindex_file", "create_mem", "update_mem"])
def test_every_name_indexes_the_file(desk, tool):
    result = getattr(desk, tool)(AGENT, "./models.py")
    assert result == {"file_path": "models.py", "message": "File chunks stored. Count: 8"}
    (record,) = contexts(desk)
    assert record["file_path"] == "models.py" and record["language"] == "python"
    names = [c["name"] for c in record["chunks"]]
    assert names == ["block", "Store", "Store.save", "Store.save.block", "Store.write", "Store.write.block",
                     "Store.load", "Store.load.block"]
    assert all(c["summary"] == "Code unit: " + c["name"] for c in record["chunks"])
    assert desk._perf_tracker["indexing"]["count"] == 1
    assert desk._perf_tracker["indexing"]["last_ms"] >= 0


def test_reindexing_replaces_the_record(desk, project):
    desk.index_file(AGENT, "views.py")
    (project / "views.py").write_text("def only():\n    return 1\n")
    assert desk.reindex_file(AGENT, "views.py")["message"] == "File chunks stored. Count: 2"
    (record,) = contexts(desk)
    assert [c["name"] for c in record["chunks"]] == ["only", "only.block"]


@pytest.mark.parametrize(
    "name, text, language, chunks",
    [
        ("LOUD.PY", "def shout():\n    return 1\n", "python", 2),
        ("notes.txt", "just text\nover lines\n", "other", 1),
        ("README.md", "# Demo\n", "markdown", 1),
    ],
)
def test_language_comes_from_the_extension(desk, project, name, text, language, chunks):
    (project / name).write_text(text)
    assert desk.index_file(AGENT, name)["message"] == f"File chunks stored. Count: {chunks}"
    (record,) = contexts(desk)
    assert record["language"] == language


def test_undecodable_bytes_read_as_replacement_characters(desk, project):
    (project / "bytes.txt").write_bytes(b"caf\xe9 \xff\n")
    desk.index_file(AGENT, "bytes.txt")
    (record,) = contexts(desk)
    assert "caf\ufffd \ufffd" in record["chunks"][0]["content"]


# A Python file is read as Python reads it: in the codec its first or second
# line declares. Without a declaration that Python would honour (or when the
# codec is unknown or cannot decode the file), it is read as any file is: UTF-8
# with undecodable bytes replaced. Each case: file, bytes, the chunks' names
# and first lines, and the text the first chunk holds.
DECLARED = {
    "emacs style": ("a.py", b"# -*- coding: latin-1 -*-\ndef caf\xe9():\n    return '\xe9'\n",
                    [("caf\u00e9", 2), ("caf\u00e9.block", 3)], "line:2 def caf\u00e9(): line:3     return '\u00e9'"),
    "vim style, second line": ("a.py", b"#!/usr/bin/env python\n# vim: set fileencoding=cp1252 :\nPRICE = '\x80 5'\n",
                               [("block", 3)], "line:3 PRICE = '\u20ac 5'"),
    "CR LF line ends": ("a.py", b"# coding: iso-8859-15\r\n\r\ndef f():\r\n    return '\xa4'\r\n",
                        [("f", 3), ("f.block", 4)], "line:3 def f(): line:4     return '\u20ac'"),
    "not on line 3": ("a.py", b"#!python\n#\n# coding: latin-1\nx = '\xe9'\n", [("block", 4)], "line:4 x = '\ufffd'"),
    "byte-order mark and utf-8": ("a.py", b"\xef\xbb\xbf# coding: utf-8\ndef caf\xc3\xa9():\n    pass\n",
                                  [("caf\u00e9", 2)], "line:2 def caf\u00e9():"),
    "byte-order mark and latin-1": ("a.py", b"\xef\xbb\xbf# coding: latin-1\nx = '\xe9'\n", [("block", 2)],
                                    "line:2 x = '\ufffd'"),
    "unknown codec": ("a.py", b"# coding: no-such-codec\ndef caf\xe9():\n    pass\n", [("a.py", 1)],
                      "line:2 def caf\ufffd():"),
    "undecodable bytes": ("a.py", b"# coding: ascii\nx = '\xe9'\n", [("block", 2)], "line:2 x = '\ufffd'"),
    "a codec that cannot read its declaration": ("a.py", b"# coding: utf-16\nx = 1\n", [("block", 2)], "line:2 x = 1"),
    "not a Python file": ("a.txt", b"# coding: latin-1\ncaf\xe9\n", [("a.txt", 1)], "line:2 caf\ufffd"),
}


@pytest.mark.parametrize("name, data, chunks, text", DECLARED.values(), ids=DECLARED.keys())
def test_a_python_file_is_read_in_the_encoding_it_declares(desk, project, name, data, chunks, text):
    (project / name).write_bytes(data)
    assert "message" in desk.index_file(AGENT, name)
    (record,) = [r for r in contexts(desk) if r["file_path"] == name]
    assert [(c["name"], c["start_line"]) for c in record["chunks"]] == chunks
    assert text in record["chunks"][0]["content"]


def test_a_delta_update_reads_the_declared_encoding_too(desk, project):
    (project / "a.py").write_bytes(b"# coding: latin-1\ndef caf\xe9():\n    pass\n")
    desk.index_file(AGENT, "a.py")
    (project / "a.py").write_bytes(b"# coding: latin-1\ndef caf\xe9():\n    pass\n\n\ndef th\xe9():\n    pass\n")
    assert desk.delta_update(AGENT, "a.py")["chunks_added"] == 1
    (record,) = [r for r in contexts(desk) if r["file_path"] == "a.py"]
    assert [c["name"] for c in record["chunks"]] == ["caf\u00e9", "th\u00e9"]


def test_chunks_given_by_the_caller_are_stored_without_reading(desk):
    given = [chunk("f", "line:1 def f(): pass"), chunk("g", "line:2 def g(): pass", summary="Makes g")]
    result = desk.index_file(AGENT, "nowhere/x.py", given)
    assert result == {"file_path": "nowhere/x.py", "message": "File chunks stored. Count: 2"}
    stored = contexts(desk)[0]["chunks"]
    assert [c.get("summary") for c in stored] == [None, "Makes g"]
    assert "summary" not in given[0] and "keywords" not in given[0]  # the caller's records stay as they were
    assert desk.index_file(AGENT, "missing.py", [])["message"] == "File chunks stored. Count: 0"


def test_given_chunks_must_be_dicts(desk):
    with pytest.raises(TypeError, match="Argument 'chunk' has incorrect type \\(expected dict, got int\\)"):
        desk.index_file(AGENT, "x.py", [1])
    with pytest.raises(TypeError, match="Argument 'chunks' has incorrect type"):
        desk.index_file(AGENT, "x.py", (chunk("f", "line:1 pass"),))


@pytest.mark.parametrize("path", ["missing.py", "./sub/../missing.py", "models.py\x00junk"])
def test_a_missing_file_is_reported_with_the_path_as_given(desk, project, path):
    assert desk.index_file(AGENT, path) == {
        "status": "error",
        "message": "File not found for auto-chunking: " + path,
    }
    assert not (project / ".cache" / "agents" / AGENT).exists()
    assert desk._perf_tracker["indexing"]["count"] == 0


def test_a_folder_fails_chunking(desk, project):
    (project / "pkg").mkdir()
    result = desk.index_file(AGENT, "pkg")
    assert result == {"status": "error", "message": "Auto-chunking failed: [Errno 21] Is a directory: 'pkg'"}
    assert desk._perf_tracker["indexing"]["count"] == 0


def test_a_fifo_is_refused_instead_of_read(desk, project):
    os.mkfifo(project / "pipe.py")
    result = desk.index_file(AGENT, "pipe.py")
    assert result == {"status": "error", "message": "Auto-chunking failed: [Errno 22] Not a regular file: 'pipe.py'"}


def test_a_summary_is_kept_or_filled_in(desk, project):
    (project / "two.py").write_text("def a():\n    pass\n\n\ndef b():\n    pass\n")
    desk.index_file(AGENT, "two.py")
    assert [c["summary"] for c in contexts(desk)[0]["chunks"]] == ["Code unit: a", "Code unit: b"]


def structure(desk):
    """What indexing kept of each chunk, apart from its text and what follows from it."""
    text = ("content", "hash_id", "embedding_id", "token_count")
    return {record["file_path"]: [{key: value for key, value in c.items() if key not in text}
                                  for c in record["chunks"]] for record in contexts(desk)}


def test_a_file_with_a_byte_order_mark_is_indexed_as_python_reads_it(indexed, project):
    reports = [indexed.dependency_graph(AGENT, PY_FILES), indexed.usage_analysis(AGENT, "models.py"),
               indexed.circular_dependency_check(AGENT), structure(indexed)]
    for name in PY_FILES:
        (project / name).write_text(PROJECT[name], encoding="utf-8-sig")
    marked = Sourcedesk(str(project / ".marked"))
    for name in PY_FILES + ["README.md"]:
        assert "message" in marked.index_file(AGENT, name)
    assert [marked.dependency_graph(AGENT, PY_FILES), marked.usage_analysis(AGENT, "models.py"),
            marked.circular_dependency_check(AGENT), structure(marked)] == reports
    first = next(c for c in contexts(marked) if c["file_path"] == "models.py")["chunks"][0]
    assert first["content"].startswith("line:1 \ufeffimport json")


PEAK_STEP = """
import ast, sys
from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk
mode, path, root = sys.argv[1:4]
text = open(path, encoding="utf-8").read()
if mode == "index":
    Sourcedesk(root).index_file("agent-1", path)
else:
    tree = ast.parse(text)
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


def test_a_large_file_is_stored_as_the_host_writes_it_within_a_few_parses_of_memory(tmp_path):
    # 20,000 chunks: the file's list item and its vectors are past what the
    # stores keep as text, so they are written straight from the records.
    big = tmp_path / "big.py"
    big.write_text("".join(f"def func_{i}(a):\n    return a + {i}\n\n\n" for i in range(10000)))
    root = tmp_path / "cache"

    def peak_kib(mode):
        out = subprocess.run([sys.executable, "-c", PEAK_STEP, mode, str(big), str(root)],
                             capture_output=True, text=True, check=True, timeout=300)
        return int(out.stdout.split()[-1])

    parse, index = peak_kib("parse"), peak_kib("index")
    # A coarse guard: indexing once peaked above five parses.
    assert index < 3.5 * parse, f"index_file peaked at {index} KiB, ast.parse at {parse} KiB"
    stored = {}
    for rel, indent in (("chunks.json", 2), ("agents/agent-1/file_contexts.json", 2),
                        ("index/global_index.json", 2), ("agents/agent-1/vectors.json", None)):
        text = (root / rel).read_text(encoding="utf-8")
        stored[rel] = json.loads(text)
        assert json.dumps(stored[rel], indent=indent) == text, rel
    assert len(stored["agents/agent-1/file_contexts.json"][0]["chunks"]) == 20000
    assert len(stored["agents/agent-1/vectors.json"]) == len(stored["chunks.json"]) == 20000
