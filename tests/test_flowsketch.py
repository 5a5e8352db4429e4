"""Code flow tree and symbol index: flow nodes, the symbol tree, the builder,
path retrieval and language detection."""

import gc
import re
import resource
import subprocess
import sys

import pytest

from tarvoline_mcp.brisol_coding import flowsketch as fs
from tarvoline_mcp.brisol_coding.flowsketch import BSTIndex, BSTNode, ContextTreeBuilder, FlowNode

ID_RE = re.compile(r"[0-9a-f]{8}")


def node_ids(index, symbols):
    return {s: index.search(s) for s in symbols}


def type_error(name):
    return pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type")


# --- FlowNode ---------------------------------------------------------------


def test_flow_node_record_has_its_keys_in_order():
    node = FlowNode("processing", "body", 7)
    assert ID_RE.fullmatch(node.id)
    assert node.parent_id is None and node.children == []
    assert list(node.to_dict().items()) == [
        ("id", node.id), ("type", "processing"), ("content", "body"),
        ("line", 7), ("scope", []), ("children", []),
    ]


@pytest.mark.parametrize("given, line", [
    (12.9, 12), (-3.7, -3), (True, 1), (False, 0), (7.0, 7), (2**40, 2**40),
    (2**63, 2**63), (-(2**70), -(2**70)), (10**40, 10**40), (1e20, 10**20), (-1.5e300, int(-1.5e300)),
])
def test_flow_node_line_takes_the_integer_part(given, line):
    node = FlowNode("start", "x", given)
    assert node.line_number == line and type(node.line_number) is int


@pytest.mark.parametrize("args, name", [
    (("start", "x", None), "line_number"),
    (("start", "x", "12"), "line_number"),
    (("start", 5, 1), "content"),
    ((None, "x", 1), "node_type"),
    (("start", "x", 1, ("a",)), "scope_variables"),
])
def test_flow_node_refuses_wrong_argument_types(args, name):
    with type_error(name):
        FlowNode(*args)


def test_flow_node_scope_keeps_a_given_list_and_makes_its_own_otherwise():
    given = ["x", "y"]
    assert FlowNode("start", "a", 1, given).to_dict()["scope"] is given
    empty = []
    for scope in (None, empty):
        node = FlowNode("start", "a", 1, scope)
        assert node.scope_variables == [] and node.scope_variables is not empty


def test_add_child_links_the_child_and_the_record_nests_it():
    a, b, c = FlowNode("start", "a", 1), FlowNode("processing", "b", 2), FlowNode("start", "c", 3)
    a.add_child(b)
    assert b.parent_id == a.id
    rec = a.to_dict()
    assert rec["children"] == [b.to_dict()]
    assert "parent_id" not in rec["children"][0] and "parent" not in rec["children"][0]
    c.add_child(b)  # a second parent takes over the id; the first keeps the child
    assert b.parent_id == c.id and a.children == [b] and c.children == [b]


def test_flow_node_record_of_a_deep_chain():
    root = node = FlowNode("start", "n", 0)
    depth = 200_000
    for i in range(1, depth):
        child = FlowNode("processing", "n", i)
        node.add_child(child)
        node = child
    rec = root.to_dict()
    for _ in range(depth - 1):
        rec = rec["children"][0]
    assert rec["line"] == depth - 1 and rec["children"] == []
    del root, node, child, rec
    gc.collect()


def test_flow_node_among_its_own_children_fails_instead_of_looping():
    node = FlowNode("start", "a", 1)
    node.add_child(node)
    with pytest.raises(RecursionError):
        node.to_dict()
    node.children.clear()


# --- BSTIndex ---------------------------------------------------------------


@pytest.mark.parametrize("order, keys", [
    (["b", "a", "c"], ["b", "a", "c"]),
    (["a", "b", "c"], ["a", "b", "c"]),
    (["m", "c", "x", "a", "e", "z"], ["m", "c", "a", "e", "x", "z"]),
    # Upper-case ASCII sorts before lower case; case makes distinct symbols.
    (["apple", "Apple", "Zebra", "apple"], ["apple", "Apple", "Zebra"]),
    (["é", "z", "\U0001F600", "\uffff"], ["é", "z", "\U0001F600", "\uffff"]),
])
def test_to_dict_lists_symbols_in_preorder(order, keys):
    index = BSTIndex()
    for key in order:
        index.insert(key, "n1")
    flat = index.to_dict()
    assert list(flat) == keys and all(v == ["n1"] for v in flat.values())


