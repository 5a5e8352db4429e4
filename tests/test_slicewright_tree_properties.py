"""The Python chunker walks the syntax tree of the host's `ast` module, and a
caller may put a property on a syntax-tree class. The host's parser sets each
field through it, and the walk reads each field through it, so the caller's
code runs in the middle of the walk and may free what the walk is reading:
the nodes of a list it is going through, or the nodes it has still to visit.

Each case puts a property on one field of one node class, or of a base class
that all the classes with the field share. The property keeps
the field's value in the node's __dict__, and each time it is read it first
changes that field on every other node it was read from before:

- "clears": a list is emptied, a single node set to None;
- "replaces": a new list in its place (or a new node), the old one dropped;
- "deletes": every other node of a list is deleted (the list shrinks), a
  single node is deleted from the node;
- "raises": it clears, then raises ValueError (from its second read on, when
  the walk holds nodes of the tree).

The source nests each class in itself, so that a node the walk still holds
or has still to visit is on a list the property changes. The chunker gives
chunks of the source, or the property's own error for "raises", and never
reads freed memory: the cases run under the host's debug allocator, which
fills freed memory so that a read of it crashes. The cases of one node class
run in one process, one after the other; a case that ends its process fails,
and the cases after it run in a new one."""

import ast
import concurrent.futures
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import weakref

import pytest

SOURCE = textwrap.dedent('''\
    import os, sys
    from collections import OrderedDict


    @outer_decorator(f(g(h(1), k=i(2)), key=v(3)), flag=[[1, 2], 3, 4])
    @second.decorator
    def outer(a: (lambda p, q: p) = 1, b=lambda x, y=1: x, c=2, d=3, *, e=(lambda *, r=1: r), z=2) -> a.b.c:
        @inner_decorator(1)
        @second.inner
        def inner(x, y=(1, 2)):
            return call(x, y, key=value(z={1: 2}), other=[f(n) for n in m])
        table = {{1: 2}.get(3): {4: 5}, 6: 7, **extra}
        if a < (b < c) < d and (e or f) and g:
            return f(g(h(1), key=i(2)), *args, **kw)
        nested = ((1, 2), 3, 4), x[y[z]], f(a=g(b=1), c=2)
        return table


    class Holder(Base(Meta(1), other), Second, metaclass=Meta):
        class Inner(Deep(1), Deeper, metaclass=Meta(k=1)):
            def method(self, item: list[int] = [1, 2]) -> None:
                self.items = [call(i, k=j) for i, j in item]

        def method(self, item=None):
            return {self: {item: call(self, key={1: 2}, other=a.b.c.d)}}

        value = outer(1)(2)
    ''')

# The fields the walk reads, as (node class, field, whether it holds a list).
FIELDS = [
    ("FunctionDef", "body", True), ("FunctionDef", "decorator_list", True),
    ("ClassDef", "body", True), ("ClassDef", "bases", True), ("ClassDef", "keywords", True),
    ("Call", "args", True), ("Call", "keywords", True), ("Call", "func", False),
    ("Dict", "keys", True), ("Dict", "values", True),
    ("List", "elts", True), ("Tuple", "elts", True),
    ("Compare", "comparators", True), ("BoolOp", "values", True),
    ("arguments", "args", True), ("arguments", "defaults", True), ("arguments", "kw_defaults", True),
    ("keyword", "value", False), ("Attribute", "value", False), ("Subscript", "slice", False),
    # on a base class: every statement's body, every expression's elements, every node's value
    ("stmt", "body", True), ("expr", "elts", True), ("AST", "value", False),
]
ACTIONS = ("clears", "replaces", "deletes", "raises")
CASES = {f"{cls}.{field}-{action}": (cls, field, is_list, action)
         for cls, field, is_list in FIELDS for action in ACTIONS}
TESTS = pathlib.Path(__file__).resolve().parent


class PropertyRaised(ValueError):
    pass


