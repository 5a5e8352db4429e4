"""Language detection and the chunkers of tarvoline_mcp.brisol_coding.slicewright.

Expected texts of the host's own machinery (unparsed expressions, digests,
error messages) are computed here with the host.
"""

import ast
import hashlib
import pathlib
import re
import sysconfig
import textwrap

import pytest

from tarvoline_mcp.brisol_coding import slicewright as sw
from tarvoline_mcp.brisol_coding.models import CodeChunk

CORE_KEYS = ["hash_id", "content", "type", "name", "start_line", "end_line", "language", "token_count"]
DEFINITION_KEYS = CORE_KEYS + ["signature", "parameters", "return_type", "calls", "external_imports"]
BLOCK_KEYS = CORE_KEYS + ["calls", "external_imports"]


def source_lines(text):
    """The lines as the Python parser counts them (\\n, \\r\\n and \\r end a line)."""
    lines = re.split(r"\r\n|\r|\n", text)
    return lines[:-1] if lines[-1] == "" else lines


def numbered(lines, start):
    return " ".join(f"line:{start + i} {line}" for i, line in enumerate(lines))


def digest(text):
    return hashlib.sha256(" ".join(text.split()).encode()).hexdigest()


def chunk(source, path="m.py"):
    return sw.PythonChunker().chunk_file(textwrap.dedent(source), path)


def shape(chunks):
    return [(c.type, c.name, c.start_line, c.end_line) for c in chunks]


# ---- detect_language ---------------------------------------------------------

EXTENSIONS = {
    ".py": "python", ".js": "javascript", ".ts": "typescript", ".java": "java", ".cpp": "cpp",
    ".c": "c", ".cs": "csharp", ".go": "go", ".rs": "rust", ".rb": "ruby", ".php": "php",
    ".swift": "swift", ".kt": "kotlin", ".html": "html", ".css": "css", ".sql": "sql",
    ".sh": "shell", ".yaml": "yaml", ".yml": "yaml", ".json": "json", ".toml": "toml",
    ".md": "markdown", ".xml": "xml",
}


@pytest.mark.parametrize("extension,language", EXTENSIONS.items())
def test_detect_language_table(extension, language):
    assert sw.detect_language("dir/file" + extension) == language
    assert sw.detect_language("FILE" + extension.upper()) == language


@pytest.mark.parametrize("path,language", [
    ("Main.JAVA", "java"), ("notes.Md", "markdown"), ("app.yml", "yaml"), ("app.yaml", "yaml"),
    ("README", "other"), ("Makefile", "other"), (".gitignore", "other"), ("script.pyw", "other"),
    ("page.htm", "other"), ("types.h", "other"), ("archive.tar.gz", "other"), ("pkg.py/module", "other"),
    ("..hidden.py", "python"), ("...", "other"), ("dir.py/", "other"), ("", "other"), ("a.b/c.sh", "shell"),
])
def test_detect_language_takes_the_last_extension_of_the_last_component(path, language):
    assert sw.detect_language(path) == language


# ---- get_chunker and the base class -------------------------------------------

@pytest.mark.parametrize("language,chunker", [
    ("python", sw.PythonChunker), ("Python", sw.TextChunker), ("markdown", sw.TextChunker),
    ("other", sw.TextChunker), ("", sw.TextChunker),
])
def test_get_chunker(language, chunker):
    for owner in (sw.Slicewright, sw.TextChunker(), sw.PythonChunker):
        got = owner.get_chunker(language)
        assert type(got) is chunker and isinstance(got, sw.Slicewright)
    assert sw.Slicewright.get_chunker(language) is not sw.Slicewright.get_chunker(language)


def test_base_chunk_file_checks_its_arguments_then_is_not_implemented():
    with pytest.raises(NotImplementedError) as info:
        sw.Slicewright().chunk_file("x = 1", "a.py")
    assert info.value.args == ()


