"""Every step from our binding code into a caller's Python goes through one
gateway. Calls go through cpp/bind/edge/py_call.hpp: it holds the object for
the call, survives the interpreter ending the thread inside it, maps the
caller's errors and checks the result's kind. Every other host operation that
can run a caller's code (an import, which runs a replaced __import__, a
meta-path finder and the module's own code; an attribute read or write, str/repr, truth, hash,
comparison, len, item and dict access, iteration, list and number conversion)
goes through cpp/bind/edge/host_ops.hpp, which parks a thread ended inside it
the same way. This scans the binding sources for any other way of doing them,
however nanobind and the C API are spelled (`nanobind::`, another alias of
it, a global `::`).

A walk over a caller's container reads a snapshot the caller cannot change:
code that can run Python inside the walk (an item's __float__, __hash__ or
__eq__, a dict subclass's items(), another thread) may resize a list, which
frees its item array, or drop the items it held. So the scan also refuses a
list's item array or size read outside the gateway (PyList_GET_ITEM,
PyList_GetItem, PySequence_Fast and its macros), a range-for or `[i]` over a
list or dict (nanobind reads the array with the end fixed at the start), a
dict's PyDict_Next (its key and value are borrowed), a handle kept from what a
call gave (the call's reference dies at the end of the statement), and a raw
`parked(Py...)`, whose operations have typed forms in the gateway. Names are
read from the source and from its header (x.hpp of x.cpp).

What the scan allows, because no caller's code can run there:
- `.attr(...)` on one of our own modules (the module a TV_MODULE body builds,
  or a `nb::module_` parameter, which is handed it): its attributes are
  entries of its dict, read and set by exact text. What an import returns is
  no such module (a lazy loader's runs the module's code at its first
  attribute read; a package may put any object in sys.modules), so its reads
  go through the gateway, and the scan refuses making a `nb::module_` of any
  object but the raw `PyObject *` a module's exec step is handed;
- a range-for over a tuple (a snapshot: it holds its items, and nobody can
  change it), over the gateway's `snapshot(...)`, `items_snapshot(...)` or
  `iterate(...)` (the host's own loop, each item held);
- `nb::str("...")` of a literal, and `nb::cast<T>` to a class of ours (a type
  check, no conversion); `nb::int_`/`nb::float_`/`nb::bool_` of a C++ value;
- `[i]` of a tuple held as such and of a C array of objects; `.append` to a
  list.
Everything else, also on objects the engine made itself, goes through the
gateway: an exact dict that a caller handed in still runs its keys' own
__eq__ on a lookup, and the scan cannot tell the two apart.

Letting go of the last reference to a caller's object runs its code too
(__del__, a weakref callback), but the scan does not look at where references
are let go, whatever holds them: a thread the finalizing interpreter ends
inside such code is parked by the terminate handler that every module
installs (cpp/bind/edge/ended_threads.hpp), in whichever frame of ours lets
go. The gateway's guard is for the calls and host operations, where the
unwind would otherwise meet a catch-all or unwind our frames."""

import pathlib
import re

import pytest

BIND = pathlib.Path(__file__).resolve().parent.parent / "cpp" / "bind"
GATEWAY = {"edge/py_call.hpp", "edge/py_call.cpp", "edge/host_ops.hpp", "edge/host_ops.cpp"}