def test_code_point_order_decides_left_and_right():
    index = BSTIndex()
    for key in ["apple", "Zebra", "apricot", "\U0001F600", "\uffff"]:
        index.insert(key, "n")
    root = index.root
    assert root.key == "apple"
    assert root.left.key == "Zebra"
    assert root.right.key == "apricot"
    assert root.right.right.key == "\U0001F600"  # code point order, not UTF-16 order
    assert root.right.right.left.key == "\uffff"


def test_sorted_symbols_make_a_chain_to_the_right():
    index = BSTIndex()
    for key in "abc":
        index.insert(key, "n")
    root = index.root
    assert (root.key, root.right.key, root.right.right.key) == ("a", "b", "c")
    assert root.left is None and root.right.left is None and root.right.right.right is None


def linked_in_a_loop():
    """a -> c -> b -> a: links set by hand that go round (b sits left of c)."""
    a, b, c = BSTNode("a", ["1"]), BSTNode("b", ["2"]), BSTNode("c", ["3"])
    a.right, c.left, b.left = c, b, a
    index = BSTIndex()
    index.root = a
    return index


@pytest.mark.parametrize("walk", [
    lambda i: i.search("ab"),
    lambda i: i._search_recursive(i.root.right, "ab"),
    lambda i: i.insert("ab", "n"),
    lambda i: i._insert_recursive(i.root, "ab", "n"),
    lambda i: i.to_dict(),
    lambda i: i._flatten(i.root, {}),
], ids=["search", "_search_recursive", "insert", "_insert_recursive", "to_dict", "_flatten"])
def test_links_that_go_round_fail_instead_of_looping(walk):
    with pytest.raises(RecursionError):
        walk(linked_in_a_loop())


def test_a_node_under_two_parents_is_no_loop():
    shared = BSTNode("b", ["2"])
    root = BSTNode("m", ["1"])
    root.left, root.right = shared, BSTNode("x", ["3"])
    root.right.left = shared
    index = BSTIndex()
    index.root = root
    assert index.to_dict() == {"m": ["1"], "b": ["2"], "x": ["3"]}
    assert index.search("b") == ["2"] and index.search("c") == []


@pytest.mark.parametrize("ids, expected", [
    (["n1", "n1"], ["n1"]),
    (["n1", "n2"], ["n1", "n2"]),
    (["n2", "n1", "n2", "n3", "n1"], ["n2", "n1", "n3"]),
])
def test_ids_of_a_symbol_are_kept_once_in_first_insertion_order(ids, expected):
    index = BSTIndex()
    for node_id in ids:
        index.insert("sym", node_id)
    assert index.search("sym") == expected


def test_search_answers_the_entry_list_or_a_new_empty_one():
    index = BSTIndex()
    assert index.search("x") == [] and index.to_dict() == {}
    first, second = index.search("x"), index.search("x")
    assert first is not second
    index.insert("k", "n1")
    index.insert("m", "n2")
    assert index.search("nope") == []
    assert index.search("k") is index.root.value
    assert index.search("m") is index.to_dict()["m"]


def test_a_map_shares_the_entry_lists():
    index = BSTIndex()
    index.insert("k", "n1")
    flat = index.to_dict()
    index.insert("k", "n2")
    index.insert("new", "n3")
    assert flat == {"k": ["n1", "n2"]}


@pytest.mark.parametrize("call, name", [
    (lambda i: i.insert(1, "n"), "key"),
    (lambda i: i.insert("k", None), "node_id"),
    (lambda i: i.search(b"k"), "key"),
    (lambda i: i._flatten(None, []), "flat_index"),
    (lambda i: BSTNode(3, []), "key"),
])
def test_symbol_tree_refuses_wrong_argument_types(call, name):
    with type_error(name):
        call(BSTIndex())