@pytest.mark.parametrize("call,name", [
    (lambda: sw.detect_language(b"a.py"), "file_path"),
    (lambda: sw.Slicewright.get_chunker(None), "language"),
    (lambda: sw.Slicewright().chunk_file(1), "content"),
    (lambda: sw.TextChunker().chunk_file(None), "content"),
    (lambda: sw.TextChunker().chunk_file("x", None), "file_path"),
    (lambda: sw.PythonChunker().chunk_file(b"x = 1"), "content"),
    (lambda: sw.PythonChunker().chunk_file("x = 1", 3), "file_path"),
    (lambda: sw.Slicewright()._create_chunk(1, "file", "n", 1, 1, "text"), "content"),
    (lambda: sw.Slicewright()._create_chunk("x", "file", "n", "1", 1, "text"), "start_line"),
    (lambda: sw.Slicewright()._create_chunk("x", "file", "n", 1, None, "text"), "end_line"),
    (lambda: sw.Slicewright()._create_chunk("x", "file", "n", 1, 1, ["text"]), "language"),
])
def test_arguments_of_the_wrong_type_name_themselves(call, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        call()


# ---- chunk construction ----------------------------------------------------------

def create(content, start_line=1, **kwargs):
    return sw.Slicewright()._create_chunk(
        content=content, chunk_type="block", name="n", start_line=start_line, end_line=start_line,
        language="python", **kwargs)


@pytest.mark.parametrize("content,start_line,expected", [
    ("", 1, ""),
    ("def f(x):\n    return x", 10, "line:10 def f(x): line:11     return x"),
    ("a\r\nb\r\n", 1, "line:1 a line:2 b"),
    ("a\n", 1, "line:1 a"),
    ("\n", 1, "line:1 "),
    ("a\n\nb", 1, "line:1 a line:2  line:3 b"),
    ("a\fb\vc\u2028d\x85e\x1cf", 1, "line:1 a line:2 b line:3 c line:4 d line:5 e line:6 f"),
    ("x", 3.9, "line:3 x"),
    ("x", True, "line:1 x"),
    ("a\nb\nc", -1, "line:-1 a line:0 b line:1 c"),
    ("a\nb", 2**63 - 1, "line:9223372036854775807 a line:9223372036854775808 b"),
    ("a\nb", -(2**63) - 1, "line:-9223372036854775809 a line:-9223372036854775808 b"),
    ("a\nb", 10**30 - 1, f"line:{10**30 - 1} a line:{10**30} b"),
    ("a\nb", -(10**30), f"line:{-(10**30)} a line:{-(10**30) + 1} b"),
    ("x", 1e20, f"line:{10**20} x"),
])
def test_create_chunk_numbers_every_line(content, start_line, expected):
    made = create(content, start_line)
    assert made.content == expected
    assert made.start_line == int(start_line) and type(made.start_line) is int
    assert made.end_line == int(start_line) and type(made.end_line) is int
    assert made.hash_id == digest(content)
    assert made.token_count == int(len(expected) * sw.TOKENS_PER_CHAR_RATIO)


def test_create_chunk_hash_depends_on_the_words_only():
    same = ["a b", "  a\tb  ", "a\n\n b\r\n", "a\u3000b\x1c", "a\x1f\x85 b"]
    hashes = {create(text).hash_id for text in same}
    assert hashes == {digest("a b")}
    assert create("ab").hash_id != digest("a b")
    assert create("").hash_id == hashlib.sha256(b"").hexdigest()
    assert create("x", 1).content != create("x", 5).content


def test_create_chunk_fields_come_in_order_then_the_further_fields():
    made = create("x = 1", calls=[], signature="s", external_imports=["os"])
    assert isinstance(made, CodeChunk)
    assert list(made.to_dict()) == CORE_KEYS + ["calls", "signature", "external_imports"]
    assert (made.type, made.name, made.language) == ("block", "n", "python")


@pytest.mark.parametrize("key", ["hash_id", "type", "token_count"])
def test_create_chunk_rejects_further_fields_that_collide(key):
    with pytest.raises(TypeError, match=f"multiple values for keyword argument '{key}'"):
        create("x", **{key: 1})


@pytest.mark.parametrize("make", [
    lambda text: create(text),
    lambda text: sw.TextChunker().chunk_file(text, "a.txt"),
])
def test_lone_surrogates_fail_with_the_hosts_encoding_error(make):
    text = "a  b\udc80\udc81\n c\ud800"
    with pytest.raises(UnicodeEncodeError) as expected:
        " ".join(text.split()).encode("utf-8")
    with pytest.raises(UnicodeEncodeError) as info:
        make(text)
    assert str(info.value) == str(expected.value)
    assert (info.value.start, info.value.end) == (expected.value.start, expected.value.end)


# ---- text chunker --------------------------------------------------------------

@pytest.mark.parametrize("content,path,name,end_line", [
    ("one\ntwo", "src/app/notes.txt", "notes.txt", 2),
    ("", "", "unknown", 0),
    ("x", "dir/", "", 1),
    ("x", "a\\b\\c.txt", "a\\b\\c.txt", 1),
    ("a\r\nb\n", "n.md", "n.md", 2),
    ("a\fb\u2028c", "x.json", "x.json", 3),
    ("# Title\n\n" + "body\n" * 500, "README.md", "README.md", 502),
])
def test_text_chunker_makes_one_file_chunk(content, path, name, end_line):
    (made,) = sw.TextChunker().chunk_file(content, path)
    assert list(made.to_dict()) == CORE_KEYS
    assert (made.type, made.name, made.start_line, made.end_line, made.language) == (
        "file", name, 1, end_line, "text")
    assert made.content == numbered(content.splitlines(), 1)
    assert made.hash_id == digest(content)


def test_text_chunker_path_defaults_to_empty():
    assert sw.TextChunker().chunk_file("x")[0].name == "unknown"


# ---- python chunker: structure --------------------------------------------------

STRUCTURES = {
    "imports then a function": (
        '''\
        import os
        import sys
        import re
        def f():
            """doc"""
            return 1
        ''',
        [("import", "block", 1, 3), ("function", "f", 4, 6), ("block", "f.block", 5, 6)]),
    "one-statement bodies": (
        '''\
        def a():
            return 1
        def b():
            g()
        def c():
            """doc"""
        def d():
            pass
        ''',
        [("function", "a", 1, 2), ("block", "a.block", 2, 2), ("function", "b", 3, 4),
         ("function", "c", 5, 6), ("function", "d", 7, 8)]),
    "class with a docstring and methods": (
        '''\
        class C:
            """doc"""
            def a(self):
                return 1
            def b(self):
                pass
        ''',
        [("class", "C", 1, 6), ("block", "C.block", 2, 2), ("method", "C.a", 3, 4),
         ("block", "C.a.block", 4, 4), ("method", "C.b", 5, 6)]),
    "class with one method": (
        '''\
        class C:
            def m(self):
                pass
        ''',
        [("class", "C", 1, 3), ("method", "C.m", 2, 3)]),
    "nested definitions": (
        '''\
        def outer():
            def inner():
                pass
            class Inner:
                x = 1
            return inner
        ''',
        [("function", "outer", 1, 6), ("method", "outer.inner", 2, 3), ("class", "outer.Inner", 4, 5),
         ("assignment", "outer.Inner.block", 5, 5), ("block", "outer.block", 6, 6)]),
    "statements after the last definition": (
        '''\
        x = 1
        def f():
            y = 2
            return y
        z = f()
        ''',
        [("assignment", "block", 1, 1), ("function", "f", 2, 4), ("assignment", "f.block", 3, 4),
         ("assignment", "block", 5, 5)]),
    "decorators belong to their definition": (
        '''\
        import functools

        @functools.cache
        @other(1)
        def f():
            return 1

        class C:
            @property
            def p(self):
                return 2
        ''',
        [("import", "block", 1, 1), ("function", "f", 3, 6), ("block", "f.block", 6, 6),
         ("class", "C", 8, 11), ("method", "C.p", 9, 11), ("block", "C.p.block", 11, 11)]),
    "decorators parenthesised or continued": (
        '''\
        @(
            deco  # comment
        )
        def f(): pass
        @ \\
          deco
        class K: pass
        ''',
        [("function", "f", 1, 4), ("class", "K", 5, 7)]),
    "compound statements are one block": (
        '''\
        if True:
            def g():
                pass
        for i in range(3):
            print(i)
        ''',
        [("block", "block", 1, 5)]),
    "comments and blank lines around blocks": (
        '''\
        # header

        x = 1
        # between

        y = 2

        def f():
            pass
        # trailing
        ''',
        [("assignment", "block", 3, 6), ("function", "f", 8, 9)]),
    "async definitions": (
        '''\
        async def main():
            await run()
        class A:
            async def m(self):
                return 1
        ''',
        [("function", "main", 1, 2), ("class", "A", 3, 5),
         ("method", "A.m", 4, 5), ("block", "A.m.block", 5, 5)]),
}


@pytest.mark.parametrize("source,expected", STRUCTURES.values(), ids=STRUCTURES.keys())
def test_python_chunker_structure(source, expected):
    chunks = chunk(source)
    assert shape(chunks) == expected
    for made in chunks:
        keys = DEFINITION_KEYS if made.type in ("class", "function", "method") else BLOCK_KEYS
        assert list(made.to_dict()) == keys and made.language == "python"


@pytest.mark.parametrize("source,kind", [
    ("import os\nx = 1\n", "mixed"),
    ("x: int = 1\n", "block"),
    ("x += 1\n", "block"),
    ("import os\nfor i in x:\n    pass\n", "import"),
    ("x = 1\nprint(x)\n", "assignment"),
    ("a = b = 1\nfrom x import y\nz = 2\n", "mixed"),
])
def test_block_kind(source, kind):
    assert [c.type for c in chunk(source)] == [kind]


@pytest.mark.parametrize("source,expected", [
    ("".join(f"v{i} = {i}\n" for i in range(150)),
     [("assignment", "block", 1, 100), ("assignment", "block", 101, 150)]),
    ("".join(f"v{i} = {i}\n" for i in range(10)) + "x = [\n" + "    1,\n" * 118 + "]\n",
     [("assignment", "block", 1, 130)]),
    ("x = 1\n\n\n" + "# c\n" * 100 + "y = 2\nz = 3\n",
     [("assignment", "block", 1, 104), ("assignment", "block", 105, 105)]),
])
def test_blocks_close_at_a_hundred_lines(source, expected):
    assert shape(chunk(source)) == expected


@pytest.mark.parametrize("source", [
    "",
    "# only a comment\n\n",
    "def broken(:\n    pass\nx = 1\n",
    "def f():\nreturn 1\n",
    "(" * 250 + ")" * 250,
    "\ufeff\ufeffx = 1\n",
    "x = 1\x00\n",
])
def test_python_chunker_falls_back_to_one_file_chunk(source):
    (made,) = sw.PythonChunker().chunk_file(source, "pkg/mod.py")
    expected = sw.TextChunker().chunk_file(source, "pkg/mod.py")[0]
    assert made == expected and (made.type, made.language, made.name) == ("file", "text", "mod.py")


# ---- python chunker: lines ---------------------------------------------------------

LINE_ENDS = {
    "crlf": ("x = 1\r\ny = 2\r\n\r\ndef f():\r\n    return 1\r\n",
             [("assignment", "block", 1, 2), ("function", "f", 4, 5), ("block", "f.block", 5, 5)]),
    "cr": ("x = 1\ry = 2\rdef f():\r    return 1\r",
           [("assignment", "block", 1, 2), ("function", "f", 3, 4), ("block", "f.block", 4, 4)]),
    "form feeds": ("\x0c\ndef f():\n    return 1\n\x0c\nclass C:\n\x0c\n    a = 1\n",
                   [("function", "f", 2, 3), ("block", "f.block", 3, 3), ("class", "C", 5, 7),
                    ("assignment", "C.block", 7, 7)]),
    "separators in strings and comments": (
        "s = 'a\u2028b'  # \x85 \x1c \x0b\nt = 'c\x1dd'\ndef f():\n    return s\n",
        [("assignment", "block", 1, 2), ("function", "f", 3, 4), ("block", "f.block", 4, 4)]),
}


@pytest.mark.parametrize("source,expected", LINE_ENDS.values(), ids=LINE_ENDS.keys())
def test_chunk_text_and_numbers_follow_the_parsers_lines(source, expected):
    chunks = sw.PythonChunker().chunk_file(source, "m.py")
    assert shape(chunks) == expected
    lines = source_lines(source)
    for made in chunks:
        segment = lines[made.start_line - 1:made.end_line]
        assert made.content == numbered(segment, made.start_line)
        assert made.hash_id == digest("\n".join(segment))


BYTE_ORDER_MARKED = {
    "definitions": "import os\nfrom pkg import tool\n\nclass A:\n    def f(self, x: int) -> str:\n"
                   "        return os.path.join(x)\n\nvalue = tool(1)\n",
    "decorator on the first line": "@cache\ndef f():\n    return g(1)\n",
    "crlf": "x = 1\r\ndef f():\r\n    return 1\r\n",
}


@pytest.mark.parametrize("source", BYTE_ORDER_MARKED.values(), ids=BYTE_ORDER_MARKED.keys())
def test_a_byte_order_mark_is_no_part_of_the_syntax_and_stays_in_the_text(source):
    plain = sw.PythonChunker().chunk_file(source, "m.py")
    marked = sw.PythonChunker().chunk_file("\ufeff" + source, "m.py")
    text = {"content", "hash_id", "token_count"}
    assert [{k: v for k, v in made.to_dict().items() if k not in text} for made in marked] == \
           [{k: v for k, v in made.to_dict().items() if k not in text} for made in plain]
    lines = source_lines("\ufeff" + source)
    for made in marked:
        segment = lines[made.start_line - 1:made.end_line]
        assert made.content == numbered(segment, made.start_line)
        assert made.hash_id == digest("\n".join(segment))
    assert marked[0].content.startswith("line:1 \ufeff")


# ---- python chunker: metadata --------------------------------------------------------

@pytest.mark.parametrize("source,signature", [
    ("def f(a, b=1, *args, c, d=2, **kw): pass", "def f(a, b=1, *args, c, d=2, **kw)"),
    ("@deco\n@other(x=1)\ndef f(x) -> int:\n    return x", "def f(x) -> int"),
    ("def f(\n    a,\n    b  =  [1,2],\n)  ->  'Thing':\n    pass", "def f(a, b=[1, 2]) -> 'Thing'"),
    ("async def g(self, /, x: list[int] | None = None): pass", "async def g(self, /, x: list[int] | None=None)"),
    ("def f[T: int](x: T) -> T: pass", "def f[T: int](x: T) -> T"),
    ("def f(*, k): pass", "def f(*, k)"),
    ("def f(a, /): pass", "def f(a, /)"),
    ("def f(*a: int, **k: str): pass", "def f(*a: int, **k: str)"),
    ("class C(Base, metaclass=M):\n    x = 1", ""),
])
def test_signature_is_the_def_line(source, signature):
    assert chunk(source)[0].signature == signature


def test_signature_of_a_long_header_matches_the_host():
    source = ("def f(a=-1, b=not x, c=(1, 2), d={'k': v, **m}, e={1, 2}, g=x[1:2, ::3], h=2 ** -1,"
              " i=(a + b) * c, j=a < b < c, k=a and b or c, l=lambda q: q, m=f'{a!r}', n=1e400) -> 'str':"
              "\n    pass\n")
    expected = ast.unparse(ast.parse(source).body[0]).split("\n")[0].rstrip(":")
    assert chunk(source)[0].signature == expected


@pytest.mark.parametrize("source,parameters,return_type", [
    ("def m(self, /, a, *rest, k, **opts): pass", [{"name": "a"}], ""),
    ("def m(self, a, *rest): pass", [{"name": "self"}, {"name": "a"}], ""),
    ("def f(a: int, b: 'Fwd', c=1) -> dict[str, int]: pass",
     [{"name": "a", "type": "int"}, {"name": "b", "type": "'Fwd'"}, {"name": "c"}], "dict[str, int]"),
    ("class C:\n    pass", [], ""),
])
def test_parameters_and_return_type(source, parameters, return_type):
    (made, *_) = chunk(source)
    assert made.parameters == parameters and made.return_type == return_type


def calls(made):
    return [(c["target"], c["line"], c["parameters_passed"]) for c in made.calls]


def test_calls_follow_a_breadth_first_walk():
    source = '''\
        @register(1)
        def f(a, b=g(2)):
            return h(a).x(f(3))
        '''
    function, body = chunk(source)
    assert calls(function) == [("register", 1, "1"), ("g", 2, "2"), ("h(a).x", 3, "f(3)"),
                               ("f", 3, "3"), ("h", 3, "a")]
    assert calls(body) == [("h(a).x", 3, "f(3)"), ("f", 3, "3"), ("h", 3, "a")]


@pytest.mark.parametrize("source,expected", [
    ("x = f(\n    1,\n    2)\n", [("f", 1, "1, 2")]),
    ("f(**opts)\n", [("f", 1, "")]),
    ("f(1); f(1)\n", [("f", 1, "1"), ("f", 1, "1")]),
    ("f(*args, key=value, **rest)\n", [("f", 1, "*args, key=value")]),
    ("a()\nb(c())\n", [("a", 1, ""), ("b", 2, "c()"), ("c", 2, "")]),
    ("(lambda: 0)()\n", [("lambda: 0", 1, "")]),
    ("obj.method(x)[0](y)\n", [("obj.method(x)[0]", 1, "y"), ("obj.method", 1, "x")]),
])
def test_block_calls(source, expected):
    (made,) = chunk(source)
    assert calls(made) == expected


def test_a_class_lists_the_calls_of_its_methods():
    source = '''\
        class C(base()):
            def a(self):
                return one()
            def b(self):
                two(three())
        '''
    made = chunk(source)[0]
    assert [c["target"] for c in made.calls] == ["base", "one", "two", "three"]


EXPRESSIONS = [
    "a", "a.b.c", "1 .real", "'s'", "u'x'", "b'y'", "'it\\'s \\n'", "...", "1.5", "1e400", "2j", "0x10",
    "True", "None", "-1", "not a", "~a", "+a", "a + b * c", "(a + b) * c", "a ** -b", "(-a) ** b",
    "a ** b ** c", "(a ** b) ** c", "a - (b - c)", "a - b - c", "a | b & c ^ d", "a << b >> c",
    "a < b <= c", "a is not b", "a not in b", "(a < b) + c", "a and b or c", "a and (b or c)",
    "not (a and b)", "a or b or c", "(a, b)", "()", "(a,)", "[a, *b]", "{a: b, **c}", "{}", "{a, b}",
    "x[1]", "x[1:2]", "x[::2]", "x[a, b:c]", "x[a,]", "x[()]", "x[*a]", "f(*a, **k)", "f(a)(b)",
    "f()[0].g", "(lambda: 1)()", "a if b else c", "[x for x in y]", "f'{a!r:>{w}}'", "(a := 1)",
    "a[b](c)", "'a' 'b'", "{**a, 'k': (1, 2)}", "-(-a)", "not not a", "(-1) .real", "(1).real",
    "(a.b)(c)", "x[a:b, c]", "[*a, *b]", "(*a, b)", "f(x for x in y)", "a @ b // c % d",
]


def host_unparse(expression):
    return ast.unparse(ast.parse(expression, mode="eval").body)


@pytest.mark.parametrize("expression", EXPRESSIONS)
def test_expressions_render_as_the_host_unparses_them(expression):
    text = host_unparse(expression)
    source = (f"def h(p: {expression} = {expression}) -> {expression}:\n"
              f"    return call({expression}, ({expression}) + 1, k=-({expression})).m(x[{expression}])\n")
    function = chunk(source)[0]
    tree = ast.parse(source).body[0]
    assert function.signature == ast.unparse(tree).split("\n")[0].rstrip(":")
    assert function.parameters == [{"name": "p", "type": text}]
    assert function.return_type == text
    outer, inner = [c for c in function.calls if c["line"] == 2][:2]
    outer_node = tree.body[0].value
    assert outer["target"] == ast.unparse(outer_node.func)
    assert inner["parameters_passed"] == ", ".join(
        [ast.unparse(a) for a in outer_node.func.value.args]
        + [f"{k.arg}={ast.unparse(k.value)}" for k in outer_node.func.value.keywords])


@pytest.mark.parametrize("source,imports", [
    ("import os.path\nfrom os import sep\nfrom . import sibling\nimport Numpy\n", ["Numpy", "os"]),
    ("x = 1\n", []),
    ("from __future__ import annotations\ndef f():\n    import json as j\n    from .x import y\n"
     "    from ..z import w\n    try:\n        import zlib.a.b\n    except ImportError:\n        pass\n",
     ["__future__", "json", "zlib"]),
])
def test_external_imports_of_the_whole_file(source, imports):
    chunks = chunk(source)
    assert all(c.external_imports == imports for c in chunks)
    assert len({id(c.external_imports) for c in chunks}) == len(chunks)


@pytest.mark.parametrize("source", ["x = '\udc80'\n", "def f():\n    return '\ud800'\n"])
def test_python_chunker_fails_on_text_that_cannot_be_encoded(source):
    with pytest.raises(UnicodeEncodeError):
        sw.PythonChunker().chunk_file(source, "m.py")


# ---- subclasses -------------------------------------------------------------------

class Upper(sw.Slicewright):
    def __init__(self):  # no super().__init__(): the base holds no state
        self.seen = []

    def chunk_file(self, content, file_path=""):
        self.seen.append(file_path)
        return [self._create_chunk(content=content.upper(), chunk_type="file", name=file_path,
                                   start_line=1, end_line=1, language="text", note="upper")]


class Tagged(sw.PythonChunker):
    def chunk_file(self, content, file_path=""):
        chunks = super().chunk_file(content, file_path)
        for made in chunks:
            made.summary = f"{file_path}:{made.name}"
        return chunks


def test_python_subclasses_override_chunk_file():
    upper = Upper()
    (made,) = upper.chunk_file("ab\ncd", "x.txt")
    assert (made.content, made.note, upper.seen) == ("line:1 AB line:2 CD", "upper", ["x.txt"])
    assert isinstance(upper, sw.Slicewright) and type(upper.get_chunker("python")) is sw.PythonChunker
    tagged = Tagged().chunk_file("def f():\n    return 1\n", "m.py")
    assert [c.summary for c in tagged] == ["m.py:f", "m.py:f.block"]


def test_a_subclass_that_does_not_override_is_not_implemented():
    class Plain(sw.Slicewright):
        pass

    with pytest.raises(NotImplementedError):
        Plain().chunk_file("x")


# ---- real code: the interpreter's standard library ------------------------------------

def reference_calls(node):
    """Calls of a node, from the host's own walk and unparser."""
    found = []
    for child in ast.walk(node):
        if isinstance(child, ast.Call):
            parts = [ast.unparse(a) for a in child.args]
            parts += [f"{k.arg}={ast.unparse(k.value)}" for k in child.keywords if k.arg]
            found.append({"target": ast.unparse(child.func), "line": child.lineno,
                          "parameters_passed": ", ".join(parts)})
    return found


def definitions(tree):
    """Every definition the chunker visits, by (qualified name, last line)."""
    found = {}

    def visit(body, prefix):
        for node in body:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                name = f"{prefix}.{node.name}" if prefix else node.name
                found[name, node.end_lineno] = node
                visit(node.body, name)

    visit(tree.body, "")
    return found


def check_definitions(chunks, tree):
    nodes = definitions(tree)
    for made in chunks:
        if made.type not in ("class", "function", "method"):
            continue
        node = nodes[made.name, made.end_line]
        first = node.decorator_list[0].lineno if node.decorator_list else node.lineno
        assert made.start_line <= first  # decorators open their definition's chunk
        assert made.calls == reference_calls(node)
        if isinstance(node, ast.ClassDef):
            assert (made.signature, made.parameters, made.return_type) == ("", [], "")
            continue
        header = ast.unparse(node).split("\n")[len(node.decorator_list)]
        assert made.signature == header.rstrip(":")
        assert made.return_type == (ast.unparse(node.returns) if node.returns else "")
        assert [p["name"] for p in made.parameters] == [a.arg for a in node.args.args]


def test_every_file_of_the_standard_library():
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    files = sorted(p for p in stdlib.rglob("*.py") if "site-packages" not in p.relative_to(stdlib).parts)
    assert len(files) > 1000
    chunker = sw.PythonChunker()
    parsed = 0
    for index, path in enumerate(files):
        text = path.read_bytes().decode("utf-8", "replace")
        chunks = chunker.chunk_file(text, str(path))
        assert chunks, path
        if chunks[0].language == "python":
            parsed += 1
            lines = source_lines(text)
        else:
            assert len(chunks) == 1 and chunks[0].type == "file", path
            lines = text.splitlines()
        for made in chunks:
            segment = lines[made.start_line - 1:made.end_line]
            assert 1 <= made.start_line <= made.end_line <= len(lines) or (made.type, lines) == ("file", []), path
            assert made.content == numbered(segment, made.start_line), (path, made.name)
            assert made.hash_id == digest("\n".join(segment)), (path, made.name)
            if made.type in ("function", "method"):
                assert lines[made.start_line - 1].lstrip().startswith(("@", "def", "async")), (path, made.name)
        if index % 10 == 0 and chunks[0].language == "python":
            check_definitions(chunks, ast.parse(text))  # a sample against the host's own walk
    assert parsed > 0.95 * len(files)