# Types whose values may be callable Python objects: a variable of one of
# them followed by "(" is a call into Python.
PY_TYPES = r"nb::(?:object|handle|callable)"
DECLARED = re.compile(PY_TYPES + r"\s*&?\s*([A-Za-z_]\w*)\s*(?=[=;,){])")
DECLARED_LIST = re.compile(PY_TYPES + r"\s+(\w+(?:\s*,\s*\w+)+)\s*;")
# A member set in a constructor's initializer list: `store_(store)`.
MEMBER_INIT = re.compile(r"\w+_\((?:[A-Za-z_]\w*\)|std::move\(|nb::borrow\(|nb::steal\(|(?:tv::bind::)?call_\w+\()")
# Words before a call that make it no declaration: `return f(x)` calls f.
STATEMENT_WORDS = {"return", "co_return", "throw", "else", "case", "do"}
ACCESSOR_CALL = "a method through nanobind's accessor"
LOOKUP_CALL = "a call of a call's or a lookup's result"
CALL_FORMS = {
    ACCESSOR_CALL: re.compile(r"\.attr\([^;]*?\)\s*\("),
    LOOKUP_CALL: re.compile(r"(?<![*\w.])\w+\([^()]*\)\s*\(|[\w)\]]\[[^\]]*\]\s*\("),
    "the C API's call functions": re.compile(r"\bPyObject_(?:Call\w*|Vectorcall\w*)\s*\("),
    "nanobind's own call helpers": re.compile(r"\bobj_vectorcall\w*\b"),
}

# The C API's operations that may run a caller's code (a type's slot or
# special method); the macros that only read a list or tuple are no such.
HOST_OPERATIONS = re.compile(
    r"(?<![\w:])(?:PyObject_(?:GetIter|Hash|RichCompare\w*|GetItem|SetItem|DelItem|Str|Repr|ASCII|Format|GetAttr\w*"
    r"|SetAttr\w*|DelAttr\w*|HasAttr\w*|GetOptionalAttr\w*|IsTrue|Not|Length|Size|Dir|IsInstance|IsSubclass)"
    r"|PyIter_Next|PySequence_(?!Fast|Check)\w+|PyNumber_(?!Check)\w+"
    r"|PyFloat_AsDouble|PyLong_As\w+|PyDict_(?:GetItem\w*|SetItem\w*|DelItem\w*|Contains\w*|SetDefault\w*|Pop\w*)"
    r"|PySet_(?:Contains|Add|Discard|New(?!\(nullptr\)))|PyFrozenSet_New|PyDict_(?:Merge\w*|Update)|PyList_Sort|PyMapping_\w+)\s*\(")
# What reads a caller's container live, or keeps a borrowed reference.
SNAPSHOT_FORMS = {
    "a list read without a snapshot": re.compile(r"\b(?:PyList_GET_ITEM|PyList_GetItem\w*|PyList_GET_SIZE|PySequence_Fast\w*)\b"),
    "a dict walked with borrowed items": re.compile(r"\bPyDict_Next\b"),
    "a borrowed reference kept past the call that made it": re.compile(
        r"\bnb::handle\s+\w+\s*=\s*(?:tv::bind::)?(?:attr\w*|get_item|dict_get|dict_item|call_\w+|ask|as_\w+|snapshot"
        r"|items_snapshot|str_of|repr_of|formatted|iter_of|next_of|concat|add|multiply|true_divide|new_set|checked)\("),
    "a raw host operation outside the gateway's typed forms": re.compile(r"\bparked\(\s*Py"),
}
HOST_FORMS = {
    "a host operation of the C API": HOST_OPERATIONS,
    "an import outside the gateway": re.compile(r"\bmodule_::import_\s*\(|(?<![\w:])PyImport_\w+\s*\("),
    "a host operation through nanobind": re.compile(
        r"\bnb::(?:str\((?!\")|repr\(|len\(|hash\(|hasattr\(|getattr\(|setattr\(|delattr\(|iter\(|iterable\b|isinstance\()"),
    "a caller object cast to a C++ value": re.compile(
        r"\bnb::cast<\s*(?:const\s+)?(?:bool|char|short|int|long|unsigned|float|double|size_t|Py_ssize_t|u?int\d+_t"
        r"|std::(?:string|string_view|vector|optional|map)\b)"),
}
# An object made a module, and the raw pointer it is made of when that is a
# bare name.
AS_MODULE = re.compile(r"\bnb::(?:borrow|steal|cast)<\s*nb::module_\s*>\(\s*(?:(\w+)\s*\))?")
# What a range-for over an object of unknown kind or a membership test names.
NB_NAMED = re.compile(r"nb::(object|handle|dict|set|list|tuple|str|iterable|sequence|mapping)\b\s*&?\s*(\w+)")
# Range expressions that walk no caller's live container: the gateway's
# snapshots and its iterate (the host's loop, each item held), a tuple, and a
# C++ initializer list.
NATIVE_WALKS = r"(?:tv::bind::)?(?:iterate|snapshot|items_snapshot)\(|nb::borrow<nb::tuple>\(|\{"
RANGE_FOR = re.compile(r"\bfor\s*\((?:const\s+)?(?:nb::\w+|auto)\s*&?\s*(?:\w+|\[[^\]]*\])\s*:\s*([^;]*?)\)\s*(?:\{|$|\S)")
# nanobind's members that hash, compare or walk what they are given.
NB_MEMBERS = re.compile(r"(?<![\w.>:])(\w+)\.(?:contains|equal|not_equal|discard|add|update|extend|sort|index|count)\(")
# nanobind's constructors that convert an object (list(x), int(x), ...); a
# number's own constructors take a C++ value.
NB_CONVERSION = re.compile(r"\bnb::(?:list|tuple|set|frozenset|dict|sequence|mapping)\(\s*[^\s)]"
                           r"|\bnb::(?:int_|float_|bool_)\(\s*(\w+)\s*[),]"
                           r"|\bnb::(?:list|tuple|set|frozenset|int_|float_|bool_)\s+\w+\s*\(\s*(\w+)\s*\)")
