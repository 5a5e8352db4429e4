"""The memory API demonstration, run in processes of its own: against a
recording stand-in of the API for its layout and defaults, and end to end."""

import json
import re

import pytest

from script_support import FAKE_API, lines, run_python, run_script

RULE = "=" * 60

ANSWERS = """
LocalAPI.answers = {
    "session_start": {"session_id": "abcdef0123456789"},
    "add_memory": {"count": 3, "entry_ids": ["11111111-aaaa", "22222222-bbbb", "33333333-cccc"]},
    "search_memory": {"count": 4, "results": [
        {"lossless_restatement": "R" * 70, "score": 1.234},
        {"lossless_restatement": "", "content": "from content", "score": 2},
        {"lossless_restatement": "third", "score": 0.005},
        {"lossless_restatement": "fourth", "score": 9}]},
    "auto_remember": lambda agent, message: {"extracted_facts": len(message) % 3},
    "list_dir": lambda agent, path: {"nodes": [{"name": n} for n in {
        "": ["context", "documents"], "context": ["semantic"], "context/semantic": ["a", "b"]}[path]]},
    "get_agent_stats": {"memories": {"total": 5, "episodic": 1, "semantic": 4, "procedural": 0},
                        "documents": 0, "checkpoints": 2},
    "commit": lambda agent, message: None if message == "Initial memory load" else "feedbeefcafe",
    "history": [{"sha": "feedbeefcafe", "message": "Added favorite color"}],
    "enable_vectors": None,
    "hybrid_search": {"count": 2, "results": [
        {"content": "no restatement"}, {"lossless_restatement": "x", "hybrid_score": 0, "score": 0.5}, {}]},
    "semantic_search": {"count": 0, "results": [], "search_type": "semantic"},
    "get_vector_stats": {"error": "Vectors not enabled"},
    "get_context_answer": {"source_count": 1, "sources": [{"content": "C" * 60}]},
    "memory_summary": {"topics": ["work", "preferences"], "total_memories": 5},
    "export_memories": {"agent_id": "demo-agent", "memories": [{"id": "m1", "content": "caf\\u00e9"}]},
    "session_end": {"checkpoint_created": True},
}
"""

EXPECTED = [
    RULE, "Brisol Local - Example Usage", RULE,
    "", "1. Starting session...", "   Session started: abcdef01...",
    "", "2. Adding memories...", "   Added 3 memories", "   Entry IDs: ['11111111', '22222222', '33333333']",
    "", "3. Searching memories...", "   Found 4 results for 'Python':",
    "      - " + "R" * 60 + "... (score: 1.23)",
    "      - from content... (score: 2.00)",
    "      - third... (score: 0.01)",
    "", "4. Testing auto-remember...",
    "   'My birthday is March 15th...' -> 1 facts extracted",
    "   'I love coffee in the morning...' -> 1 facts extracted",
    "   'Just a random comment about th...' -> 0 facts extracted",
    "", "5. Browsing virtual file system...",
    "   Root folders: ['context', 'documents']", "   Context types: ['semantic']", "   Semantic memories: 2 files",
    "", "6. Getting agent statistics...",
    "   Total memories: 5", "   - Episodic: 1", "   - Semantic: 4", "   - Procedural: 0", "   Documents: 0",
    "   Checkpoints: 2",
    "", "7. Testing version control...",
    "   Second commit: feedbeef", "   History (1 commits):", "      - feedbeef: Added favorite color",
    "", "8. Testing Vector Search...",
    "", "   8a. Hybrid Search (semantic + keyword):",
    "       Query: 'user preferences programming'", "       Found: 2 results (type: fallback)",
    "         - [0.000] no restatement...", "         - [0.500] x...", "         - [0.000] ...",
    "", "   8b. Semantic Search (vector similarity):",
    "       Query: 'what does the user enjoy'", "       Found: 0 results (type: semantic)",
    "", "   8c. Vector Storage Stats:",
    "       Vectors stored: 0", "       Dimension: N/A", "       Cache size: 0",
    "", "   8d. Context-Aware Answer:",
    "       Query: 'What does user loves to have in morning?'", "       Sources found: 1",
    "         - " + "C" * 50 + "...",
    "", "9. Getting memory summary...", "   Topics: ['work', 'preferences']", "   Total memories: 5",
    "", "10. Exporting memories...", "   Exported 1 memories", "   Export version: unknown",
    "   Saved to: ./.brisol_example/export.json",
    "", "11. Ending session...", "   Session ended, checkpoint created: True",
    "", RULE, "Demo Complete!", RULE,
    "", "Data stored in: {cwd}/.brisol_example",
    "", "You can now:", "  - Browse the JSON files to see stored data",
    "  - Explore .brisol/ for version control objects", "  - Run this script again to see persistence", "",
]


