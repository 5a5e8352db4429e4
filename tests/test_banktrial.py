"""The vector storage self-test script, run in processes of its own."""

import re

import pytest

from script_support import lines, run_python, run_script

RULE = "=" * 60

# A store stand-in whose answers a test sets: hits per search, or an error.
STAND_IN = """
import os
import tarvoline_mcp.brisol.banktrial as b

class Store:
    hits = []
    hybrid = []
    stats = {"vector_count": 0}
    def __init__(self, root_path, enable_vectors):
        os.makedirs(root_path, exist_ok=True)
        self.root_path, self.enable_vectors = root_path, enable_vectors
    def add_memory(self, **fields):
        return "0123456789abcdef"
    def search_memory(self, agent_id, query, top_k):
        return self.hits
    def hybrid_search_memory(self, agent_id, query, top_k):
        if isinstance(self.hybrid, Exception):
            raise self.hybrid
        return self.hybrid
    def get_vector_stats(self, agent_id):
        return self.stats

b.LocalRecallbank = Store
"""


def test_a_full_run_prints_every_test_and_keeps_the_data_on_no(tmp_path):
    result = run_script("banktrial", tmp_path, stdin="n\n")
    assert result.returncode == 0, result.stderr
    out = lines(result.stdout)
    assert out[:4] == ["", RULE, "  Brisol Local - Vector Storage Engine Tests", RULE]
    assert out[4:12] == [
        "", RULE, "Test 1: Memory Store with Vector Search", RULE, "\u2713 Memory store created",
        f"  Root path: {tmp_path / '.brisol_test_data'}", "  Vectors enabled: True", "",
    ]
    assert out[12] == "  Adding 5 test memories..."
    topics = ["personal information", "technical preferences", "personal preferences", "employment",
              "UI preferences"]
    for line, topic in zip(out[13:18], topics):
        assert re.fullmatch(r"  \u2713 Added: [0-9a-f]{8}\.\.\. - " + topic, line), line
    for title in ["Test 2: Keyword Search", "Test 3: Hybrid Search (Semantic + Keyword)",
                  "Test 4: Vector Statistics"]:
        assert out[out.index(title) - 2:out.index(title) + 2] == ["", RULE, title, RULE]
    assert "  Query: 'Python programming'" in out
    assert "    1. [5.963] Sarah enjoys programming in Python..." in out
    hybrid = out[out.index("Test 3: Hybrid Search (Semantic + Keyword)"):out.index("Test 4: Vector Statistics")]
    assert any(re.fullmatch(r"    1\. \[H:\d\.\d{3} S:\d\.\d{3} K:\d\.\d{3}\] .{1,50}\.\.\.", line) for line in hybrid)
    stats = out[out.index("Test 4: Vector Statistics") + 2]
    assert re.fullmatch(r"  Vector stats: \{'agent_id': 'test-vector-agent', 'vector_count': 5, "
                        r"'dimension': \d+, 'cache_size': \d+\}", stats), stats
    assert out[-7:] == ["", RULE, "  All tests completed!", RULE, "",
                        "[Note: Test data is in .brisol_test_data/]", "Clean up test data? (y/n): "]
    assert (tmp_path / ".brisol_test_data").is_dir()


@pytest.mark.parametrize("answer, removed", [
    ("y", True), ("Y", True), (" y ", True), ("yes", False), ("n", False), ("", False)])
def test_the_clean_up_answer(tmp_path, answer, removed):
    result = run_python(STAND_IN + "b.main()", tmp_path, stdin=answer + "\n")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / ".brisol_test_data").exists() != removed
    tail = "Clean up test data? (y/n): " + ("\n\u2713 Test data cleaned up\n" if removed else "")
    assert result.stdout.endswith(tail)


def test_end_of_input_at_the_question_answers_no_on_its_line(tmp_path):
    result = run_python(STAND_IN + "b.main()", tmp_path, stdin="")
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.endswith("Clean up test data? (y/n): n (end of input: test data kept)\n")
    assert (tmp_path / ".brisol_test_data").is_dir()


def test_cleanup_without_the_folder_removes_and_prints_nothing(tmp_path):
    result = run_python("import tarvoline_mcp.brisol.banktrial as b\nb.cleanup_test_data()", tmp_path)
    assert result.returncode == 0 and result.stdout == ""


def test_a_failing_test_is_reported_and_the_question_still_asked(tmp_path):
    result = run_python(STAND_IN + """
class Broken(Store):
    def add_memory(self, **fields):
        raise ValueError("store refused")
b.LocalRecallbank = Broken
b.main()
""", tmp_path, stdin="n\n")
    assert result.returncode == 0, result.stderr
    out = lines(result.stdout)
    assert out[-5:] == ["", "\u2717 Test failed with error: store refused", "",
                        "[Note: Test data is in .brisol_test_data/]", "Clean up test data? (y/n): "]
    assert "Test 2: Keyword Search" not in out
    assert "Traceback" in result.stderr and "ValueError: store refused" in result.stderr


def test_an_interruption_passes_on_after_the_question(tmp_path):
    result = run_python(STAND_IN + """
class Interrupted(Store):
    def add_memory(self, **fields):
        raise KeyboardInterrupt
b.LocalRecallbank = Interrupted
try:
    b.main()
except KeyboardInterrupt:
    print("<interrupted>")
""", tmp_path, stdin="y\n")
    assert result.stdout.endswith("Clean up test data? (y/n): \n\u2713 Test data cleaned up\n<interrupted>\n")
    assert "Test failed" not in result.stdout