def test_internal_walks_start_at_the_given_entry():
    index = BSTIndex()
    for key in ["m", "c", "x"]:
        index.insert(key, key + "1")
    right = index.root.right
    assert index._search_recursive(right, "x") == ["x1"]
    assert index._search_recursive(right, "c") == []
    assert index._search_recursive(None, "m") == []
    flat = {"pre": 1}
    index._flatten(index.root.left, flat)
    assert flat == {"pre": 1, "c": ["c1"]}
    index._insert_recursive(right, "y", "y1")
    assert right.right.key == "y" and index.search("y") == ["y1"]


def test_bst_node_keeps_its_value_unchanged():
    value = ("not", "a", "list")
    node = BSTNode("k", value)
    assert node.value is value and node.left is None and node.right is None


def test_symbol_tree_walks_any_depth():
    # A sorted run of symbols makes a chain; build a long one directly.
    depth = 300_000
    keys = [f"k{i:07d}" for i in range(depth)]
    index = BSTIndex()
    index.root = node = BSTNode(keys[0], ["n0"])
    for i, key in enumerate(keys[1:], 1):
        node.right = BSTNode(key, [f"n{i}"])
        node = node.right
    assert index.search(keys[-1]) == [f"n{depth - 1}"]
    index.insert("z", "nz")
    assert node.right.key == "z"
    flat = index.to_dict()
    assert len(flat) == depth + 1 and list(flat)[:2] == keys[:2] and list(flat)[-1] == "z"
    del index, node, flat
    gc.collect()


# --- Releasing deep trees ---------------------------------------------------

# Each script leaves a deep tree behind in some form; the interpreter then
# releases it on its way out (or earlier, where the script says so). A small
# native stack makes any release that recurses once per level fail fast,
# while the host's own deep structures (nested lists) still release cleanly.
RELEASE_SCRIPTS = {
    "sorted inserts alive at exit": """
index = BSTIndex()
for i in range(12_000):
    index.insert(f"k{i:06d}", "n")
""",
    "linked right under the root, alive at exit": """
index = BSTIndex()
index.root = node = BSTNode("a", [])
for i in range(DEPTH):
    node.right = node = BSTNode(f"k{i}", [])
del node
""",
    "linked left, entries only, alive at exit": """
head = node = BSTNode("z", [])
for i in range(DEPTH):
    node.left = node = BSTNode(f"k{i}", [])
del node
""",
    "entries of a subclass, alive at exit": """
class Entry(BSTNode):
    pass
index = BSTIndex()
index.root = node = Entry("a", [])
for i in range(DEPTH):
    node.right = node = Entry(f"k{i}", [])
del node
""",
    "builder with sorted names, alive at exit": """
builder = ContextTreeBuilder()
builder.build([{"name": f"f{i:06d}", "keywords": []} for i in range(12_000)])
""",
    "deleted": """
index = BSTIndex()
index.root = node = BSTNode("a", [])
for i in range(DEPTH):
    node.right = node = BSTNode(f"k{i}", [])
del node, index
""",
    "collected as a cycle": """
index = BSTIndex()
index.root = node = BSTNode("a", [])
for i in range(DEPTH):
    node.right = node = BSTNode(f"k{i}", [])
node.right = index.root
del node, index
assert gc.collect() > DEPTH
""",
    "a cycle alive at exit": """
head = node = BSTNode("a", [])
for i in range(DEPTH):
    node.right = node = BSTNode(f"k{i}", [])
node.right = head
del node
""",
    "flow nodes alive at exit": """
root = node = FlowNode("start", "n", 0)
for i in range(DEPTH):
    child = FlowNode("processing", "n", i)
    node.add_child(child)
    node = child
del node, child
""",
}


def small_native_stack():
    resource.setrlimit(resource.RLIMIT_STACK, (512 * 1024, resource.getrlimit(resource.RLIMIT_STACK)[1]))