def change(value, is_list, action):
    """The field's new value after `action` (... when it is deleted)."""
    if is_list:
        if action == "replaces":
            return [ast.Name(id="replaced", ctx=ast.Load())]
        if action == "deletes":
            del value[::2]
        else:
            value.clear()
        return value
    return {"replaces": ast.Name(id="replaced", ctx=ast.Load()), "deletes": ...}.get(action)


def changing_property(cls, field, is_list, action):
    read = []  # weak references to the nodes whose field was read before

    def get(node):
        for other in read:
            held = other()
            if held is not None and held is not node and field in held.__dict__:
                new = change(held.__dict__[field], is_list, action)
                if new is ...:
                    del held.__dict__[field]
                else:
                    held.__dict__[field] = new
        read.append(weakref.ref(node))
        if action == "raises" and len(read) > 1:
            raise PropertyRaised(f"{cls}.{field} read")
        try:
            return node.__dict__[field]
        except KeyError:
            raise AttributeError(field) from None

    def put(node, value):
        node.__dict__[field] = value

    return property(get, put)


def run_case(chunker, cls_name, field, is_list, action):
    """["chunks", [(type, name, start, end, content)...]] or ["error", "Type: text"]."""
    cls = getattr(ast, cls_name)
    missing = object()
    default = cls.__dict__.get(field, missing)
    setattr(cls, field, changing_property(cls_name, field, is_list, action))
    try:
        chunks = chunker.chunk_file(SOURCE, "m.py")
        return ["chunks", [(c.type, c.name, c.start_line, c.end_line, c.content) for c in chunks]]
    except Exception as error:
        return ["error", f"{type(error).__name__}: {error}"]
    finally:
        if default is missing:
            delattr(cls, field)
        else:
            setattr(cls, field, default)


def run_group(names):
    """Prints [case, outcome, detail] after each case."""
    from tarvoline_mcp.brisol_coding.slicewright import PythonChunker

    for name in names:
        print(json.dumps([name, *run_case(PythonChunker(), *CASES[name])]), flush=True)


def run_cases(names):
    """{case: (outcome, detail)} of the cases run in turn under the debug
    allocator; a case that ends its process is ("died", how), and the ones
    after it run in a new process."""
    env = dict(os.environ, PYTHONMALLOC="debug",
               PYTHONPATH=os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")]))
    found, left = {}, list(names)
    while left:
        code = f"import test_slicewright_tree_properties as t; t.run_group({left!r})"
        process = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
        for line in process.stdout.splitlines():
            case, *outcome = json.loads(line)
            found[case] = tuple(outcome)
        left = [name for name in left if name not in found]
        if left:  # the first case not reported ended the process
            last = (process.stderr.strip().splitlines() or [""])[-1]
            found[left.pop(0)] = ("died", f"exit {process.returncode}: {last}")
    return found


@pytest.fixture(scope="module")
def outcomes():
    by_class = {}
    for name, (cls, *_) in CASES.items():
        by_class.setdefault(cls, []).append(name)
    found = {}
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for reported in pool.map(run_cases, by_class.values()):
            found.update(reported)
    return found


@pytest.mark.parametrize("case", CASES)
def test_a_property_that_changes_the_tree_mid_walk_gives_chunks_or_its_own_error(outcomes, case):
    cls, field, _, action = CASES[case]
    outcome, detail = outcomes[case]
    if action == "raises":
        assert (outcome, detail) == ("error", f"PropertyRaised: {cls}.{field} read")
        return
    assert outcome == "chunks", detail
    assert detail
    for kind, name, start, end, content in detail:
        assert 1 <= start <= end <= len(SOURCE.splitlines()), (kind, name, start, end)
        assert content.startswith(f"line:{start} "), (kind, name, content[:40])


def test_the_source_nests_each_class_in_itself():
    """A property that changes the nodes of its class reaches one the walk
    still holds only when a node of the class with the field stands inside
    another."""
    tree = ast.parse(SOURCE)
    for cls, field, _ in FIELDS:
        kind = getattr(ast, cls)
        with_field = [node for node in ast.walk(tree) if isinstance(node, kind) and getattr(node, field, None)]
        assert any(inner is not node for node in with_field for inner in ast.walk(node) if inner in with_field), \
            (cls, field)
