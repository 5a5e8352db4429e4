"""The memory store's commit rule, as one table over every shape of object store.

A ValueError (a subclass included) while `create_checkpoint` tests the object
store's `index` or commits, or while `commit_state` commits, counts as no commit:
the checkpoint and its activity record are written with `commit_hash` None,
`commit_state` gives None. Any other error, and every error of `set_agent` (a
ValueError too), reaches the caller as it was raised, before a checkpoint or an
activity record is written. `commit_state` never reads `index`.

The failing operation stands in every shape a caller can give it: on a plain
object, on a `MemoryDAG` subclass or set on the instance of one; as a property,
as a plain attribute (whose value's truth or call fails) or reached through
`__getattr__`. Shapes that Python cannot express (a property set on an instance,
`__getattr__` behind our own attribute) are found by trying and left out. Our own
`MemoryDAG` refuses over a damaged head and fails over an objects folder that is a
file.
"""

import itertools
import json
import shutil
import tempfile

import pytest

from tarvoline_mcp.brisol.object_store import MemoryDAG
from tarvoline_mcp.brisol.recallbank import LocalRecallbank

AGENT = "a"
PLACES = ("set_agent", "index", "commit")
CARRIERS = ("plain object", "MemoryDAG subclass", "operation set on the instance")
FORMS = ("property", "attribute", "__getattr__")
ERRORS = {
    "ValueError": lambda: ValueError("refused"),
    "JSONDecodeError": lambda: json.JSONDecodeError("damaged", "{", 0),  # a ValueError
    "RuntimeError": lambda: RuntimeError("down"),
    "KeyError": lambda: KeyError("gone"),
}
OPERATIONS = ("create_checkpoint", "commit_state")


class Fault:
    """Raises `error` once armed, and counts how often it did."""

    def __init__(self):
        self.error, self.fired = None, 0

    def fire(self):
        if self.error is not None:
            self.fired += 1
            raise self.error


def ours(target, place):
    """Our own operation at `place` of the MemoryDAG `target`: `index`'s value or a bound method."""
    return MemoryDAG.__dict__[place].__get__(target)


class Staged:
    """A plain value for `index` whose truth fails, else is our index's."""

    def __init__(self, fault, target):
        self.fault, self.target = fault, target

    def __bool__(self):
        self.fault.fire()
        return bool(ours(self.target, "index"))


class Operation:
    """A plain value for a method: callable, but no descriptor (it binds to nothing)."""

    def __init__(self, fault, target, place):
        self.fault, self.target, self.place = fault, target, place

    def __call__(self, *args, **kwargs):
        self.fault.fire()
        return ours(self.target, self.place)(*args, **kwargs)


def plain_value(fault, target, place):
    return Staged(fault, target) if place == "index" else Operation(fault, target, place)


def make_store(carrier, form, place, path, fault):
    """An object store of the shape, failing at `place` while `fault` is armed."""
    if carrier == "operation set on the instance":
        obj = type("CallerStore", (MemoryDAG,), {})(path)  # our own class takes no attribute of its own
        if form != "attribute":
            raise TypeError(f"a {form} is not set on an instance")
        setattr(obj, place, plain_value(fault, obj, place))  # AttributeError for our read-only index
        return obj
    target = (lambda self: self.inner) if carrier == "plain object" else (lambda self: self)
    members = {}
    if form == "property":
        members[place] = property(lambda self: (fault.fire(), ours(target(self), place))[1])
    elif form == "__getattr__":
        def getattr_(self, name):
            if name != place:
                raise AttributeError(name)
            fault.fire()
            return ours(target(self), place)
        members["__getattr__"] = getattr_
    if carrier == "plain object":
        def init(self, root_path):
            self.inner = MemoryDAG(root_path)
        members["__init__"] = init
        for name in PLACES + ("add", "log"):
            if name not in members and not (name == place and form != "property"):
                members[name] = property(lambda self, _name=name: ours(self.inner, _name))
        cls = type("CallerStore", (), members)
    else:
        cls = type("CallerStore", (MemoryDAG,), members)
    obj = cls(path)
    if form == "attribute":
        value = plain_value(fault, target(obj), place)
        if carrier == "plain object":
            obj.__dict__[place] = value
        else:
            setattr(cls, place, value)
    return obj