@pytest.mark.parametrize("script", RELEASE_SCRIPTS.values(), ids=RELEASE_SCRIPTS.keys())
def test_deep_trees_are_released_without_deep_recursion(script):
    prelude = ("import gc\n"
               "from tarvoline_mcp.brisol_coding.flowsketch import BSTIndex, BSTNode, ContextTreeBuilder, FlowNode\n"
               "DEPTH = 300_000\n")
    done = subprocess.run([sys.executable, "-c", prelude + script + "print('done')"],
                          capture_output=True, text=True, timeout=300, preexec_fn=small_native_stack)
    assert (done.returncode, done.stdout, done.stderr) == (0, "done\n", "")


def test_releasing_a_tree_keeps_entries_held_elsewhere():
    index = BSTIndex()
    for key in "abcdef":
        index.insert(key, key)
    kept = index.root.right.right
    del index
    gc.collect()
    assert (kept.key, kept.right.key, kept.right.right.right.key) == ("c", "d", "f")
    node = FlowNode("start", "s", 0)
    node.add_child(FlowNode("processing", "p", 1))
    node.children[0].add_child(FlowNode("end", "e", 2))
    children = node.children
    del node
    assert children[0].children[0].content == "e"


# --- ContextTreeBuilder -----------------------------------------------------


def example_chunks():
    return [
        {"summary": "S", "start_line": 1, "keywords": ["os", "import"], "name": "block", "content": "import os"},
        {"start_line": 3, "end_line": 4, "keywords": ["run", "os"], "name": "run",
         "content": "line:3 def run(): line:4     pass"},
    ]


def test_build_gives_the_tree_and_index_of_the_example():
    builder = ContextTreeBuilder()
    record = builder.build(example_chunks(), "src/app.py")
    assert list(record) == ["tree", "index"]
    tree = record["tree"]
    p, q, end = tree["children"]
    assert [(n["type"], n["content"], n["line"]) for n in (tree, p, q, end)] == [
        ("start", "File: app.py", 1),
        ("processing", "S", 1),
        ("processing", "line:3 def run(): line:4     pass", 3),
        ("end", "End of File", 4),
    ]
    assert all(n["scope"] == [] and ID_RE.fullmatch(n["id"]) for n in (tree, p, q, end))
    assert p["children"] == q["children"] == end["children"] == []
    index = record["index"]
    assert list(index) == ["os", "import", "block", "run"]
    assert index == {"os": [p["id"], q["id"]], "import": [p["id"]], "block": [p["id"]], "run": [q["id"]]}
    # node_map holds the start and processing nodes, not the end node.
    assert list(builder.node_map) == [tree["id"], p["id"], q["id"]]
    assert all(isinstance(n, FlowNode) for n in builder.node_map.values())
    # The map's lists are the builder's own entry lists.
    assert index["os"] is builder.bst.search("os")


def test_build_of_no_chunks():
    record = ContextTreeBuilder().build([])
    tree = record["tree"]
    assert tree["content"] == "File: " and record["index"] == {}
    assert [(c["type"], c["line"]) for c in tree["children"]] == [("end", 1)]


@pytest.mark.parametrize("chunk, shown", [
    ({}, ""),
    ({"summary": "", "content": "text"}, "text"),
    ({"summary": None, "content": "text"}, "text"),
    ({"summary": "Sum", "content": 5}, "Sum"),
    ({"content": "  padded  "}, "padded"),
    ({"content": "x" * 600}, "x" * 500),
])
def test_processing_node_shows_summary_else_short_content(chunk, shown):
    node = ContextTreeBuilder().build([chunk])["tree"]["children"][0]
    assert node["content"] == shown


@pytest.mark.parametrize("chunk, line", [
    ({}, 0), ({"start_line": 7.0}, 7), ({"start_line": 9.9}, 9), ({"start_line": True}, 1),
    ({"start_line": 2**70}, 2**70), ({"start_line": -(2**63) - 1}, -(2**63) - 1), ({"start_line": 1e20}, 10**20),
])
def test_processing_node_line(chunk, line):
    given = ContextTreeBuilder().build([chunk])["tree"]["children"][0]["line"]
    assert given == line and type(given) is int


@pytest.mark.parametrize("chunks, line", [
    ([{"end_line": 9}, {"start_line": 10}], 0),
    ([{"end_line": 4.5}], 4),
    ([{}], 0),
    ([{"end_line": 2**64}], 2**64),
])
def test_end_node_takes_the_last_chunk_end_line(chunks, line):
    assert ContextTreeBuilder().build(chunks)["tree"]["children"][-1]["line"] == line


