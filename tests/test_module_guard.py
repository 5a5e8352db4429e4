"""Every native module may be executed once per process, in one interpreter."""

import ast
import importlib
import pathlib
import sys

import pytest

import tarvoline_mcp

PACKAGE_DIR = pathlib.Path(tarvoline_mcp.__file__).parent


def native_modules():
    names = []
    for so in sorted(PACKAGE_DIR.rglob("*.cpython-313*.so")):
        rel = so.relative_to(PACKAGE_DIR.parent)
        names.append(".".join(rel.parts[:-1] + (so.name.split(".")[0],)))
    return names


@pytest.fixture
def restore_module():
    saved = {}

    def take(name):
        saved[name] = sys.modules.pop(name)

    yield take
    sys.modules.update(saved)


# The scripts do their work while they load; test_scripts_guard.py checks them
# in processes of their own.
SCRIPTS = {"example", "banktrial", "findtrial", "schemascout", "loadtrial"}


@pytest.mark.parametrize("name", [n for n in native_modules() if n.rsplit(".", 1)[1] not in SCRIPTS])
def test_second_import_is_refused(name, restore_module):
    importlib.import_module(name)
    restore_module(name)
    short = name.rsplit(".", 1)[1]
    with pytest.raises(ImportError) as info:
        importlib.import_module(name)
    assert str(info.value) == (
        f"Module '{short}' has already been imported. Re-initialisation is not supported."
    )


def test_second_interpreter_is_refused():
    interpreters = pytest.importorskip("_interpreters")
    importlib.import_module("tarvoline_mcp._core")
    # A legacy-style interpreter lets the module run; an isolated one is turned
    # away by the interpreter itself before the module sees it.
    interp = interpreters.create("legacy")
    try:
        failure = interpreters.run_string(
            interp,
            "import sys\n"
            f"sys.path[:0] = {sys.path!r}\n"
            "import tarvoline_mcp._core\n",
        )
    finally:
        interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    assert failure.msg == (
        "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_every_module_has_stubs():
    for name in native_modules():
        parts = name.split(".")
        stub = PACKAGE_DIR.parent.joinpath(*parts[:-1], parts[-1] + ".pyi")
        assert stub.is_file(), f"no stub for {name}"
    assert (PACKAGE_DIR / "py.typed").is_file()


def untyped_parameters(tree):
    """(function, parameter) pairs whose annotation is the placeholder `object | None`."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            a = node.args
            for arg in a.posonlyargs + a.args + a.kwonlyargs:
                if arg.annotation is not None and ast.unparse(arg.annotation) == "object | None":
                    found.append((node.name, arg.arg))
    return found


@pytest.mark.parametrize("stub", sorted(PACKAGE_DIR.rglob("*.pyi")), ids=lambda p: p.stem)
def test_stub_parses_and_types_every_parameter(stub):
    tree = ast.parse(stub.read_text(encoding="utf-8"), filename=str(stub))
    assert untyped_parameters(tree) == []
