"""Every script module may be executed once per process; the launcher runs
one as the main program."""

import pytest

from script_support import FAKE_API, run_python

# What each script needs in place so that loading it is quick and touches nothing.
SETUP = {
    "example": FAKE_API,
    "banktrial": "",
    "findtrial": FAKE_API + 'LocalAPI.answers = {"add_memory": {}, "search_memory": {"count": 0, "results": []}}\n',
    "schemascout": "",
    "loadtrial": "",
}


@pytest.mark.parametrize("name", sorted(SETUP))
def test_second_load_is_refused(tmp_path, name):
    result = run_python(SETUP[name] + f"""
import importlib, sys
importlib.import_module("tarvoline_mcp.brisol.{name}")
del sys.modules["tarvoline_mcp.brisol.{name}"]
try:
    importlib.import_module("tarvoline_mcp.brisol.{name}")
except ImportError as e:
    print("REFUSED", e)
""", tmp_path)
    assert result.stdout.endswith(
        f"REFUSED Module '{name}' has already been imported. Re-initialisation is not supported.\n"), result.stderr


def test_the_launcher_names_its_scripts(tmp_path):
    result = run_python("""
import sys
from tarvoline_mcp.brisol.__main__ import main
sys.exit(main(["nonesuch"]))
""", tmp_path)
    assert result.returncode == 2
    assert result.stderr == (
        "usage: python -m tarvoline_mcp.brisol {example,banktrial,findtrial,schemascout,loadtrial}\n")


def test_the_launcher_loads_a_script_as_the_main_program(tmp_path):
    result = run_python("""
import sys
from tarvoline_mcp.brisol.__main__ import main
main(["loadtrial"])
print(sys.modules["__main__"].__name__, sys.modules["__main__"].__file__.split("/")[-1].split(".")[0])
""", tmp_path, hide=["mcp"])
    assert result.stdout == "Import failed: No module named 'mcp'\n__main__ loadtrial\n", result.stderr