@pytest.mark.parametrize("path, label", [
    ("", "File: "), ("a/b/c.py", "File: c.py"), ("dir/", "File: "), ("x.py", "File: x.py"),
    ("C:\\work\\x.py", "File: C:\\work\\x.py"),
])
def test_start_node_names_the_file(path, label):
    assert ContextTreeBuilder().build([], path)["tree"]["content"] == label


def test_symbols_list_each_node_once_in_chunk_order():
    chunks = [
        {"keywords": ["dup", "dup", "f"], "name": "f"},
        {"keywords": ["dup"], "name": ""},
        {"keywords": [], "name": None},
    ]
    record = ContextTreeBuilder().build(chunks, "m.py")
    first, second = (c["id"] for c in record["tree"]["children"][:2])
    assert record["index"] == {"dup": [first, second], "f": [first]}


def test_keywords_are_walked_as_any_iterable():
    record = ContextTreeBuilder().build([{"keywords": "ab"}, {"keywords": ("x",)}])
    assert list(record["index"]) == ["a", "b", "x"]


@pytest.mark.parametrize("chunks, message", [
    ([{"start_line": None}], "Argument 'line_number' has incorrect type (expected int, got NoneType)"),
    ([{"start_line": "3"}], "Argument 'line_number' has incorrect type (expected int, got str)"),
    ([{"start_line": float("nan")}], "cannot convert float NaN to integer"),
    ([{"end_line": float("inf")}], "cannot convert float infinity to integer"),
    ([{"keywords": [3]}], "Argument 'key' has incorrect type (expected str, got int)"),
    ([{"keywords": None}], "'NoneType' object is not iterable"),
    ([{"name": 5}], "Argument 'key' has incorrect type (expected str, got int)"),
    ([{"summary": ["s"]}], "Argument 'content' has incorrect type (expected str, got list)"),
    ([{"content": b"x"}], "Argument 'content' has incorrect type (expected str, got bytes)"),
    ([["not", "a", "dict"]], "'list' object has no attribute 'get'"),
])
def test_unreadable_chunk_gives_the_failure_record(chunks, message):
    record = ContextTreeBuilder().build(chunks, "f.py")
    assert record == {"error": message, "tree": None, "index": None}
    assert list(record) == ["error", "tree", "index"]


def test_failure_keeps_what_was_added_before_it():
    builder = ContextTreeBuilder()
    record = builder.build([{"name": "ok"}, {"keywords": ["fine", 3]}], "f.py")
    assert record["tree"] is None
    assert list(builder.bst.to_dict()) == ["ok", "fine"]
    assert len(builder.node_map) == 3  # start and both processing nodes


def test_interruption_passes_through():
    class Interrupting(dict):
        def get(self, *args):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ContextTreeBuilder().build([Interrupting()])


def test_a_second_build_shares_the_index_but_not_the_tree():
    builder = ContextTreeBuilder()
    first = builder.build([{"name": "a"}], "one.py")
    second = builder.build([{"name": "b"}], "two.py")
    a_node = first["tree"]["children"][0]["id"]
    b_node = second["tree"]["children"][0]["id"]
    assert second["index"] == {"a": [a_node], "b": [b_node]}
    assert [c["type"] for c in second["tree"]["children"]] == ["processing", "end"]
    assert len(builder.node_map) == 4