def test_demonstration_layout_and_calls(tmp_path):
    (tmp_path / ".brisol_example").mkdir()
    result = run_script("example", tmp_path, before=FAKE_API + ANSWERS + """
import atexit
atexit.register(lambda: print("CALLS", repr([(n, a, k) for n, a, k in LocalAPI.calls])))
""")
    assert result.returncode == 0, result.stderr
    out, calls = result.stdout.split("CALLS ", 1)
    assert lines(out) == [line.replace("{cwd}", str(tmp_path)) for line in EXPECTED]
    calls = eval(calls)
    assert calls[0] == ("LocalAPI", ("./.brisol_example",), {})
    assert [c[0] for c in calls[1:]] == [
        "session_start", "add_memory", "search_memory", "auto_remember", "auto_remember", "auto_remember",
        "list_dir", "list_dir", "list_dir", "get_agent_stats", "commit", "add_memory", "commit", "history",
        "enable_vectors", "hybrid_search", "semantic_search", "get_vector_stats", "get_context_answer",
        "memory_summary", "export_memories", "session_end"]
    assert all(c[1][0] == "demo-agent" for c in calls[1:] if c[0] != "enable_vectors")
    by_name = {c[0]: c for c in calls}
    assert by_name["history"][2] == {"limit": 5}
    assert by_name["enable_vectors"][1:] == ((True,), {})
    assert [c[1][1] for c in calls if c[0] == "list_dir"] == ["", "context", "context/semantic"]
    first_memories = calls[2][1][1]
    assert [list(m) for m in first_memories] == [
        ["lossless_restatement", "keywords", "persons", "topic"],
        ["lossless_restatement", "keywords", "topic"], ["lossless_restatement", "keywords", "topic"]]
    name = first_memories[0]["persons"][0]
    assert all(name in m["lossless_restatement"] for m in first_memories)
    assert calls[12][1][1] == [{"lossless_restatement": "User's favorite color is blue",
                                "keywords": ["favorite", "color", "blue"], "topic": "preferences"}]
    assert by_name["session_end"][2] == {
        "conversation_summary": "Demo session showing all Brisol features",
        "key_points": [f"User's name is {name}", "Prefers Python for backend", "Building brisol project"]}
    exported = (tmp_path / ".brisol_example" / "export.json").read_text()
    assert exported == json.dumps({"agent_id": "demo-agent", "memories": [{"id": "m1", "content": "caf\u00e9"}]},
                                  indent=2)


def test_a_failing_step_ends_the_run_and_keeps_earlier_lines(tmp_path):
    result = run_script("example", tmp_path, before=FAKE_API + ANSWERS + """
LocalAPI.answers["search_memory"] = {"count": 1, "results": [{"lossless_restatement": "t", "score": "high"}]}
""")
    assert result.returncode == 1
    assert lines(result.stdout)[-2:] == ["   Found 1 results for 'Python':", ""]
    assert "ValueError: Unknown format code 'f'" in result.stderr