# The receivers of a subscript that are Python objects: a cast, borrow or
# constructor of a Python type, an attribute, what a call or lookup gave.
NB_MADE = re.compile(r"nb::(?:borrow|steal|cast|object|handle|dict)\b"
                     r"|\b(?:attr|attr_or|call_\w+|ask|get_item|dict_item|dict_get|import_\w+)\(")
NB_MADE_SEQUENCE = re.compile(r"nb::(?:borrow|steal)<nb::tuple>")


def code_lines(path):
    """The file's lines with comments and string literals blanked, and names
    in one spelling: no global `::` before a name, and `nb::` for nanobind
    however the file names it (`nanobind::`, another alias)."""
    text = path.read_text()
    text = re.sub(r'"(?:\\.|[^"\\])*"', '""', text)
    text = re.sub(r"//[^\n]*", "", text)
    text = re.sub(r"(?<![\w>)\]])::(?=[A-Za-z_])", "", text)
    aliases = {"nanobind"} | set(re.findall(r"\bnamespace\s+(\w+)\s*=\s*nanobind\s*;", text))
    text = re.sub(r"\b(?:" + "|".join(sorted(aliases)) + r")::", "nb::", text)
    return text.split("\n")


def sources():
    return sorted(p for p in BIND.rglob("*") if p.suffix in {".cpp", ".hpp"})


def called_names(lines):
    """A pattern for calls of the file's variables that hold Python objects.
    A name the file also declares as a function or builds with constructor
    syntax (`Type name(...)`) is left out: its calls are no Python calls."""
    names = {m.group(1) for line in lines for m in DECLARED.finditer(line)}
    names |= {n.strip() for line in lines for m in DECLARED_LIST.finditer(line) for n in m.group(1).split(",")}
    names -= {m.group(2) for line in lines for m in re.finditer(r"(\w+|[>&*])\s+[&*]?(\w+)\s*\(", line)
              if m.group(1) not in STATEMENT_WORDS}
    if not names:
        return None
    alternatives = "|".join(map(re.escape, sorted(names)))
    return re.compile(r"(?<![\w.>:])(" + alternatives + r")\s*\((?!std::move\(|nb::borrow\()")


def module_names(lines):
    """The names that hold one of our own modules: a TV_MODULE body's module
    and the `nb::module_` parameters, which are handed it."""
    text = "\n".join(lines)
    return set(re.findall(r"nb::module_\s*&?\s*(\w+)\s*[,)]", text)) | set(re.findall(r"TV_MODULE\(\w+,\s*(\w+)\)", text))


def _receiver(line, end):
    """The expression right before line[end] (a name, or a call with its
    arguments)."""
    i, depth = end, 0
    while i > 0:
        c = line[i - 1]
        if c == ")":
            depth += 1
        elif c == "(":
            if depth == 0:
                break
            depth -= 1
        elif depth == 0 and not (c.isalnum() or c in "_:<>"):
            break
        i -= 1
    return line[i:end]


def attribute_uses(line, modules):
    """Each `.attr(` whose receiver is no module."""
    for m in re.finditer(r"\.attr\(", line):
        receiver = _receiver(line, m.start())
        head = re.match(r"[\w:]+", receiver)
        if not head or head.group(0) not in modules or receiver[len(head.group(0)):][:1] not in ("", "("):
            yield receiver


def taken_as_modules(line, raw_pointers):
    """Each object the line makes a `nb::module_`, but the raw `PyObject *` a
    module's exec step is handed: that is one of our own modules."""
    return [m.group(0) for m in AS_MODULE.finditer(line) if m.group(1) not in raw_pointers]


def walked_natively(lines):
    """Names declared as a tuple: a range-for walks a snapshot nobody changes."""
    return {m.group(2) for line in lines for m in NB_NAMED.finditer(line) if m.group(1) == "tuple"}


def python_declarations(lines):
    """(type, name) of each name declared as a Python object in the lines,
    `using` aliases of Python types followed."""
    text = "\n".join(lines)
    aliases = dict(re.findall(r"using\s+(\w+)\s*=\s*nb::(\w+)\s*;", text))
    named = [m.groups() for line in lines for m in NB_NAMED.finditer(line)]
    if aliases:
        alias = re.compile(r"(?<![\w:])(" + "|".join(aliases) + r")\b\s*&?\s*(\w+)")
        named += [(aliases[m.group(1)], m.group(2)) for line in lines for m in alias.finditer(line)]
    return named


def companion_lines(path):
    """The lines of the header that declares a source's members (x.hpp of
    x.cpp), if any."""
    header = path.with_suffix(".hpp")
    return code_lines(header) if path.suffix == ".cpp" and header.exists() else []


def subscripted_names(lines, members):
    """The names whose `[...]` is nanobind's item access: each declared as a
    Python object other than a tuple, whose item by position reads a
    snapshot's array. A C array of objects indexes in C++."""
    declared = python_declarations(lines) + python_declarations(members)
    arrays = {m.group(1) for line in lines + members for m in re.finditer(r"nb::\w+\s+(\w+)\s*\[", line)}
    tuples = {name for kind, name in declared if kind == "tuple"}
    return {name for kind, name in declared if kind != "tuple"} - arrays - tuples


def item_uses(line, subscripted):
    """Each nanobind item access in the line: `name[...]` of a name that
    holds a Python object, or `[...]` of what nanobind made."""
    for m in re.finditer(r"(?<![\w.>:])(\w+)\s*\[", line):
        if m.group(1) in subscripted:
            yield m.group(0)
    for m in re.finditer(r"\)\s*\[", line):
        receiver = _receiver(line, m.start() + 1)
        if NB_MADE.search(receiver) and not NB_MADE_SEQUENCE.match(receiver):
            yield receiver


