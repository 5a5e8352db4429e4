"""The two MCP library checks, with the real SDK installed and with it hidden."""

import pytest

from script_support import lines, run_python

pytest.importorskip("mcp.server.fastmcp")


def test_loadtrial_reports_what_imports(tmp_path):
    result = run_python(
        """
        import tarvoline_mcp.brisol.loadtrial as m
        from mcp.server import fastmcp
        assert m.FastMCP is fastmcp.FastMCP and m.Context is fastmcp.Context
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    # The 1.x SDK keeps no UserMessage or SystemMessage in mcp.types; the check says so.
    try:
        from mcp.types import UserMessage, SystemMessage  # noqa: F401  (the order loadtrial imports)
        expected = "Imports successful"
    except ImportError as e:
        expected = f"Import failed: {e}"
    assert result.stdout == expected + "\n"


def test_loadtrial_without_mcp_loads_and_says_so(tmp_path):
    result = run_python(
        """
        import tarvoline_mcp.brisol.loadtrial as m
        assert not hasattr(m, "FastMCP")
        """,
        tmp_path, hide=["mcp"])
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Import failed: No module named 'mcp'\n"


def test_loadtrial_passes_other_errors_on(tmp_path):
    result = run_python(
        """
        import sys, types
        broken = types.ModuleType("mcp.server.fastmcp")
        def __getattr__(name):
            raise RuntimeError("broken SDK")
        broken.__getattr__ = __getattr__
        sys.modules["mcp.server.fastmcp"] = broken
        try:
            import tarvoline_mcp.brisol.loadtrial
        except RuntimeError as e:
            print("raised", e)
        """,
        tmp_path)
    assert result.stdout == "raised broken SDK\n", result.stderr


def test_schemascout_lists_message_names_of_the_sdk(tmp_path):
    result = run_python("import tarvoline_mcp.brisol.schemascout as m; print('--', m.mcp.__name__)", tmp_path)
    assert result.returncode == 0, result.stderr
    out = lines(result.stdout)
    assert out[-2:] == ["-- mcp", ""]
    report = out[:-2]
    assert "  Found PromptMessage in mcp.types" in report
    assert "  Found SamplingMessage in mcp.types" in report
    assert "  Found UserMessage in mcp.server.fastmcp.prompts.base" in report
    for line in report:
        assert line.startswith("  Found ") or line.startswith("  Error importing mcp."), line
        if line.startswith("  Found "):
            name, module = line[len("  Found "):].split(" in ")
            assert "Message" in name and module.startswith("mcp.")
    # Within a module, names come in sorted order.
    found = [tuple(line[len("  Found "):].split(" in ")) for line in report if line.startswith("  Found ")]
    for module in {m for _, m in found}:
        names = [n for n, m in found if m == module]
        assert names == sorted(names)


def test_schemascout_without_mcp_fails_with_the_import_error(tmp_path):
    result = run_python(
        """
        try:
            import tarvoline_mcp.brisol.schemascout
        except ModuleNotFoundError as e:
            print(type(e).__name__, e.name, e)
        """,
        tmp_path, hide=["mcp"])
    assert result.stdout == "ModuleNotFoundError mcp No module named 'mcp'\n", result.stderr


FAKE_PACKAGE = {
    "fakepkg/__init__.py": "",
    "fakepkg/plain.py": "x = 1\nmessage_lower = 2\n",
    "fakepkg/three.py": "ZMessage = 1\nMessageA = 2\nAMessageB = 3\nmessage = 4\n",
    "fakepkg/broken.py": "FirstMessage = 1\nraise ValueError('cannot load this')\n",
    "fakepkg/sub/__init__.py": "",
    "fakepkg/sub/deep.py": "class DeepMessage: pass\n",
}


def test_list_submodules_on_a_package_of_our_own(tmp_path):
    for rel, text in FAKE_PACKAGE.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    result = run_python(
        """
        import sys; sys.path.insert(0, ".")
        import tarvoline_mcp.brisol.schemascout as m
        import fakepkg
        print("--")
        print(m.list_submodules(fakepkg))
        """,
        tmp_path)
    assert result.returncode == 0, result.stderr
    report = result.stdout.split("--\n", 1)[1]
    # Walked in name order, a package before what lies in it; a module's names sorted.
    assert lines(report) == [
        "  Error importing fakepkg.broken: cannot load this",
        "  Found DeepMessage in fakepkg.sub.deep",
        "  Found AMessageB in fakepkg.three",
        "  Found MessageA in fakepkg.three",
        "  Found ZMessage in fakepkg.three",
        "None",
        "",
    ]