class RecordingTree(BSTIndex):
    """A caller's symbol tree whose insert notes each symbol."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def insert(self, key, node_id):
        self.seen.append((key, node_id))
        super().insert(key, node_id)


class PlainTree(BSTIndex):
    """A subclass that replaces nothing."""


def tree_with_insert_on_the_instance():
    tree = PlainTree()
    tree.seen = []

    def insert(key, node_id):
        tree.seen.append((key, node_id))
        BSTIndex.insert(tree, key, node_id)

    tree.insert = insert
    return tree


@pytest.mark.parametrize("make_tree", [RecordingTree, tree_with_insert_on_the_instance],
                         ids=["subclass insert", "insert set on the instance"])
def test_build_inserts_each_symbol_through_the_trees_insert(make_tree):
    builder = ContextTreeBuilder()
    builder.bst = tree = make_tree()
    record = builder.build(example_chunks(), "app.py")
    p, q = (c["id"] for c in record["tree"]["children"][:2])
    assert tree.seen == [("os", p), ("import", p), ("block", p), ("run", q), ("os", q), ("run", q)]
    assert record["index"] == {"os": [p, q], "import": [p], "block": [p], "run": [q]}


def test_build_reads_the_index_through_the_trees_to_dict():
    class Counted(BSTIndex):
        def to_dict(self):
            return {"symbols": len(super().to_dict())}

    builder = ContextTreeBuilder()
    builder.bst = Counted()
    assert builder.build(example_chunks(), "app.py")["index"] == {"symbols": 4}


@pytest.mark.parametrize("tree", [BSTIndex, PlainTree], ids=["ours", "subclass replacing nothing"])
def test_our_tree_and_a_plain_subclass_give_the_same_index(tree):
    builder = ContextTreeBuilder()
    builder.bst = tree()
    record = builder.build(example_chunks(), "app.py")
    p, q = (c["id"] for c in record["tree"]["children"][:2])
    assert record["index"] == {"os": [p, q], "import": [p], "block": [p], "run": [q]}
    assert record["index"]["os"] is builder.bst.search("os")


def test_builders_differ_only_in_ids():
    def without_ids(rec):
        return {**rec, "id": None, "children": [without_ids(c) for c in rec["children"]]}

    one = ContextTreeBuilder().build(example_chunks(), "app.py")
    two = ContextTreeBuilder().build(example_chunks(), "app.py")
    assert without_ids(one["tree"]) == without_ids(two["tree"])
    assert one["tree"]["id"] != two["tree"]["id"]


@pytest.mark.parametrize("args, name", [
    (((),), "chunks"),
    ((None,), "chunks"),
    (([], None), "file_path"),
])
def test_build_refuses_wrong_argument_types(args, name):
    with type_error(name):
        ContextTreeBuilder().build(*args)


def reference_truncate(content, max_length=500):
    # The rule written with the host's own str operations.
    if not content:
        return ""
    lines = content.splitlines()
    first = lines[0].strip()
    if len(lines) == 1:
        return first[:max_length]
    result = first
    if '"""' in lines[1]:
        result += " " + lines[1].strip()
    return result[:max_length] + "..." if len(result) > max_length else result


@pytest.mark.parametrize("content, max_length", [
    ("", 500),
    ("x" * 600, 500),
    ("y" * 600 + "\nsecond", 500),
    ('def f():\n    """Docstring."""\n    pass', 500),
    ("def f():\n    return 1", 500),
    ("   \n", 500),
    ("\n\nthird", 500),
    ("a\r\n\"\"\"doc\"\"\"", 500),
    ("first\x1c  \"\"\" x ", 500),
    ("first\u2028\"\"\"", 500),
    ("\u3000 first\x85second", 500),
    ("abcdef", 3.9),
    ("abcdef", -2),
    ("abcdef", 2**70),
    ("abcdef", -(2**70)),
    ("abc\ndef", 1e20),
    ("abcdef", 2**63),
    ("abc\ndef", -2),
    ("é" * 10 + "\n" + '"""' + "ü" * 5, 12),
])
def test_truncate_content_matches_the_host_rule(content, max_length):
    assert ContextTreeBuilder()._truncate_content(content, max_length) == reference_truncate(content, int(max_length))


def test_truncate_content_lengths():
    builder = ContextTreeBuilder()
    assert len(builder._truncate_content("y" * 600 + "\nz")) == 503
    assert builder._truncate_content('def f():\n    """Doc."""') == 'def f(): """Doc."""'
    with type_error("content"):
        builder._truncate_content(None)
    with type_error("max_length"):
        builder._truncate_content("x", "5")


# --- Path retrieval -----------------------------------------------------------


def built_record():
    return ContextTreeBuilder().build(example_chunks(), "src/app.py")


