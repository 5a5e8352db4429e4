"""The package's own inventory of the seam between the engine and a caller's
Python code, for the generated tests: the native classes, the objects each
holds (its collaborators), the steps a subclass may replace, valid arguments
for every public method, and which caller methods each public call reaches.

Everything here is found by introspection: a new class, attribute, method or
step joins the tables by itself."""

import ast
import atexit
import contextlib
import concurrent.futures
import functools
import importlib
import inspect
import os
import pkgutil
import shutil
import subprocess
import sys
import tempfile
import typing
import warnings

import tarvoline_mcp

AGENT = "agent"

# Modules that do their work while they load.
SCRIPTS = {"banktrial", "example", "findtrial", "loadtrial", "schemascout", "__main__"}


def native_classes():
    """Every class of the package made by nanobind."""
    found = []
    for info in pkgutil.walk_packages(tarvoline_mcp.__path__, "tarvoline_mcp."):
        if info.name.rpartition(".")[2] in SCRIPTS or info.name == "tarvoline_mcp.libtarvoline":
            continue
        module = importlib.import_module(info.name)
        found += [value for value in vars(module).values()
                  if isinstance(value, type) and type(value).__name__ == "nb_type"
                  and value.__module__ == module.__name__]
    return found


CLASSES = native_classes()
BY_NAME = {cls.__name__: cls for cls in CLASSES}


# --- signatures ---------------------------------------------------------------

class Parameter:
    def __init__(self, name, annotation, required):
        self.name, self.annotation, self.required = name, annotation, required

    """One parameter of a signature; `annotation` as written there."""

    def native_class(self):
        """Our class the parameter takes (`store: CodingContextStore | None`), if any."""
        names = {node.id if isinstance(node, ast.Name) else node.attr
                 for node in ast.walk(ast.parse(self.annotation or "None")) if isinstance(node, (ast.Name, ast.Attribute))}
        return next((BY_NAME[name] for name in sorted(names) if name in BY_NAME), None)


def parameters(function):
    """The parameters after self, from the signature nanobind writes first in the doc."""
    text = (function.__doc__ or "").split("\n")[0]
    try:
        tree = ast.parse(f"def {text}: pass").body[0].args
    except SyntaxError:  # not one of ours
        return []
    positional = tree.posonlyargs + tree.args
    first_default = len(positional) - len(tree.defaults)
    found = [Parameter(a.arg, ast.unparse(a.annotation) if a.annotation else None, i < first_default)
             for i, a in enumerate(positional)]
    found += [Parameter(a.arg, ast.unparse(a.annotation) if a.annotation else None, default is None)
              for a, default in zip(tree.kwonlyargs, tree.kw_defaults)]
    return [p for p in found if p.name != "self"]


def methods(cls, public):
    """Names of the class's methods (not static functions) that are public, or the underscore steps."""
    return sorted(name for name, member in inspect.getmembers_static(cls)
                  if type(member).__name__ == "nb_method" and not name.startswith("__")
                  and name.startswith("_") != public)


def agent_steps(cls):
    """The class's load and save steps of one agent, which a subclass or the
    instance may replace: underscore methods `_load_*`/`_save_*` taking the agent id first."""
    return [name for name in methods(cls, public=False) if name.startswith(("_load_", "_save_"))
            and [p.name for p in parameters(getattr(cls, name))][:1] == ["agent_id"]]


# The memory stores, whose every load-change-save asks whether a step is replaced.
STEP_STORES = [cls for cls in CLASSES if cls.__module__.rpartition(".")[2] in ("recallbank", "embedbank")
               and agent_steps(cls)]


# --- a root with something in it, objects over it, arguments for every call -----

SOURCE = "import os\n\n\ndef handle(request):\n    return save(request)\n\n\nclass Saver:\n" \
         "    def save(self, record):\n        return os.path.join(record, 'x')\n"
TEXTS = ["Alice prefers green tea in the morning", "The deployment pipeline runs nightly builds",
         "Bob asked about the quarterly budget report"]


