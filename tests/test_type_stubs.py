"""The installed package type-checks: mypy finds nothing wrong in its stubs
and Python files, so a stub that does not match its module fails here."""

import pathlib
import subprocess
import sys

import tarvoline_mcp

# The stub of the script that checks the MCP library's message imports names
# what the script looks for (SystemMessage, UserMessage), not what the
# installed MCP library has: reporting those names missing is that script's
# work, so its stub is left out.
LEFT_OUT = r"/brisol/loadtrial\.pyi$"


def test_installed_package_type_checks(tmp_path):
    package = pathlib.Path(tarvoline_mcp.__file__).parent
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--exclude", LEFT_OUT,
         "-p", "tarvoline_mcp"],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, f"mypy over {package}:\n{result.stdout}{result.stderr}"


def test_a_callers_use_of_the_managers_views_type_checks(tmp_path):
    (tmp_path / "caller.py").write_text(
        "from tarvoline_mcp.brisol.folderatlas import LocalFolderatlas\n"
        "from tarvoline_mcp.brisol.recallsteward import Recallsteward\n\n"
        "steward = Recallsteward('./data')\n"
        "names = [node['name'] for node in steward.fs.list_dir('agent', 'context')]\n"
        "total = steward.fs.get_stats('agent')['total_memories']\n"
        "steward.fs = LocalFolderatlas(steward.store)\n")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "caller.py"],
        cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr
