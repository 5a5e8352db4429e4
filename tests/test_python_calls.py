"""Every call from our binding code into Python goes through one gateway
(cpp/bind/edge/py_call.hpp): it holds the object for the call, survives the
interpreter ending the thread inside it, maps the caller's errors and checks
the result's kind. This scans the binding sources for any other way of
calling a Python method or callable."""

import pathlib
import re

import pytest

BIND = pathlib.Path(__file__).resolve().parent.parent / "cpp" / "bind"
GATEWAY = {"edge/py_call.hpp", "edge/py_call.cpp"}

# Types whose values may be callable Python objects: a variable of one of
# them followed by "(" is a call into Python.
PY_TYPES = r"nb::(?:object|handle|callable)"
DECLARED = re.compile(PY_TYPES + r"\s*&?\s*([A-Za-z_]\w*)\s*(?=[=;,){])")
DECLARED_LIST = re.compile(PY_TYPES + r"\s+(\w+(?:\s*,\s*\w+)+)\s*;")
# A member set in a constructor's initializer list: `store_(store)`.
MEMBER_INIT = re.compile(r"\w+_\((?:[A-Za-z_]\w*\)|std::move\(|nb::borrow\(|nb::steal\(|(?:tv::bind::)?call_\w+\()")
CALL_FORMS = {
    "a method through nanobind's accessor": re.compile(r"\.attr\([^;]*?\)\s*\("),
    "a call of a call's or a lookup's result": re.compile(r"(?<![*\w.])\w+\([^()]*\)\s*\(|[\w)\]]\[[^\]]*\]\s*\("),
    "the C API's call functions": re.compile(r"\bPyObject_(?:Call\w*|Vectorcall\w*)\s*\("),
    "nanobind's own call helpers": re.compile(r"\bobj_vectorcall\w*\b"),
}


def code_lines(path):
    """The file's lines with comments and string literals blanked."""
    text = path.read_text()
    text = re.sub(r'"(?:\\.|[^"\\])*"', '""', text)
    text = re.sub(r"//[^\n]*", "", text)
    return text.split("\n")


def sources():
    return sorted(p for p in BIND.rglob("*") if p.suffix in {".cpp", ".hpp"})


def called_names(lines):
    """A pattern for calls of the file's variables that hold Python objects.
    A name the file also declares as a function or builds with constructor
    syntax (`Type name(...)`) is left out: its calls are no Python calls."""
    names = {m.group(1) for line in lines for m in DECLARED.finditer(line)}
    names |= {n.strip() for line in lines for m in DECLARED_LIST.finditer(line) for n in m.group(1).split(",")}
    names -= {m.group(1) for line in lines for m in re.finditer(r"[\w>&*]\s+[&*]?(\w+)\s*\(", line)}
    if not names:
        return None
    alternatives = "|".join(map(re.escape, sorted(names)))
    return re.compile(r"(?<![\w.>:])(" + alternatives + r")\s*\((?!std::move\(|nb::borrow\()")


def violations(path):
    lines = code_lines(path)
    called = called_names(lines)
    found = []
    for number, line in enumerate(lines, 1):
        for form, pattern in CALL_FORMS.items():
            if pattern.search(line) and not _harmless(line):
                found.append(f"{number}: {form}: {line.strip()}")
        if called and any(not MEMBER_INIT.match(line, m.start()) for m in called.finditer(line)):
            found.append(f"{number}: a Python object called directly: {line.strip()}")
    return found


def _harmless(line):
    # function pointer types, member function pointers, operator()
    return bool(re.search(r"\(\s*\*\s*\w*\s*\)\s*\(|\.\*\w+\)\s*\(|operator\(\)", line))


@pytest.mark.parametrize("path", [p for p in sources() if str(p.relative_to(BIND)) not in GATEWAY],
                         ids=lambda p: str(p.relative_to(BIND)))
def test_binding_calls_python_only_through_the_gateway(path):
    assert violations(path) == []


@pytest.mark.parametrize("line, form", [
    ('store_.attr("get")(key);', "a method through nanobind's accessor"),
    ('self.attr(name)(agent);', "a method through nanobind's accessor"),
    ('module_class("Sourceatlas")(store);', "a call of a call's or a lookup's result"),
    ('globals["Recallsteward"](root);', "a call of a call's or a lookup's result"),
    ('nb::borrow(names)["Store"](root);', "a call of a call's or a lookup's result"),
    ('PyObject_CallOneArg(f, x);', "the C API's call functions"),
])
def test_the_scan_sees_each_way_around_the_gateway(tmp_path, line, form):
    source = tmp_path / "probe.cpp"
    source.write_text("void probe() {\n    " + line + "\n}\n")
    assert [v.split(": ")[1] for v in violations(source)] == [form]


def test_the_scan_sees_a_python_object_called_by_name(tmp_path):
    source = tmp_path / "probe.cpp"
    source.write_text("struct Probe {\n    Probe(nb::handle f) : f_(f) {}\n    nb::object a_, f_;\n"
                      "    void probe(nb::handle factory) { factory(a_); }\n    void again() { f_(1); }\n};\n")
    assert violations(source) == ["4: a Python object called directly: void probe(nb::handle factory) { factory(a_); }",
                                  "5: a Python object called directly: void again() { f_(1); }"]