def seed(root, source):
    """Fills `root` with a memory root (`data`) and a code cache (`coding`) over
    the file `source`, for AGENT and for one other agent."""
    from tarvoline_mcp.brisol.recallbank import LocalRecallbank
    from tarvoline_mcp.brisol_coding.sourcedesk import Sourcedesk

    store = LocalRecallbank(os.path.join(root, "data"), enable_vectors=False)
    for agent in (AGENT, "other"):
        for text in TEXTS:
            store.add_memory(agent, text, keywords=text.lower().split()[:3], persons=["Alice"], topic="habits")
        store.add_document(agent, "notes.md", "# Notes\nthe staging server")
        store.create_checkpoint(agent, "start")
        Sourcedesk(os.path.join(root, "coding")).index_file(agent, source)


# The stores sync every write to disk; roots in memory, where the machine has
# it, keep the many cases quick. A case's process works in the folder its test
# gives it (SEAM_SCRATCH), which the test removes.
GIVEN_SCRATCH = os.environ.get("SEAM_SCRATCH")
SCRATCH = GIVEN_SCRATCH or ("/dev/shm" if os.access("/dev/shm", os.W_OK) else None)


@functools.cache
def template():
    """A seeded root made once per process, beside the source file it indexes."""
    base = tempfile.mkdtemp(prefix="seam-", dir=SCRATCH)
    if not GIVEN_SCRATCH:
        atexit.register(shutil.rmtree, base, True)
    with open(os.path.join(base, "app.py"), "w") as f:
        f.write(SOURCE)
    with quiet():
        seed(os.path.join(base, "root"), os.path.join(base, "app.py"))
    with open(os.path.join(base, "app.py"), "w") as f:  # changed since: an update has work to do
        f.write(SOURCE.replace("'x'", "'y'") + "\n\ndef load(key):\n    return key\n")
    return base


def copy_of_template():
    """A fresh copy of the seeded root (stores write slowly: copying is quicker than seeding)."""
    root = os.path.join(tempfile.mkdtemp(prefix="seam-", dir=SCRATCH), "root")
    shutil.copytree(os.path.join(template(), "root"), root)
    return root


@contextlib.contextmanager
def seeded_root():
    """A copy of the seeded root, quiet and removed afterwards."""
    root = copy_of_template()
    try:
        with warnings.catch_warnings(), quiet():
            warnings.simplefilter("ignore")
            yield root
    finally:
        shutil.rmtree(os.path.dirname(root), ignore_errors=True)


def folder(cls, root):
    return os.path.join(root, "coding" if ".brisol_coding." in cls.__module__ else "data")


# Arguments by parameter name; a maker takes the test's root folder.
ARGUMENTS = {
    "agent_id": lambda root: AGENT,
    "cache_path": lambda root: os.path.join(root, "embedding-cache"),
    "enable_vectors": lambda root: True,
    "file_path": lambda root: os.path.join(template(), "app.py"),
    "file_paths": lambda root: [os.path.join(template(), "app.py")],
    "path": lambda root: "",
    "virtual_path": lambda root: "context/episodic/x.md",
    "memories": lambda root: [{"id": f"m{i}", "content": text, "memory_type": "fact"} for i, text in enumerate(TEXTS)],
    "entries": lambda root: [{"id": f"m{i}", "content": text} for i, text in enumerate(TEXTS)],
    "export_data": lambda root: {"memories": [{"id": "m9", "content": "the staging server moved"}]},
    "updates": lambda root: {"content": "Alice prefers black tea"},
    "chunk_data": lambda root: {"hash_id": "h1", "content": "x = 1"},
    "chunks": lambda root: [{"content": "def f():\n    return 1\n", "chunk_type": "function", "name": "f",
                             "start_line": 1, "end_line": 2, "language": "python"}],
    "vector": lambda root: [0.1] * 8,
    "vectors": lambda root: {"h1": [0.1] * 8},
    "hash_ids": lambda root: ["h1"],
    "module_name": lambda root: "os",
    "symbol": lambda root: "handle",
    "keywords": lambda root: {"save", "record"},
    "key_points": lambda root: ["green tea"],
    "actor": lambda root: "agent",
    "scope": lambda root: "file",
}
BY_ANNOTATION = {"str": "green tea morning", "int": 3, "float": 0.5, "bool": True, "list": ["green tea"],
                 "dict": {"content": "green tea"}}


