"""The package's own inventory of the seam between the engine and a caller's
Python code, for the generated tests: the native classes, the objects each
holds (its collaborators), the steps a subclass may replace, valid arguments
for every public method, and which caller methods each public call reaches.

Everything here is found by introspection: a new class, attribute, method or
step joins the tables by itself."""

import ast
import atexit
import contextlib
import copy
import concurrent.futures
import enum
import functools
import importlib
import inspect
import io
import json
import os
import pkgutil
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types
import typing
import warnings

import tarvoline_mcp

import afterlife_support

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


def recorder(calls, results=None):
    """An `around` that records the name of every method called, then runs
    ours; `results`, a list, gets (name, the answer) of each."""
    def around(name, inner, args, kwargs):
        calls.append(name)
        answer = inner(*args, **kwargs)
        if results is not None:
            results.append((name, answer))
        return answer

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
    return {key: found for cls in ENGINE_CLASSES for key, found in reach_of(cls).items()}


def answers():
    """The answers of the caller's methods that reach() saw, taken while it ran:
    {(class, Slot): {caller's method: {public call: [each answer's type]}}}."""
    reach()
    return {key: found for cls in ENGINE_CLASSES for key, found in ANSWERED[cls].items()}


ANSWERED = {}  # answers() of each class reach_of ran for


@functools.cache
def reach_of(cls):
    """reach() for the one engine class `cls`; answers() for it go to ANSWERED."""
    found, kinds = {}, {}
    with seeded_root() as root:
        slots = [Slot("", "steps", cls)] + collaborators(cls, root)
    for slot in slots:
        for public in public_calls(cls):
            calls, results = [], []
            with seeded_root() as root:
                holder = with_caller(cls, slot, recorder(calls, results), root)
                if outcome(lambda: call(holder, public, root))[0] != "ok":
                    continue
            for name in calls:
                times = found.setdefault((cls, slot), {}).setdefault(name, {})
                times[public] = times.get(public, 0) + 1
            for name, answer in results:
                kinds.setdefault((cls, slot), {}).setdefault(name, {}).setdefault(public, []).append(type(answer))
    ANSWERED[cls] = kinds
    return found


class quiet:
    """Sends the stores' progress lines on stderr nowhere while inventory is taken."""

    def __enter__(self):
        self.saved, sys.stderr = sys.stderr, open(os.devnull, "w")

    def __exit__(self, *exc):
        sys.stderr.close()
        sys.stderr = self.saved


# --- running many small processes at once --------------------------------------