def test_an_export_that_json_cannot_hold_keeps_the_earlier_file(tmp_path):
    folder = tmp_path / ".brisol_example"
    folder.mkdir()
    (folder / "export.json").write_text("earlier")
    result = run_script("example", tmp_path, before=FAKE_API + ANSWERS + """
LocalAPI.answers["export_memories"] = {"memories": [object()]}
""")
    assert result.returncode == 1 and "TypeError" in result.stderr
    assert (folder / "export.json").read_text() == "earlier"


def test_imported_it_only_prepares(tmp_path):
    result = run_python(FAKE_API + """
import os, sys
import tarvoline_mcp.brisol.example as e
parent = os.path.dirname(os.path.dirname(os.path.abspath(e.__file__)))
print(sys.path[0] == parent, e.LocalAPI is LocalAPI, LocalAPI.calls, e.__doc__ == (
    "\\nBrisol Local - Example Usage\\n\\nThis script demonstrates the core features of the local AI "
    "context storage system.\\n"))
""", tmp_path)
    assert result.stdout == "True True [] True\n", result.stderr
    assert list(tmp_path.iterdir()) == []


def test_without_the_api_the_load_fails_with_its_import_error(tmp_path):
    result = run_python("""
try:
    import tarvoline_mcp.brisol.example
except ImportError as e:
    print(type(e).__name__, e)
""", tmp_path, hide=["tarvoline_mcp.brisol.api"])
    assert result.stdout == "ModuleNotFoundError No module named 'tarvoline_mcp.brisol.api'\n", result.stderr


@pytest.fixture
def with_steward():
    pytest.importorskip("tarvoline_mcp.brisol.recallsteward")


def test_a_real_run_and_a_second_one_on_the_same_data(tmp_path, with_steward):
    first = run_script("example", tmp_path)
    assert first.returncode == 0, first.stderr
    out = lines(first.stdout)
    assert out[:3] == [RULE, "Brisol Local - Example Usage", RULE]
    assert re.fullmatch(r"   Session started: [0-9a-f]{8}\.\.\.", out[5])
    assert out[8] == "   Added 3 memories"
    assert re.fullmatch(r"   Entry IDs: \['[0-9a-f]{8}', '[0-9a-f]{8}', '[0-9a-f]{8}'\]", out[9])
    assert out[12] == "   Found 1 results for 'Python':"
    assert re.fullmatch(r"      - \w+ prefers Python over JavaScript for backend development\.\.\. "
                        r"\(score: \d+\.\d\d\)", out[13])
    for message, facts in [("My birthday is March 15th", 1), ("I love coffee in the morning", 1),
                           ("Just a random comment about th", 0)]:
        assert f"   '{message[:30]}...' -> {facts} facts extracted" in out
    assert "   Total memories: 5" in out
    assert any(re.fullmatch(r"   Committed: [0-9a-f]{8}", line) for line in out)
    assert "   History (2 commits):" in out
    assert "       Found: " in first.stdout and " results (type: hybrid)" in first.stdout
    # The question finds what step 4 remembered, though its last word carries the "?".
    answer = out.index("   8d. Context-Aware Answer:")
    assert out[answer + 2:answer + 4] == ["       Sources found: 1", "         - I love coffee in the morning..."]
    assert "   Session ended, checkpoint created: True" in out
    assert out[-12:] == ["", RULE, "Demo Complete!", RULE, "", f"Data stored in: {tmp_path / '.brisol_example'}",
                         "", "You can now:", "  - Browse the JSON files to see stored data",
                         "  - Explore .brisol/ for version control objects",
                         "  - Run this script again to see persistence", ""]
    export_path = tmp_path / ".brisol_example" / "export.json"
    assert len(json.loads(export_path.read_text())["memories"]) == 6

    # The data stays: a second run adds to it.
    second = run_script("example", tmp_path)
    assert second.returncode == 0, second.stderr
    assert "   Found 2 results for 'Python':" in lines(second.stdout)
    assert len(json.loads(export_path.read_text())["memories"]) == 12