def argument(parameter, root):
    if parameter.name in ARGUMENTS:
        return ARGUMENTS[parameter.name](root)
    kind = (parameter.annotation or "str").split("[")[0].split(" ")[0]
    return BY_ANNOTATION.get(kind, "green tea morning")


def arguments(function, root):
    """Keyword arguments for the required parameters (and the few the table names) of `function`."""
    return {p.name: argument(p, root) for p in parameters(function) if p.required or p.name in ARGUMENTS}


def buildable(cls):
    """Our engine classes: those built over a folder or over our other objects."""
    found = parameters(cls.__init__)
    return any(p.name in ("root_path", "cache_path") or p.native_class() for p in found) and all(
        not p.required or p.name in ARGUMENTS or p.name == "root_path" or p.native_class() for p in found)


def init_arguments(cls, root, given=None):
    """The arguments `build` makes `cls` with."""
    given = given or {}
    kwargs = {}
    for p in parameters(cls.__init__):
        if p.name in given:
            kwargs[p.name] = given[p.name]
        elif p.name == "root_path":
            kwargs[p.name] = folder(cls, root)
        elif p.native_class() is not None and buildable(p.native_class()):
            kwargs[p.name] = build(p.native_class(), root)
        elif p.required:
            kwargs[p.name] = argument(p, root)
    return kwargs


def build(cls, root, given=None):
    """An instance of `cls` (or of a subclass) over `root`, with `given` collaborators by parameter name."""
    return cls(**init_arguments(cls, root, given))


ENGINE_CLASSES = [cls for cls in CLASSES if buildable(cls)]

# Calls that take away what other calls read: last, or left out of loops where others will do.
LAST = ("delete", "clear", "remove", "invalidate", "rollback", "reset", "cleanup", "import")


def public_calls(cls):
    return sorted(methods(cls, public=True), key=lambda name: (name.startswith(LAST), name))


def call(obj, name, root, **given):
    """obj.name() with arguments from the table, or `given` for the parameters it names."""
    kwargs = arguments(getattr(type(obj), name), root)
    return getattr(obj, name)(**{**kwargs, **{k: v for k, v in given.items() if k in kwargs}})


# --- the caller's code: our methods run through Python ---------------------------

def caller_class(cls, around, names=None):
    """A subclass of `cls` whose methods `names` (all, by default) run
    `around(name, inner, args, kwargs)`, `inner` being our method bound to the object."""
    def method(name):
        def run(self, *args, **kwargs):
            return around(name, getattr(super(subclass, self), name), args, kwargs)
        run.__name__ = name
        return run

    names = methods(cls, public=True) + methods(cls, public=False) if names is None else names
    subclass = type(f"Caller{cls.__name__}", (cls,), {name: method(name) for name in names})
    return subclass


def recorder(calls):
    """An `around` that records the name of every method called, then runs ours."""
    def around(name, inner, args, kwargs):
        calls.append(name)
        return inner(*args, **kwargs)

    return around


class Slot(typing.NamedTuple):
    """A place in an object of ours that runs caller's code: `name`, an attribute
    that holds an object of our class `kind`, and the `way` a caller puts its own
    there: "given" to the constructor, "set" on the attribute, or "operations" set
    on the instance a read-only attribute gives; or "steps", the object's own
    class replaced by a subclass (`name` is then "")."""
    name: str
    way: str
    kind: type

    def __str__(self):
        return f"{self.name}({self.way})" if self.name else "steps"


def collaborators(cls, root):
    """Every Slot of an object of `cls` but its steps."""
    obj = build(cls, root)
    for public in public_calls(cls):  # some are made on first use
        outcome(lambda: call(obj, public, root))
    given = {p.name for p in parameters(cls.__init__)}
    found = []
    for name in sorted(dir(obj), key=lambda name: name.startswith("_")):
        value = None if name.startswith("__") else outcome(lambda: getattr(obj, name), True)
        if type(type(value)).__name__ != "nb_type" or not buildable(type(value)):
            continue
        if name in given:
            found.append(Slot(name, "given", type(value)))
        elif outcome(lambda: setattr(obj, name, value))[0] == "ok":
            found.append(Slot(name, "set", type(value)))
        elif hasattr(value, "__dict__") and not any(getattr(obj, slot.name) is value for slot in found):
            found.append(Slot(name, "operations", type(value)))
    return found