def summary(node):
    return {"type": node["type"], "content": node["content"], "line": node["line"]}


def test_retrieve_path_finds_chains_in_a_code_flow_record():
    record = built_record()
    tree = record["tree"]
    p, q, _ = tree["children"]
    assert fs.retrieve_path(tree, record["index"], "os") == [
        [summary(tree), summary(p)], [summary(tree), summary(q)]]
    assert fs.retrieve_path(tree, record["index"], "run") == [[summary(tree), summary(q)]]
    assert fs.retrieve_path(tree, record["index"], "missing") == []


def test_retrieve_path_reads_a_flat_map_whose_symbols_look_nested():
    # Chunks of real code often carry symbols such as "key" and "value".
    record = ContextTreeBuilder().build([{"keywords": ["key", "value", "left"], "start_line": 2}], "m.py")
    tree = record["tree"]
    assert list(record["index"]) == ["key", "value", "left"]
    for symbol in ["key", "value", "left"]:
        assert fs.retrieve_path(tree, record["index"], symbol) == [[summary(tree), summary(tree["children"][0])]]


def nested(node):
    """The nested index form of a BSTIndex entry."""
    if node is None:
        return None
    return {"key": node.key, "value": node.value, "left": nested(node.left), "right": nested(node.right)}


def test_retrieve_path_reads_the_nested_index_form():
    builder = ContextTreeBuilder()
    record = builder.build(example_chunks(), "src/app.py")
    tree = record["tree"]
    index = nested(builder.bst.root)
    assert index["key"] == "os"
    for symbol in ["os", "import", "block", "run", "absent"]:
        assert fs.retrieve_path(tree, index, symbol) == fs.retrieve_path(tree, record["index"], symbol)


@pytest.mark.parametrize("node, key, expected", [
    (None, "a", []),
    ({}, "a", []),
    ({"key": "m", "value": ["1"], "left": {"key": "c", "value": ["2"]}, "right": None}, "c", ["2"]),
    ({"key": "m", "value": ["1"], "left": None, "right": {"key": "x", "value": ["3"]}}, "x", ["3"]),
    ({"key": "m", "value": ["1"]}, "m", ["1"]),
    ({"key": "m", "value": ["1"]}, "z", []),
])
def test_search_bst_dict(node, key, expected):
    assert fs._search_bst_dict(node, key) == expected


def test_find_path_to_node():
    tree = {"id": "r", "type": "start", "content": "R", "line": 1, "children": [
        {"id": "a", "type": "processing", "content": "A", "line": 2, "children": [
            {"id": "t", "type": "processing", "content": "first", "line": 3}]},
        {"id": "t", "type": "processing", "content": "second", "line": 4},
    ]}
    chain = fs._find_path_to_node(tree, "t")
    assert [s["content"] for s in chain] == ["R", "A", "first"]
    assert list(chain[0]) == ["type", "content", "line"]
    assert fs._find_path_to_node(tree, "r") == [{"type": "start", "content": "R", "line": 1}]
    assert fs._find_path_to_node(tree, "nowhere") is None
    marker = object()
    prefix = [{"type": "above", "content": "P", "line": 0}, marker]
    chain = fs._find_path_to_node(tree, "a", prefix)
    assert chain[0] is prefix[0] and chain[1] is marker and len(chain) == 4 and len(prefix) == 2
    assert fs._find_path_to_node(tree, "nowhere", prefix) is None


@pytest.mark.parametrize("tree, index, error, match", [
    ({"id": "r", "type": "start", "content": "R"}, {"s": ["r"]}, KeyError, "line"),
    ({"type": "start", "content": "R", "line": 1}, {"s": ["r"]}, KeyError, "id"),
    ({"id": "r", "type": "start", "content": "R", "line": 1, "children": [["x"]]}, {"s": ["z"]},
     TypeError, "Argument 'current_node' has incorrect type"),
    ({"id": "r", "type": "start", "content": "R", "line": 1}, {"s": [5]},
     TypeError, "Argument 'target_id' has incorrect type"),
])
def test_retrieve_path_errors(tree, index, error, match):
    with pytest.raises(error, match=match):
        fs.retrieve_path(tree, index, "s")