def probe(carrier, form, place):
    """Whether Python reaches the failing operation of this shape at all."""
    path = tempfile.mkdtemp(prefix="commit-rule-")
    fault = Fault()
    try:
        obj = make_store(carrier, form, place, path, fault)
        fault.error = LookupError("probe")
        if place == "index":
            bool(obj.index)
        else:
            getattr(obj, place)("probe")
    except LookupError as error:
        return error is fault.error
    except (TypeError, AttributeError):
        return False
    finally:
        shutil.rmtree(path, ignore_errors=True)
    return False


SHAPES = [shape for shape in itertools.product(CARRIERS, FORMS, PLACES) if probe(*shape)]


def test_every_carrier_form_and_place_has_shapes():
    """The probe leaves out only what Python cannot express."""
    assert {(c, p) for c, _, p in SHAPES} == set(itertools.product(CARRIERS, PLACES)) - {("operation set on the instance", "index")}
    assert {f for _, f, _ in SHAPES} == set(FORMS)


def expected(place, error, operation):
    """(raises, commit_hash or result): what the caller sees."""
    refused = isinstance(error, ValueError) and place != "set_agent"
    if place == "index" and operation == "commit_state":
        return False, str  # index is not read: the commit is made
    if refused:
        return False, None
    return True, None


def written(bank):
    return bank.count_checkpoints(AGENT), bank.count_logs(AGENT)


@pytest.fixture
def bank(tmp_path):
    return LocalRecallbank(str(tmp_path / "data"), enable_vectors=False)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("error_name", ERRORS)
@pytest.mark.parametrize("carrier, form, place", SHAPES, ids=[" ".join(shape) for shape in SHAPES])
def test_a_refusal_is_no_commit_and_any_other_error_reaches_the_caller(bank, carrier, form, place, error_name,
                                                                      operation):
    fault = Fault()
    bank.dag = make_store(carrier, form, place, str(bank.root_path / ".brisol"), fault)
    bank.add_memory(AGENT, "fact")  # staged: a commit has something to hold
    before = written(bank)
    fault.error = error = ERRORS[error_name]()
    raises, outcome = expected(place, error, operation)
    call = getattr(bank, operation)
    if raises:
        with pytest.raises(type(error)) as caught:
            call(AGENT, "n")
        assert caught.value is error
        assert written(bank) == before
    elif operation == "commit_state":
        result = call(AGENT, "n")
        assert isinstance(result, str) if outcome is str else result is None
    else:
        checkpoint = bank.get_checkpoint_by_id(AGENT, call(AGENT, "n"))
        assert checkpoint["commit_hash"] is None
        assert written(bank) == (before[0] + 1, before[1] + 1)
        assert bank.list_logs(AGENT, limit=1)[0]["resource_id"] == checkpoint["id"]
    assert fault.fired == (0 if (place, operation) == ("index", "commit_state") else 1)


@pytest.mark.parametrize("operation", OPERATIONS)
@pytest.mark.parametrize("damage, error", [("head", None), ("objects", NotADirectoryError)])
def test_our_object_store_refuses_over_a_damaged_head_and_fails_over_a_broken_folder(bank, damage, error, operation):
    bank.add_memory(AGENT, "fact")
    assert bank.commit_state(AGENT, "first")
    bank.add_memory(AGENT, "more")
    folder = bank.root_path / ".brisol"
    if damage == "head":
        [head] = folder.glob("agents/*/HEAD")
        head.write_text("damaged")
    else:
        shutil.rmtree(folder / "objects")
        (folder / "objects").write_text("")
    before = written(bank)
    call = getattr(bank, operation)
    if error:
        with pytest.raises(error):
            call(AGENT, "n")
        assert written(bank) == before
    elif operation == "commit_state":
        assert call(AGENT, "n") is None
    else:
        assert bank.get_checkpoint_by_id(AGENT, call(AGENT, "n"))["commit_hash"] is None
        assert written(bank) == (before[0] + 1, before[1] + 1)