def settable_attributes(obj):
    """Every attribute of `obj` (not a method) that takes the value it reads back."""
    found = []
    for name in dir(obj):
        if name.startswith("__"):
            continue
        try:
            value = getattr(obj, name)
            if callable(value) and not isinstance(value, type) and type(type(value)).__name__ != "nb_type":
                continue
            setattr(obj, name, value)
        except Exception:
            continue
        found.append(name)
    return found


def with_caller(cls, slot, around, root):
    """An object of `cls` over `root` whose Slot `slot` holds caller's code whose
    every method runs `around`."""
    if slot.way == "steps":
        return build(caller_class(cls, around, methods(cls, public=False)), root)
    if slot.way == "given":
        return build(cls, root, {slot.name: build(caller_class(slot.kind, around), root)})
    holder = build(cls, root)
    if slot.way == "set":
        setattr(holder, slot.name, build(caller_class(slot.kind, around), root))
        return holder
    ours = getattr(holder, slot.name)
    for name in methods(slot.kind, public=True) + methods(slot.kind, public=False):
        inner = getattr(ours, name)
        setattr(ours, name, lambda *args, _name=name, _inner=inner, **kwargs: around(_name, _inner, args, kwargs))
    return holder


def outcome(function, value=False):
    """("ok", None) or (exception type name, its text); with `value`, the
    function's value or None if it raised."""
    try:
        result = function()
        return result if value else ("ok", None)
    except BaseException as error:  # noqa: B036 (KeyboardInterrupt and SystemExit are outcomes here)
        return None if value else (type(error).__name__, str(error))


@functools.cache
def reach():
    """What each public call reaches in the caller's code, found by running every
    public call of every engine class, each over a fresh seeded root, with
    recording caller's code in each Slot:
    {(class, Slot): {caller's method: {public call that called it: how many times}}}."""
    found = {}
    for cls in ENGINE_CLASSES:
        with seeded_root() as root:
            slots = [Slot("", "steps", cls)] + collaborators(cls, root)
        for slot in slots:
            for public in public_calls(cls):
                calls = []
                with seeded_root() as root:
                    holder = with_caller(cls, slot, recorder(calls), root)
                    if outcome(lambda: call(holder, public, root))[0] != "ok":
                        continue
                for name in calls:
                    times = found.setdefault((cls, slot), {}).setdefault(name, {})
                    times[public] = times.get(public, 0) + 1
    return found


class quiet:
    """Sends the stores' progress lines on stderr nowhere while inventory is taken."""

    def __enter__(self):
        self.saved, sys.stderr = sys.stderr, open(os.devnull, "w")

    def __exit__(self, *exc):
        sys.stderr.close()
        sys.stderr = self.saved


# --- running many small processes at once --------------------------------------

def run_processes(codes, timeout=300):
    """Runs each code {id: source} in a new interpreter of its own with the tests
    folder importable, several at a time, in a scratch folder removed after; {id: CompletedProcess}."""
    scratch = tempfile.mkdtemp(prefix="seam-", dir=SCRATCH)
    env = dict(os.environ, SEAM_SCRATCH=scratch,
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))

    def run(code):
        try:
            return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                                  env=env, cwd=scratch)
        except subprocess.TimeoutExpired as stuck:  # one stuck case fails alone
            return subprocess.CompletedProcess(stuck.cmd, f"stuck for {timeout} s", stuck.output or "",
                                               f"stuck for {timeout} s\n")

    try:
        with concurrent.futures.ThreadPoolExecutor(max(2, min(8, os.cpu_count() or 2))) as pool:
            return dict(zip(codes, pool.map(run, codes.values())))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def first_line(text):
    return text.strip().split("\n")[0] if text.strip() else ""