def run_processes(codes, timeout=300, linger=None):
    """Runs each code {id: source} in a new interpreter of its own with the tests
    folder importable, several at a time, in a scratch folder removed after; {id: CompletedProcess}.
    With `linger` (s), a library keeps each process alive that long once its
    interpreter has finalized (afterlife_support)."""
    scratch = tempfile.mkdtemp(prefix="seam-", dir=SCRATCH)
    env = dict(os.environ, SEAM_SCRATCH=scratch,
               PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    prelude = ""
    if linger:
        env["AFTERLIFE_LINGER_MS"] = str(int(linger * 1000))
        prelude = f"import ctypes; ctypes.CDLL({str(afterlife_support.lingering_library())!r})\n"

    def run(code):
        try:
            return subprocess.run([sys.executable, "-c", prelude + code], capture_output=True, text=True,
                                  timeout=timeout, env=env, cwd=scratch)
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


# --- the caller's values: their special methods are the caller's code ------------

# Caller's code a value runs when the engine works with it: a special method
# of a subclass of the value's type, or of a stand-in object that behaves as
# the value; the engine runs it with a host operation (iteration, hash, truth,
# str, a number conversion...) rather than a call.
SPECIAL_METHODS = ("__iter__", "__next__", "__hash__", "__eq__", "__ne__", "__lt__", "__le__", "__gt__", "__ge__",
                   "__bool__", "__len__", "__getitem__", "__contains__", "__getattr__", "__str__", "__repr__",
                   "__format__", "__index__", "__int__", "__float__", "__add__", "__radd__", "__sub__", "__rsub__",
                   "__mul__", "__rmul__", "__truediv__", "__rtruediv__", "keys", "items", "values", "get")

# What runs when a special method starts: hook[0](name), then
# VALUE_HOOK[0](name, the caller's object whose method it is). Not while a
# value is being made: dict keys are hashed then by the maker, not by the engine.
SPECIAL_HOOK = [lambda name: None]
VALUE_HOOK = [lambda name, value: None]
_making = threading.local()


def _ran(name, value=None):
    if not getattr(_making, "on", False):
        SPECIAL_HOOK[0](name)
        VALUE_HOOK[0](name, value)


class CallerIterator:
    """An iterator whose __next__ is the caller's code."""
    __slots__ = ("_items",)

    def __init__(self, items):
        self._items = items

    def __iter__(self):
        return self

    def __next__(self):
        _ran("__next__")
        return next(self._items)


def _special(name, inner):
    def run(self, *args):
        _ran(name, self)
        result = inner(self, *args)
        return CallerIterator(result) if name == "__iter__" else result
    run.__name__ = name
    return run


@functools.cache
def caller_subclass(base):
    """A subclass of `base` (str, int, float, list, tuple, dict, set) whose special methods record that they ran."""
    attrs = {name: _special(name, getattr(base, name)) for name in SPECIAL_METHODS
             if name not in ("__getattr__", "__next__") and getattr(base, name, None) is not None}
    if "__bool__" not in attrs:
        attrs["__bool__"] = _special("__bool__", lambda self: base.__len__(self) > 0)
    return type(f"Caller{base.__name__.capitalize()}", (base,), attrs)


@functools.cache
def caller_proxy(base):
    """A class whose objects stand in for a value of type `base`: every special
    method `base` has, truth, str, repr and attribute reads (__getattr__) go to
    the value, and record that they ran."""
    def to_value(name):
        return _special(name, lambda self, *args: getattr(base, name)(object.__getattribute__(self, "_value"), *args))

    attrs = {name: to_value(name) for name in SPECIAL_METHODS
             if name not in ("__getattr__", "__next__") and getattr(base, name, None) is not None}
    attrs.update(__slots__=("_value",), __init__=lambda self, value: object.__setattr__(self, "_value", value),
                 __getattr__=_special("__getattr__", lambda self, name: getattr(object.__getattribute__(self, "_value"),
                                                                                name)),
                 __bool__=_special("__bool__", lambda self: bool(object.__getattribute__(self, "_value"))))
    if getattr(base, "__hash__", None) is None:
        attrs["__hash__"] = None
    return type(f"CallerLike{base.__name__.capitalize()}", (), attrs)


SUBCLASSED = (str, int, float, list, tuple, dict, set)
CONTAINER = (list, tuple, dict, set, frozenset)
HOWS = ("subclass", "proxy")
EVERY = "*"  # in a node's pattern: every item of a list, tuple or set
KEYS = "<keys>"  # in a node's pattern: every key of a dict
VALUES = "<values>"  # in a node's pattern: every value of a dict keyed by data (ids, paths), not by field names
ATTRIBUTE = "."  # in a node's pattern, before a name: an attribute of a caller's object (a config)


def caller_object(value):
    """A caller's object with attributes of its own (a config), which our engine reads."""
    return hasattr(value, "__dict__") and type(type(value)).__name__ != "nb_type" and not isinstance(
        value, (type, enum.Enum, types.ModuleType, types.FunctionType))


def node_patterns(value):
    """Every node of `value` as the path to it: dict keys by name, the items of
    a list, tuple or set all at once (EVERY), a dict's keys all at once (KEYS),
    a caller's object's attributes by ATTRIBUTE and name. Names the seeded
    root made up (ids, paths) are not in a pattern: they differ in every
    process that seeds one."""
    found = [()]
    if caller_object(value):
        for name, item in vars(value).items():
            found += [(ATTRIBUTE + name, *inner) for inner in node_patterns(item)]
    elif isinstance(value, dict):
        if value:
            found.append((KEYS,))
        for key, item in value.items():
            found += [(field_name(key), *inner) for inner in node_patterns(item)]
    elif isinstance(value, CONTAINER):
        for item in value:
            found += [(EVERY, *inner) for inner in node_patterns(item)]
    return list(dict.fromkeys(found))


def field_name(key):
    """A dict key as a pattern names it: a field's name, or VALUES for a key that is data."""
    return key if isinstance(key, str) and key.isidentifier() else VALUES


def caller_value(value, how, pattern):
    """`value` rebuilt with the caller's own object at the nodes `pattern` names:
    a subclass of the node's type or a stand-in object (`how`)."""
    _making.on = True
    try:
        return _caller_value(value, how, tuple(pattern))
    finally:
        _making.on = False


def _caller_value(value, how, pattern):
    if not pattern:
        return stand_in(value, how)
    step, rest = pattern[0], pattern[1:]
    if caller_object(value) and step.startswith(ATTRIBUTE) and hasattr(value, step[1:]):
        made = copy.copy(value)
        setattr(made, step[1:], _caller_value(getattr(value, step[1:]), how, rest))
        return made
    if isinstance(value, dict):
        if step == KEYS:
            return {stand_in(key, how): item for key, item in value.items()}
        return {key: _caller_value(item, how, rest) if field_name(key) == step else item
                for key, item in value.items()}
    if isinstance(value, CONTAINER) and step == EVERY:
        return type(value)(_caller_value(item, how, rest) for item in value)
    return value


def stand_in(value, how):
    """The caller's object for `value`; `value` itself where a caller's object cannot take its place."""
    kind = type(value)
    if value is None or type(kind).__name__ == "nb_type" or (how == "subclass" and kind not in SUBCLASSED):
        return value
    return (caller_subclass if how == "subclass" else caller_proxy)(kind)(value)


# --- operations that take a caller's values, and where --------------------------

MODULE_FUNCTION_SKIP = ("reset", "get_")  # process-wide objects: made or dropped, not worked with
OBJECT_ARGUMENT = {"content": TEXTS[0], "score": 0.5, "count": 3, "tags": ["green tea"], "ok": True}


def module_functions():
    """{module name: module} of the package's modules with native functions that take arguments."""
    found = {}
    for info in pkgutil.walk_packages(tarvoline_mcp.__path__, "tarvoline_mcp."):
        if info.name.rpartition(".")[2] in SCRIPTS or info.name == "tarvoline_mcp.libtarvoline":
            continue
        module = importlib.import_module(info.name)
        if any(owned_function(module, name) for name in vars(module)):
            found[info.name] = module
    return found


def owned_function(module, name):
    value = vars(module).get(name)
    return type(value).__name__ == "nb_func" and not name.startswith(("_",) + MODULE_FUNCTION_SKIP) \
        and parameters(value) and getattr(value, "__module__", module.__name__) == module.__name__


def value_owners():
    """Every native class (our engine classes and the small ones) and module with
    native functions: {name: class or module}."""
    owners = {cls.__name__: cls for cls in CLASSES if not cls.__name__.startswith("_")}
    owners.update(module_functions())
    return owners


def value_calls(owner):
    if isinstance(owner, type):
        return public_calls(owner)
    return sorted(name for name in vars(owner) if owned_function(owner, name))


# The two ways a call gets its arguments: the required ones and those the
# table names ("plain"), or every one, numbers asking for more than the seeded
# root holds ("full": more results, more rounds of a search).
BASES = ("plain", "full")
FULL_NUMBER = 10


def caller_argument(parameter, root, owner, base="plain"):
    """What a caller passes for `parameter`, optional ones too; None for a
    collaborator of ours (our objects are the other seam tests' work)."""
    annotation = parameter.annotation or "str"
    words = [w for w in re.split(r"[^\w.]+", annotation) if w]
    if parameter.name in ARGUMENTS:
        value = ARGUMENTS[parameter.name](root)
        return sorted(value) if words[0] == "list" and isinstance(value, set) else value
    if parameter.native_class() is not None:
        return None
    if base == "full" and words[0] == "int":
        return FULL_NUMBER
    module = sys.modules[owner.__module__] if isinstance(owner, type) else owner
    for word in words:  # a class of the module: a config, an enumeration
        found = getattr(module, word.rpartition(".")[2], None)
        if isinstance(found, type) and type(found).__name__ != "nb_type":
            return next(iter(found)) if issubclass(found, enum.Enum) else found()
    element = re.search(r"(?:Iterable|list)\[(\w+)\]", annotation)
    if element:
        return [OBJECT_ARGUMENT if element[1] == "dict" else BY_ANNOTATION.get(element[1], TEXTS[0])] * 2
    if words[0] == "object":
        return OBJECT_ARGUMENT
    return BY_ANNOTATION.get(words[0], TEXTS[0])


def make_owner(owner, root, given=None):
    """The object whose calls run: an engine object over `root`, a small object
    from the table's arguments, or the module; `given` arguments by name."""
    given = given or {}
    if not isinstance(owner, type):
        return owner
    if owner in ENGINE_CLASSES:
        return build(owner, root, given)
    return owner(**{p.name: given.get(p.name, caller_argument(p, root, owner))
                    for p in parameters(owner.__init__) if p.required or p.name in given})


def call_arguments(owner, name, root, base="plain"):
    """The keyword arguments a call gets (BASES)."""
    found = {}
    for p in parameters(getattr(owner, name)):
        if p.required and p.native_class() is not None:  # one of ours, as plain as can be
            found[p.name] = outcome(lambda: make_owner(p.native_class(), root), True)
        elif p.required or p.name in ARGUMENTS or (base == "full" and p.native_class() is None):
            found[p.name] = caller_argument(p, root, owner, base)
    return found


def value_places(owner, name, root):
    """Where a call takes a caller's value: ("argument", parameter), ("init",
    parameter) for what the object was made with, and ("returns", slot name,
    way, kind, method) for a caller's method the call reaches."""
    places = [("argument", p.name) for p in parameters(getattr(owner, name))
              if caller_argument(p, root, owner) is not None]
    if isinstance(owner, type):
        places += [("init", p.name) for p in parameters(owner.__init__)
                   if p.name not in ("root_path", "cache_path") and caller_argument(p, root, owner) is not None]
    if owner in ENGINE_CLASSES:
        places += [("returns", slot.name, slot.way, slot.kind.__name__, method)
                   for slot, reached in ((slot, reached) for (cls, slot), reached in reach_of(owner).items())
                   for method, publics in reached.items() if name in publics]
    return places


def with_value(owner, name, base, place, how, pattern, root, results=None):
    """(the object, a function that runs the call) with arguments as `base`
    says and the caller's value at `place`, its node `pattern` the caller's own
    object (`how`); `results`, a list, gets the plain results of a caller's method."""
    kwargs = call_arguments(owner, name, root, base)
    if place[0] == "argument":
        p = next(p for p in parameters(getattr(owner, name)) if p.name == place[1])
        kwargs[p.name] = caller_value(caller_argument(p, root, owner, base), how, pattern)
        holder = make_owner(owner, root)
    elif place[0] == "init":
        p = next(p for p in parameters(owner.__init__) if p.name == place[1])
        holder = make_owner(owner, root, {p.name: caller_value(caller_argument(p, root, owner), how, pattern)})
    else:
        slot, method = Slot(place[1], place[2], BY_NAME[place[3]]), place[4]

        def around(called, inner, args, kw):
            result = inner(*args, **kw)
            if called != method:
                return result
            if results is not None:
                results.append(result)
            return caller_value(result, how, pattern)

        holder = with_caller(owner, slot, around, root)
    return holder, lambda **given: getattr(holder, name)(**{**kwargs, **given})


def place_patterns(owner, name, base, place):
    """The node patterns of the value at `place` in a call (of each result, for a caller's method)."""
    with seeded_root() as root:
        if place[0] != "returns":
            function = getattr(owner, name) if place[0] == "argument" else owner.__init__
            return node_patterns(caller_argument(next(p for p in parameters(function) if p.name == place[1]),
                                                 root, owner, base))
        results = []
        made = outcome(lambda: with_value(owner, name, base, place, "subclass", (), root, results), True)
        outcome(made[1]) if made else None
    return list(dict.fromkeys(pattern for result in results for pattern in node_patterns(result)))


def record_values(owner_name, name, base, places):
    """In a process of its own: for each place a call of the owner takes a
    caller's value, each node of that value and each way a caller makes it its
    own, the special methods that both the second and the third of three calls
    run (as every later call would), with the times each ran in the third;
    prints [[place, how, pattern, outcome, {special method: times}], ...]. A
    call that writes to sys.stderr or logs, after its first, is "spoke": its
    words would be taken for an error of the exit."""
    owner = value_owners()[owner_name]
    template()  # one seeded root for the children: the same ids in each
    found = []
    for place in map(tuple, places):
        for pattern in map(tuple, in_child(lambda: place_patterns(owner, name, base, place))):
            for how in HOWS:
                found.append([place, how, pattern, *in_child(lambda: record_value(owner, name, base, place, how,
                                                                                  pattern))])
    print(json.dumps(found))


def record_value(owner, name, base, place, how, pattern):
    """[outcome, {special method: times}] for one of record_values' records."""
    with seeded_root() as root:
        made = outcome(lambda: with_value(owner, name, base, place, how, pattern, root), True)
        result = outcome(made[1])[0] if made else "not made"  # the first makes what is made on first use
        runs = [armed_run(made[1]) for _ in range(2)] if result == "ok" else []
    result = next((said for said, _ in runs if said != "ok"), result)
    ran = runs[-1][1] if runs else []
    return [result, {special: ran.count(special) for special in sorted(set(ran)) if special in runs[0][1]}]


def in_child(function):
    """function()'s JSON value, run in a forked child: what one record leaves
    behind in the process (a cache, a shared object holding a caller's value)
    stays out of the next, and out of the process that goes on; ["died", {}]
    if the child does not finish."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            with os.fdopen(write, "w") as out:
                out.write(json.dumps(function()))
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read) as got:
        text = got.read()
    os.waitpid(pid, 0)
    return json.loads(text) if text else ["died", {}]


def armed_run(function):
    """(outcome, the special methods run in order) of function()."""
    ran, saved, sys.stderr = [], sys.stderr, io.StringIO()
    SPECIAL_HOOK[0] = ran.append
    try:
        said = outcome(function)[0]
    finally:
        SPECIAL_HOOK[0] = lambda name: None
        words, sys.stderr = sys.stderr.getvalue(), saved
    return ("spoke" if said == "ok" and words else said), ran


@functools.cache
def value_reach():
    """({(owner name, call, base): [[place, how, pattern, outcome, {special method: times}], ...]},
    {(owner name, call, base): how its recording process failed}) for every
    call that takes a value, each call's records made in a process of its own."""
    codes = {}
    with seeded_root() as root:
        for owner_name, owner in value_owners().items():
            for name in value_calls(owner):
                places = value_places(owner, name, root)
                for base in BASES if places else ():  # "full" where it gives the call more than "plain"
                    if base == "plain" or set(call_arguments(owner, name, root, base)) != set(
                            call_arguments(owner, name, root)):
                        codes[(owner_name, name, base)] = \
                            f"import seam_inventory as inv; inv.record_values{(owner_name, name, base, places)!r}"
    found, failed = {}, {}
    for key, run in run_processes(codes).items():
        if run.returncode != 0 or not run.stdout.strip():
            failed[key] = f"exit {run.returncode}: {first_line(run.stderr)}"
            continue
        found[key] = [[tuple(place), how, tuple(pattern), result, ran]
                      for place, how, pattern, result, ran in json.loads(run.stdout.strip().split("\n")[-1])]
    return found, failed


# --- exit cases: the main thread returns while daemon threads are in caller code --

READY = "-- threads started --\n"
RETURNING = threading.Event()  # set once a case process's main thread is about to return  # what a case process writes to stderr before its threads start


def return_while_threads_spin(spin, calls, entered, start=None):
    """A case process's main part: READY on stderr, `start()`, a daemon thread
    on spin(k) for each item of `calls` (spin counts its calls there), then
    returns once each thread has made three calls and the caller's code has
    run (`entered`), or after a minute, saying whether it ran. A caller's code
    that another thread runs (a swap's dropped collaborator) may come after
    the calls: the wait is for both."""
    sys.stderr.write(READY)
    sys.stderr.flush()
    if start:
        start()
    threads = [threading.Thread(target=spin, args=(k,), daemon=True) for k in range(len(calls))]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 60
    while ((min(calls) < 3 or not entered) and all(thread.is_alive() for thread in threads)
           and time.monotonic() < deadline):
        time.sleep(0.01)
    RETURNING.set()
    print("done" if entered else "the caller's code never ran", flush=True)


def exit_outcomes(runs):
    """[(at_exit, exit status, first line on stderr after READY, stdout)] of a case's [(at_exit, process)]."""
    return [(at_exit, run.returncode, first_line(run.stderr.partition(READY)[2]), run.stdout) for at_exit, run in runs]