def violations(path):
    lines = code_lines(path)
    header = companion_lines(path)
    called = called_names(lines)
    modules = module_names(lines)
    native = walked_natively(lines + header)
    python_names = {name for _, name in python_declarations(lines + header)} - native
    subscripted = subscripted_names(lines, header)
    raw_pointers = set(re.findall(r"PyObject\s*\*\s*(\w+)", "\n".join(lines)))
    found = []
    for number, line in enumerate(lines, 1):
        for form, pattern in SNAPSHOT_FORMS.items():
            if pattern.search(line):
                found.append(f"{number}: {form}: {line.strip()}")
        for form, pattern in CALL_FORMS.items():
            if pattern.search(line) and not _harmless(line):
                found.append(f"{number}: {form}: {line.strip()}")
        if called and any(not MEMBER_INIT.match(line, m.start()) for m in called.finditer(line)):
            found.append(f"{number}: a Python object called directly: {line.strip()}")
        for form, pattern in HOST_FORMS.items():
            if pattern.search(line):
                found.append(f"{number}: {form}: {line.strip()}")
        if taken_as_modules(line, raw_pointers):
            found.append(f"{number}: an object taken as one of our modules: {line.strip()}")
        if any(True for _ in attribute_uses(line, modules)) and not CALL_FORMS[ACCESSOR_CALL].search(line):
            found.append(f"{number}: an attribute of a caller object through nanobind: {line.strip()}")
        for m in NB_MEMBERS.finditer(line):
            if m.group(1) in python_names:
                found.append(f"{number}: a lookup or comparison through nanobind: {line.strip()}")
        for m in NB_CONVERSION.finditer(line):
            given = m.group(1) or m.group(2)
            if given is None or given in python_names:
                found.append(f"{number}: a caller object converted by nanobind: {line.strip()}")
        if any(True for _ in item_uses(line, subscripted)) and not CALL_FORMS[LOOKUP_CALL].search(line):
            found.append(f"{number}: an item through nanobind's accessor: {line.strip()}")
        for m in RANGE_FOR.finditer(line):
            walked = m.group(1).strip()
            if not (re.match(NATIVE_WALKS, walked) or walked in native or not _python_walk(line, walked, python_names)):
                found.append(f"{number}: a Python object iterated outside the gateway: {line.strip()}")
    return found


def _python_walk(line, walked, python_names):
    """Whether a range-for walks a Python object: its variable is one, or it
    walks a name the file declares as one."""
    return bool(re.search(r"for\s*\((?:const\s+)?nb::(?:handle|object)\b", line)) or walked in python_names \
        or bool(re.match(r"nb::(?:borrow|steal)<nb::(?:list|dict)>", walked))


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
    ('nb::object v = store_.attr("vectors");', "an attribute of a caller object through nanobind"),
    ('self.attr("root_path") = path;', "an attribute of a caller object through nanobind"),
    ('if (PyObject_Hash(id.ptr()) == -1) throw nb::python_error();', "a host operation of the C API"),
    ('nb::object it = checked(PyObject_GetIter(value.ptr()));', "a host operation of the C API"),
    ('PyObject *item = PyIter_Next(it.ptr());', "a host operation of the C API"),
    ('int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);', "a host operation of the C API"),
    ('int t = PyObject_IsTrue(v.ptr());', "a host operation of the C API"),
    ('PyObject *s = PyObject_Str(v.ptr());', "a host operation of the C API"),
    ('nb::object l = checked(PySequence_List(v.ptr()));', "a host operation of the C API"),
    ('int in = PySequence_Contains(words.ptr(), w.ptr());', "a host operation of the C API"),
    ('double d = PyFloat_AsDouble(v.ptr());', "a host operation of the C API"),
    ('long long n = PyLong_AsLongLong(v.ptr());', "a host operation of the C API"),
    ('nb::object i = checked(PyNumber_Index(v.ptr()));', "a host operation of the C API"),
    ('PyObject *x = PyObject_GetItem(d.ptr(), k.ptr());', "a host operation of the C API"),
    ('PyObject *x = PyDict_GetItemWithError(d.ptr(), k);', "a host operation of the C API"),
    ('int in = PySet_Contains(s.ptr(), k.ptr());', "a host operation of the C API"),
    ('std::string t = from_py_str(nb::str(value));', "a host operation through nanobind"),
    ('std::string t = from_py_str(nb::repr(value));', "a host operation through nanobind"),
    ('size_t n = nb::len(value);', "a host operation through nanobind"),
    ('if (nb::hasattr(v, "tolist")) return;', "a host operation through nanobind"),
    ('nb::object f = nb::getattr(v, "__file__", nb::none());', "a host operation through nanobind"),
    ('nb::object it = nb::iter(value);', "a host operation through nanobind"),
    ('double d = nb::cast<double>(value);', "a caller object cast to a C++ value"),
    ('bool b = nb::cast<bool>(value);', "a caller object cast to a C++ value"),
    ('for (nb::handle item : call_method(value, "items")) {}', "a Python object iterated outside the gateway"),
    ('nb::object out = nb::steal(PySet_New(keywords.ptr()));', "a host operation of the C API"),
    ('if (PyDict_Merge(copy.ptr(), record.ptr(), 1) < 0) throw nb::python_error();', "a host operation of the C API"),
    ('nb::object c = tv::bind::attr(typing, "Optional")[t];', "an item through nanobind's accessor"),
    ('nb::module_ os = nb::module_::import_("os");', "an import outside the gateway"),
    ('PyObject *m = PyImport_ImportModule("os");', "an import outside the gateway"),
    ('PyObject *m = PyImport_Import(name.ptr());', "an import outside the gateway"),
    ('nb::object m = nb::steal(PyImport_ImportModuleLevel("a.b", nullptr, nullptr, names.ptr(), 0));',
     "an import outside the gateway"),
    ('nb::object p = nb::borrow(module_dict)["FOLDER_PERMISSIONS"];', "an item through nanobind's accessor"),
    ('nb::object v = call_method(store, "get")["id"];', "an item through nanobind's accessor"),
    # what an import returns: a lazy loader's module runs its code at the first read
    ('nb::object e = import_module("json").attr("JSONDecodeError");',
     "an attribute of a caller object through nanobind"),
    ('nb::object p = tv::bind::import_module("os").attr("path");', "an attribute of a caller object through nanobind"),
    ('load(nb::borrow<nb::module_>(tv::bind::import_module("os")));', "an object taken as one of our modules"),
    ('nb::module_ os = nb::steal<nb::module_>(import_with_fromlist(name, names).release());',
     "an object taken as one of our modules"),
    # the raw forms however nanobind and the C API are spelled
    ('PyObject *m = ::PyImport_ImportModule("os");', "an import outside the gateway"),
    ('nb::module_ os = nanobind::module_::import_("os");', "an import outside the gateway"),
    ('nb::object os = ::nanobind::module_::import_("os");', "an import outside the gateway"),
    ('PyObject *p = ::PyObject_GetAttrString(os.ptr(), "path");', "a host operation of the C API"),
    ('int t = ::PyObject_IsTrue(v.ptr());', "a host operation of the C API"),
    ('size_t n = nanobind::len(value);', "a host operation through nanobind"),
    ('std::string t = from_py_str(::nanobind::repr(value));', "a host operation through nanobind"),
    ('double d = nanobind::cast<double>(value);', "a caller object cast to a C++ value"),
])
def test_the_scan_sees_each_way_around_the_gateway(tmp_path, line, form):
    source = tmp_path / "probe.cpp"
    source.write_text("void probe() {\n    " + line + "\n}\n")
    assert [v.split(": ")[1] for v in violations(source)] == [form]