KEYWORD_CASES = [
    ([], ["    No results found"]),
    ([{"lossless_restatement": "x" * 60, "score": 2.5}, {}],
     ["    1. [2.500] " + "x" * 50 + "...", "    2. [0.000] ..."]),
]


@pytest.mark.parametrize("hits, expected", KEYWORD_CASES)
def test_keyword_search_lines(tmp_path, hits, expected):
    result = run_python(STAND_IN + f"""
Store.hits = {hits!r}
b.test_keyword_search(Store(".brisol_test_data", True))
""", tmp_path)
    out = lines(result.stdout)
    assert out[:5] == ["", RULE, "Test 2: Keyword Search", RULE, ""], result.stderr
    assert out[5] == "  Query: 'Python programming'"
    assert out[6:6 + len(expected)] == expected
    assert out.count("  Query: 'Where does Sarah work?'") == 1


HYBRID_CASES = [
    ([], ["    No results found"]),
    ([{"lossless_restatement": "hybrid hit", "hybrid_score": 0.75, "semantic_score": 1, "keyword_score": 0.25},
      {"lossless_restatement": "zero hybrid", "hybrid_score": 0, "score": 1.5},
      {}],
     ["    1. [H:0.750 S:1.000 K:0.250] hybrid hit...",
      "    2. [score:1.500] zero hybrid... (keyword fallback)",
      "    3. [score:0.000] ... (keyword fallback)"]),
]


@pytest.mark.parametrize("hits, expected", HYBRID_CASES)
def test_hybrid_search_lines(tmp_path, hits, expected):
    result = run_python(STAND_IN + f"""
Store.hybrid = {hits!r}
b.test_hybrid_search(store=Store(".brisol_test_data", True))
""", tmp_path)
    out = lines(result.stdout)
    assert out[2] == "Test 3: Hybrid Search (Semantic + Keyword)", result.stderr
    assert out[5] == "  Query: 'user's programming language preference'"
    assert out[6:6 + len(expected)] == expected
    assert out.count("  Query: 'employment information'") == 1


def test_a_failing_hybrid_search_is_reported_per_query(tmp_path):
    result = run_python(STAND_IN + """
Store.hybrid = RuntimeError("no vectors today")
b.test_hybrid_search(Store(".brisol_test_data", True))
b.test_vector_stats(Store(".brisol_test_data", True))
""", tmp_path)
    out = lines(result.stdout)
    errors = [i for i, line in enumerate(out) if line == "    Error: no vectors today"]
    assert len(errors) == 4, result.stderr
    for i in errors:
        assert out[i + 1] == "    (Hybrid search may require numpy and a working embedding API)"
    assert "  Vector stats: {'vector_count': 0}" in out


def test_store_functions_take_exactly_one_argument(tmp_path):
    result = run_python("""
import tarvoline_mcp.brisol.banktrial as b
for call in (lambda: b.test_keyword_search(), lambda: b.test_vector_stats(1, 2)):
    try:
        call()
    except TypeError:
        print("TypeError")
""", tmp_path)
    assert result.stdout == "TypeError\nTypeError\n", result.stderr


def test_without_the_vector_store_hybrid_search_falls_back_to_keywords(tmp_path):
    result = run_python("import tarvoline_mcp.brisol.banktrial as b\nb.main()", tmp_path, stdin="n\n",
                        hide=["tarvoline_mcp.brisol.embedbank"])
    assert result.returncode == 0, result.stderr
    out = lines(result.stdout)
    assert "  Vectors enabled: True" in out
    hybrid = out[out.index("Test 3: Hybrid Search (Semantic + Keyword)") + 2:out.index("Test 4: Vector Statistics")]
    hits = [line for line in hybrid if line.startswith("    ") and line[4].isdigit()]
    assert hits and all(line.endswith("... (keyword fallback)") for line in hits)
    assert "  Vector stats: {'error': 'Vectors not enabled'}" in out


IMPORT_ONLY = """
import os, sys
parent = os.path.dirname(os.path.dirname(os.path.abspath(__import__("tarvoline_mcp.brisol").brisol.__file__)))
here = os.path.join(parent, "brisol")
sys.path[:] = [p for p in sys.path if p not in (parent, here)] + {extra}
import tarvoline_mcp.brisol.banktrial as b
print(b.brisol_path == __import__("pathlib").Path(here), sys.path.count(parent), sys.path[0] == parent,
      b.LocalRecallbank is __import__("tarvoline_mcp.brisol.recallbank").brisol.recallbank.LocalRecallbank)
"""


@pytest.mark.parametrize("extra, expected", [
    ("[]", "True 1 True True"),        # not there: put first
    ("[parent]", "True 1 False True"),  # already there: not again
    ("[here]", "True 1 True True"),    # only the script's own folder there: still needed
])
def test_import_only_prepares_the_search_path(tmp_path, extra, expected):
    result = run_python(IMPORT_ONLY.format(extra=extra), tmp_path)
    assert result.stdout == expected + "\n", result.stderr
    assert list(tmp_path.iterdir()) == []


def test_module_documentation():
    import tarvoline_mcp.brisol.banktrial as b

    assert b.__doc__ == ("\nTest script for Brisol Local Vector Storage Engine\n\nTests:\n1. Remote embedding client\n"
                         "2. Local vector store\n3. Hybrid search\n4. Integration with memory store\n")
    assert b.TEST_AGENT_ID == "test-vector-agent"
    assert b.test_keyword_search.__doc__.endswith("Test keyword-based search.")
