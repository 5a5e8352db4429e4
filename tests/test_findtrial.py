"""The memory search self-test, run in processes of its own: against a
recording stand-in of the API for its layout, and end to end."""

import pytest

from script_support import FAKE_API, lines, run_python

RULE = "=" * 60

HEADINGS = [
    "1. Query: 'What does user love to have in morning?'", "2. Query: 'coffee morning'",
    "3. Query: 'What is the user building?'", "4. Query: 'Python programming'", "5. Query: 'favorite color'",
]

ANSWERS = """
def search(agent, query):
    hits = {"coffee morning": [{"lossless_restatement": "I love coffee in the morning", "score": 3},
                               {"lossless_restatement": "y" * 80, "score": 0.5}]}.get(query, [])
    return {"count": len(hits), "results": hits}
LocalAPI.answers = {"add_memory": {"count": 1}, "search_memory": search}
"""


def run_findtrial(cwd, extra=""):
    return run_python(FAKE_API + ANSWERS + extra + """
import tarvoline_mcp.brisol.findtrial as f
print("CALLS", repr(LocalAPI.calls))
print("NAMES", f.r["score"], f.results["count"], f.test_path, f.api.__class__.__name__, f.parent_dir == __import__(
    "os").path.dirname(__import__("os").path.dirname(__import__("os").path.abspath(f.__file__))))
""", cwd)


def test_layout_and_calls(tmp_path):
    result = run_findtrial(tmp_path)
    assert result.returncode == 0, result.stderr
    out, rest = result.stdout.split("CALLS ", 1)
    calls_text, names = rest.split("NAMES ", 1)
    expected = ["Adding test memories...", RULE, "Search Tests", RULE]
    for heading in HEADINGS:
        expected += ["", heading]
        if heading == HEADINGS[1]:
            expected += ["   Results: 2", "   - I love coffee in the morning... (score: 3)",
                         "   - " + "y" * 50 + "... (score: 0.5)"]
        else:
            expected += ["   Results: 0"]
    expected += ["", RULE, "Search tests complete!", ""]
    assert lines(out) == expected
    calls = eval(calls_text)
    assert calls[0] == ("LocalAPI", ("./.brisol_search_test",), {})
    added = [c for c in calls if c[0] == "add_memory"]
    assert len(added) == 4 and all(c[1][0] == "test" and len(c[1][1]) == 1 for c in added)
    assert [list(c[1][1][0]) for c in added] == [["lossless_restatement", "keywords", "topic"]] * 4
    assert [c[1][1] for c in calls if c[0] == "search_memory"] == [
        "What does user love to have in morning?", "coffee morning", "building project brisol",
        "Python programming", "favorite color"]
    # The names the script leaves: the last entry printed, the last result.
    assert names == "0.5 0 ./.brisol_search_test LocalAPI True\n"


def test_a_leftover_folder_goes_first_and_the_folder_goes_at_the_end(tmp_path):
    leftover = tmp_path / ".brisol_search_test"
    leftover.mkdir()
    (leftover / "stale.json").write_text("[]")
    result = run_findtrial(tmp_path, extra="""
import os
def check(*args):
    assert not os.path.exists("./.brisol_search_test/stale.json")
    os.makedirs("./.brisol_search_test", exist_ok=True)
LocalAPI.__init__ = lambda self, *a, **k: check(*a)
""")
    assert result.returncode == 0, result.stderr
    assert not leftover.exists()


def test_a_folder_already_gone_at_the_end_is_no_error(tmp_path):
    # The API makes no folder here: the removal at the end finds none.
    result = run_findtrial(tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Search tests complete!" in result.stdout
    assert list(tmp_path.iterdir()) == []


def test_a_missing_key_ends_the_load_with_that_error(tmp_path):
    result = run_findtrial(tmp_path, extra="""
LocalAPI.answers["search_memory"] = {"results": []}
""")
    assert "KeyError: 'count'" in result.stderr
    assert lines(result.stdout)[-2:] == ["1. Query: 'What does user love to have in morning?'", ""]


def test_an_end_to_end_run(tmp_path):
    pytest.importorskip("tarvoline_mcp.brisol.recallsteward")
    result = run_python("import tarvoline_mcp.brisol.findtrial", tmp_path)
    assert result.returncode == 0, result.stderr
    out = lines(result.stdout)
    assert out[:4] == ["Adding test memories...", RULE, "Search Tests", RULE]
    sections = {}
    for heading in HEADINGS:
        start = out.index(heading)
        sections[heading] = out[start + 1:out.index("", start)]
    coffee = sections[HEADINGS[1]]
    assert coffee[0].startswith("   Results: ") and int(coffee[0].split(": ")[1]) == len(coffee) - 1 >= 1
    assert coffee[1].startswith("   - I love coffee in the morning... (score: ")
    assert any("is building an AI context storage" in line for line in sections[HEADINGS[2]][1:])
    assert any("favorite color is blue" in line for line in sections[HEADINGS[4]][1:])
    assert out[-3:] == [RULE, "Search tests complete!", ""]
    assert list(tmp_path.iterdir()) == []