@pytest.mark.parametrize("code, form", [
    ("void probe(nb::set seen, nb::handle id) { if (seen.contains(id)) return; }",
     "a lookup or comparison through nanobind"),
    ("void probe(nb::handle a, nb::handle b) { if (a.equal(b)) return; }", "a lookup or comparison through nanobind"),
    ("void probe(nb::object given) { for (auto item : given) {} }", "a Python object iterated outside the gateway"),
    ("void probe(nb::set seen, nb::handle id) { seen.add(id); }", "a lookup or comparison through nanobind"),
    ("void probe(nb::dict d, nb::handle m) { d.update(m); }", "a lookup or comparison through nanobind"),
    ("void probe(nb::list l) { l.sort(); }", "a lookup or comparison through nanobind"),
    ("void probe(nb::list l, nb::handle it) { l.extend(it); }", "a lookup or comparison through nanobind"),
    ("void probe(nb::handle given) { nb::list copy(given); }", "a caller object converted by nanobind"),
    ("nb::object probe(nb::handle given) { return nb::list(given); }", "a caller object converted by nanobind"),
    ("nb::object probe(nanobind::handle given) { return nanobind::list(given); }", "a caller object converted by nanobind"),
    ("namespace py = nanobind;\nsize_t probe(py::handle given) { return py::len(given); }",
     "a host operation through nanobind"),
    ("nb::object probe(nb::handle given) { return nb::tuple(given); }", "a caller object converted by nanobind"),
    ("nb::object probe(nb::handle given) { return nb::set(given); }", "a caller object converted by nanobind"),
    ("nb::object probe(nb::handle given) { return nb::int_(given); }", "a caller object converted by nanobind"),
    ("nb::object probe(nb::handle given) { return nb::float_(given); }", "a caller object converted by nanobind"),
    ("bool probe(nb::handle given) { return bool(nb::bool_(given)); }", "a caller object converted by nanobind"),
    ("nb::object probe(nb::handle record) { return record[nb::str(\"id\")]; }", "an item through nanobind's accessor"),
    ("void probe(nb::object record) { record[\"id\"] = 1; }", "an item through nanobind's accessor"),
    ("nb::object probe(nb::dict d, nb::handle key) { return d[key]; }", "an item through nanobind's accessor"),
    ("nb::object probe(nb::handle items) { return items[0]; }", "an item through nanobind's accessor"),
    ("using Record = nb::object;\nvoid probe(Record &rec) { rec[\"id\"] = 1; }", "an item through nanobind's accessor"),
    ("struct Probe {\n    nb::handle model_;\n    nb::object make(nb::dict fields) { return model_(**fields); }\n};",
     "a Python object called directly"),
    ("nb::object probe(nb::object model, nb::dict fields) {\n    return model(**fields);\n}",
     "a Python object called directly"),
    # what an import returns, held: it is no module of ours
    ("nb::module_ embedbank_module();\nnb::object probe() { return embedbank_module().attr(\"LocalEmbedbank\"); }",
     "an attribute of a caller object through nanobind"),
    ("nb::object probe(PyObject *given) {\n    nb::module_ os = nb::borrow<nb::module_>(given);\n"
     "    return os.attr(\"path\");\n}", "an attribute of a caller object through nanobind"),
    # a caller's container walked live
    ("void probe(nb::list items) { for (nb::handle i : items) {} }", "a Python object iterated outside the gateway"),
    ("void probe(nb::dict d) { for (auto [k, v] : d) {} }", "a Python object iterated outside the gateway"),
    ("void probe(nb::handle m) { for (auto [k, v] : nb::borrow<nb::dict>(m)) {} }",
     "a Python object iterated outside the gateway"),
    ("void probe(nb::handle h) { for (nb::handle i : arg_list(h, \"h\")) {} }",
     "a Python object iterated outside the gateway"),
    ("void probe(nb::handle h) { for (nb::handle i : nb::borrow<nb::list>(h)) {} }",
     "a Python object iterated outside the gateway"),
    ("nb::object probe(nb::list items) { return items[0]; }", "an item through nanobind's accessor"),
    ("nb::object probe(nb::handle chunks) { return nb::borrow<nb::list>(chunks)[0]; }",
     "an item through nanobind's accessor"),
    ("struct Probe {\n    nb::list items_;\n    void walk() { for (nb::handle i : items_) {} }\n};",
     "a Python object iterated outside the gateway"),
    ("PyObject *probe(nb::handle v) { return PySequence_Fast_ITEMS(v.ptr())[0]; }", "a list read without a snapshot"),
    ("nb::object probe(nb::handle v) { return as_fast(PySequence_Fast(v.ptr(), \"\")); }",
     "a list read without a snapshot"),
    ("PyObject *probe(nb::handle v) { return PyList_GET_ITEM(v.ptr(), 0); }", "a list read without a snapshot"),
    ("PyObject *probe(nb::handle v) { return PyList_GetItem(v.ptr(), 0); }", "a list read without a snapshot"),
    ("PyObject *probe(nb::handle v) { return PyList_GetItemRef(v.ptr(), 0); }", "a list read without a snapshot"),
    ("size_t probe(nb::handle v) { return PyList_GET_SIZE(v.ptr()); }", "a list read without a snapshot"),
    ("void probe(PyObject *d, PyObject *k, PyObject *v, Py_ssize_t p) { while (PyDict_Next(d, &p, &k, &v)) {} }",
     "a dict walked with borrowed items"),
    # a borrowed reference kept past the call that made it
    ("void probe(nb::handle d) { nb::handle v = dict_get(d, \"k\"); }",
     "a borrowed reference kept past the call that made it"),
    ("void probe(nb::handle o) { nb::handle v = tv::bind::attr(o, \"k\"); }",
     "a borrowed reference kept past the call that made it"),
    ("void probe(nb::handle o) { nb::handle v = call_method(o, \"k\"); }",
     "a borrowed reference kept past the call that made it"),
    # a host operation the gateway has a typed form of
    ("void probe(nb::handle o) { if (tv::bind::parked(PyObject_Hash, o.ptr()) == -1) return; }",
     "a raw host operation outside the gateway's typed forms"),
    ("void probe(nb::handle o) { PyObject *v = parked(PyDict_GetItemString, o.ptr(), \"k\"); }",
     "a raw host operation outside the gateway's typed forms"),
])
def test_the_scan_sees_host_operations_on_named_python_objects(tmp_path, code, form):
    source = tmp_path / "probe.cpp"
    source.write_text(code + "\n")
    assert [v.split(": ")[1] for v in violations(source)] == [form]


