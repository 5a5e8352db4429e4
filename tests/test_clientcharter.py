"""The rules texts for the AI coding clients and the table of where they go."""

import pytest

from tarvoline_mcp import clientcharter

TEXTS = ["CURSOR_RULES", "CLAUDE_RULES", "GEMINI_RULES", "WINDSURF_RULES", "COPILOT_RULES"]

EM_DASH = "\u2014"


def test_the_module_offers_its_seven_constants_in_order():
    names = [n for n in vars(clientcharter) if not n.startswith("__")]
    assert names == TEXTS + ["CLIENT_RULES", "SUPPORTED_CLIENTS"]


@pytest.mark.parametrize(
    "name, length, lines, em_dashes, first_line, last_line",
    [
        ("CURSOR_RULES", 1470, 37, 3, "---", "Even then, call `index_file` after making the edit."),
        ("CLAUDE_RULES", 587, 12, 1, "",
         "Only exception: use built-in read when you need exact line numbers for a diff."),
        ("GEMINI_RULES", 600, 12, 2, "",
         "Only exception: use `view_file` when you need exact line numbers for a code edit."),
        ("WINDSURF_RULES", 568, 12, 1, "",
         "Only exception: use built-in read when you need exact line numbers for a diff."),
        ("COPILOT_RULES", 675, 11, 2, "## Tarvoline MCP \u2014 MANDATORY",
         "The only exception: use built-in file read when you need exact line numbers for applying a patch."),
    ],
)
def test_rules_text_shape(name, length, lines, em_dashes, first_line, last_line):
    text = getattr(clientcharter, name)
    assert len(text) == length
    assert text.endswith("\n")
    split = text.split("\n")
    assert split[-1] == ""  # every line, the last included, ends with a line feed
    assert len(split) - 1 == lines
    assert split[0] == first_line and split[-2] == last_line
    # The only non-ASCII character is the em dash; every other dash and quote is ASCII.
    assert text.count(EM_DASH) == em_dashes
    assert all(ord(ch) < 128 for ch in text.replace(EM_DASH, ""))
    assert "\r" not in text and "\t" not in text


@pytest.mark.parametrize("name", ["CLAUDE_RULES", "GEMINI_RULES", "WINDSURF_RULES"])
def test_appended_texts_begin_with_an_empty_line_and_a_heading(name):
    text = getattr(clientcharter, name)
    assert text.startswith("\n## Tarvoline MCP \u2014 MANDATORY\n\n")


def test_cursor_rules_front_matter_and_tool_table():
    lines = clientcharter.CURSOR_RULES.split("\n")
    assert lines[:6] == [
        "---",
        "description: Tarvoline MCP \u2014 MANDATORY code navigation and indexing system",
        "alwaysApply: true",
        "---",
        "",
        "# Tarvoline MCP \u2014 MANDATORY",
    ]
    assert "|--------|-------------|----------|" in lines
    assert "| Browse files | `list_directory` | `ls`, `find`, `list_dir` |" in lines
    assert "- Use `delta_update` for fast, incremental re-indexing after edits." in lines


def test_copilot_tools_carry_the_prefix_except_index_file():
    text = clientcharter.COPILOT_RULES
    for tool in ["search_codebase", "dependency_graph", "list_directory", "delta_update", "cache_stats"]:
        assert f"`mcp_tarvoline_pip_{tool}`" in text
        assert f"`{tool}`" not in text
    assert "`mcp_tarvoline_pip_delta_update` (preferred) or `index_file` after edits" in text


@pytest.mark.parametrize("name", TEXTS)
def test_every_text_names_the_coding_tools(name):
    text = getattr(clientcharter, name)
    for tool in ["search_codebase", "dependency_graph", "list_directory", "delta_update", "index_file",
                 "cache_stats"]:
        assert tool in text


def test_client_table():
    rules = clientcharter.CLIENT_RULES
    assert {key: (e["path"], e["mode"], e["description"]) for key, e in rules.items()} == {
        "cursor": (".cursor/rules/tarvoline.mdc", "create", "Cursor rules (.cursor/rules/tarvoline.mdc)"),
        "claude": ("CLAUDE.md", "append", "Claude instructions (CLAUDE.md)"),
        "gemini": ("GEMINI.md", "append", "Gemini instructions (GEMINI.md)"),
        "copilot": (".github/copilot-instructions.md", "append",
                    "GitHub Copilot instructions (.github/copilot-instructions.md)"),
        "windsurf": (".windsurfrules", "append", "Windsurf rules (.windsurfrules)"),
    }
    assert list(rules) == ["cursor", "claude", "gemini", "copilot", "windsurf"]
    for entry in rules.values():
        assert list(entry) == ["path", "content", "mode", "description"]
    # Only the Cursor file is created, and only it lies two folders down.
    assert [k for k, e in rules.items() if e["mode"] == "create"] == ["cursor"]
    assert [k for k, e in rules.items() if e["path"].count("/") == 2] == ["cursor"]


@pytest.mark.parametrize(
    "key, constant",
    [("cursor", "CURSOR_RULES"), ("claude", "CLAUDE_RULES"), ("gemini", "GEMINI_RULES"),
     ("copilot", "COPILOT_RULES"), ("windsurf", "WINDSURF_RULES")],
)
def test_entry_content_is_the_constant_itself(key, constant):
    assert clientcharter.CLIENT_RULES[key]["content"] is getattr(clientcharter, constant)


def test_supported_clients_follow_the_table():
    assert clientcharter.SUPPORTED_CLIENTS == ["cursor", "claude", "gemini", "copilot", "windsurf"]
    assert clientcharter.SUPPORTED_CLIENTS == list(clientcharter.CLIENT_RULES)