@pytest.mark.parametrize("call, name", [
    (lambda: fs.retrieve_path([], {}, "q"), "tree_data"),
    (lambda: fs.retrieve_path({}, None, "q"), "index_data"),
    (lambda: fs.retrieve_path({}, {}, 1), "query"),
    (lambda: fs._find_path_to_node({}, "t", ()), "current_path"),
    (lambda: fs._search_bst_dict([], "k"), "node"),
    (lambda: fs.detect_language(None), "file_path"),
])
def test_module_functions_refuse_wrong_argument_types(call, name):
    with type_error(name):
        call()


@pytest.mark.parametrize("path, language", [
    ("src/App.PY", "python"),
    ("a.tar.ts", "typescript"),
    ("web/index.html", "html"),
    ("lib/x.js", "javascript"),
    ("index.htm", "other"),
    ("Makefile", "other"),
    (".py", "other"),
    ("..py", "other"),
    ("dir.py/file", "other"),
    ("", "other"),
])
def test_detect_language(path, language):
    assert fs.detect_language(path) == language


# --- With the source chunking engine ------------------------------------------

SOURCE = '''\
import os


class Store:
    """Keeps things."""

    def load(self, name):
        return os.path.join("root", name)

    def save(self, name, data):
        self.load(name)


def main():
    Store().save("a", b"")
'''


def numbered(first, last):
    lines = SOURCE.splitlines()[first - 1:last]
    return " ".join(f"line:{first + i} {line}" for i, line in enumerate(lines))


def shaped_records():
    """Code chunk records as the store holds them after ingestion."""
    spans = [("import", "block", 1, 1, ["os", "import"]),
             ("class", "Store", 4, 11, ["store", "keeps", "things"]),
             ("method", "Store.load", 7, 8, ["load", "os", "path", "join"]),
             ("method", "Store.save", 10, 11, ["save", "load", "data"]),
             ("function", "main", 14, 15, ["main", "store", "save"])]
    records = []
    for kind, name, first, last, keywords in spans:
        content = numbered(first, last)
        records.append({
            "hash_id": f"{len(records):064x}", "content": content, "type": kind, "name": name,
            "start_line": first, "end_line": last, "language": "python", "token_count": len(content) // 4,
            "calls": [], "external_imports": ["os"], "summary": "" if kind == "method" else f"Code unit: {name}",
            "keywords": keywords, "embedding_id": f"{len(records):064x}",
        })
    return records


def check_path_for_symbol(records, symbol):
    builder = ContextTreeBuilder()
    record = builder.build(records, "pkg/store.py")
    assert "error" not in record
    tree = record["tree"]
    assert tree["content"] == "File: store.py"
    assert len(tree["children"]) == len(records) + 1
    assert tree["children"][-1]["line"] == records[-1]["end_line"]

    chunk = next(r for r in records if r["name"] == symbol)
    chains = fs.retrieve_path(tree, record["index"], symbol)
    assert len(chains) == 1
    start, node = chains[0]
    assert start == {"type": "start", "content": "File: store.py", "line": 1}
    assert node["type"] == "processing" and node["line"] == chunk["start_line"]
    assert node["content"] == (chunk.get("summary") or builder._truncate_content(chunk["content"]))
    return record


def test_records_shaped_as_stored_chunks_give_a_path_for_a_symbol():
    records = shaped_records()
    record = check_path_for_symbol(records, "Store.save")
    assert record["tree"]["children"][3]["content"] == numbered(10, 11)
    # A keyword shared by several chunks gives one chain per chunk, in order.
    chains = fs.retrieve_path(record["tree"], record["index"], "load")
    assert [chain[1]["line"] for chain in chains] == [7, 10]


def test_records_of_real_chunks_give_a_path_for_a_symbol():
    slicewright = pytest.importorskip("tarvoline_mcp.brisol_coding.slicewright")
    chunks = slicewright.Slicewright.get_chunker("python").chunk_file(SOURCE, "pkg/store.py")
    records = [c.to_dict() for c in chunks]
    save = next(r for r in records if r["name"].endswith("save"))
    check_path_for_symbol(records, save["name"])
