"""Every native module may be executed once per process, in one interpreter."""

import ast
import functools
import importlib
import json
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


# Each case in a process of its own: the main interpreter imports the module
# and uses it, a legacy-style interpreter is refused it, and the main
# interpreter then uses the module again, as before.
REFUSED_ELSEWHERE = """
import importlib, json, sys, _interpreters
import seam_inventory as inventory

def uses(module):
    \"\"\"(name, outcome) of building each of the module's classes and calling every
    public method of the object, and of calling every public function of the module.\"\"\"
    found = []
    with inventory.seeded_root() as root:
        for cls in [c for c in inventory.CLASSES if c.__module__ == module.__name__]:
            built = inventory.outcome(lambda: inventory.build(cls, root), True)
            found.append((cls.__name__, inventory.outcome(lambda: inventory.build(cls, root))[0]))
            for name in inventory.public_calls(cls) if built is not None else ():
                found.append((cls.__name__ + "." + name, inventory.outcome(lambda: inventory.call(built, name, root))[0]))
        for name, function in sorted(vars(module).items()):
            if type(function).__name__ == "nb_func" and not name.startswith("_") and name != "main":
                call = lambda: function(**inventory.arguments(function, root))
                found.append((name, inventory.outcome(call)[0]))
    return found

module = importlib.import_module({name!r})
before = uses(module)
interp = _interpreters.create("legacy")
try:
    failure = _interpreters.run_string(interp, "import sys\\nsys.path[:0] = %r\\nimport {name}\\n" % sys.path)
finally:
    _interpreters.destroy(interp)
refused = [failure.type.__name__, failure.msg] if failure else None
print(json.dumps({{"refused": refused, "before": before, "after": uses(module)}}))
"""


@functools.cache
def refused_elsewhere():
    """{module: CompletedProcess} of every case, run at once."""
    import seam_inventory as inventory
    from test_scripts_guard import SETUP

    return inventory.run_processes({name: SETUP.get(name.rsplit(".", 1)[1], "") + REFUSED_ELSEWHERE.format(name=name)
                                    for name in native_modules()})


@pytest.mark.parametrize("name", native_modules())
def test_a_refused_interpreter_leaves_the_module_working(name):
    pytest.importorskip("_interpreters")
    run = refused_elsewhere()[name]
    assert run.returncode == 0, run.stderr[-2000:]
    found = json.loads(run.stdout.strip().split("\n")[-1])
    assert found["refused"] == [
        "ImportError",
        "Interpreter change detected - this module can only be loaded into one interpreter per process.",
    ]
    assert found["after"] == found["before"]