@pytest.mark.parametrize("code", [
    'void probe(nb::module_ m) { m.attr("X") = 1; nb::object f = m.attr("f"); }',
    "int probe(PyObject *module) { load(nb::borrow<nb::module_>(module)); return 0; }",
    "void probe(nb::handle items, nb::dict d) { for (nb::handle i : snapshot(items)) {} for (auto p : items_snapshot(d)) {} }",
    "void probe(nb::handle items) { nb::tuple held = snapshot(items); for (nb::handle i : held) {} }",
    "void probe(nb::handle d) { dict_walk(d, [](nb::handle k, nb::handle v) {}); }",
    "void probe(nb::handle v) { for (nb::handle i : iterate(v)) {} }",
    "void probe(const std::set<int> &s) { for (int i : s) if (s.contains(i)) return; }",
    'nb::str probe() { return nb::str("text"); }',
    "nb::object probe(nb::tuple items, nb::tuple pair) { return nb::make_tuple(items[0], pair[1]); }",
    "void probe(nb::handle at) { nb::handle slots[4]; slots[0] = at; }",
    "nb::object probe(nb::handle chunks) { return nb::borrow<nb::tuple>(chunks)[0]; }",
    "nb::object probe(size_t n, double x) { return nb::make_tuple(nb::int_(n), nb::float_(x), nb::bool_(true)); }",
    "void probe(nb::list out, nb::handle item) { out.append(item); }",
])
def test_the_scan_allows_what_runs_no_caller_code(tmp_path, code):
    source = tmp_path / "probe.cpp"
    source.write_text(code + "\n")
    assert violations(source) == []


def test_the_scan_sees_a_python_object_called_by_name(tmp_path):
    source = tmp_path / "probe.cpp"
    source.write_text("struct Probe {\n    Probe(nb::handle f) : f_(f) {}\n    nb::handle a_, f_;\n"
                      "    void probe(nb::handle factory) { factory(a_); }\n    void again() { f_(1); }\n};\n")
    assert violations(source) == ["4: a Python object called directly: void probe(nb::handle factory) { factory(a_); }",
                                  "5: a Python object called directly: void again() { f_(1); }"]


# Dict lookups that answer "missing" for every error of the lookup (a caller's
# key whose __eq__ raises, KeyboardInterrupt included); the gateway's dict_get
# and dict_item pass such errors on. Named anywhere, also in the gateway.
ERROR_HIDING_LOOKUP = re.compile(r"\bPyDict_GetItem(?:String)?\b(?!\w)")


def test_no_dict_lookup_hides_the_callers_errors():
    found = [f"{path.relative_to(BIND)}:{n}: {line.strip()}" for path in sources()
             for n, line in enumerate(code_lines(path), 1) if ERROR_HIDING_LOOKUP.search(line)]
    assert found == []
