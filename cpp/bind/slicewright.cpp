// Module tarvoline_mcp.brisol_coding.slicewright: language detection and the
// chunkers. The classes are plain nanobind classes with no C++ state, so
// Python code may subclass them and override `chunk_file`; the chunk model
// (`CodeChunk`), the ratio and the chunker classes are looked up in the
// module's namespace at each call, as a Python module's globals would be.
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/slicewright/tree_reader.hpp"
#include "coding/slicewright.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using tv::bind::arg_integer;
using tv::bind::arg_str;
using tv::bind::call_object;
using tv::bind::checked;
using tv::bind::slicewright::HostAst;
using tv::bind::slicewright::Ref;
using tv::bind::slicewright::TreeReader;

// Empty tag types that give the three Python classes a C++ type to register; deriving TextChunker
// and PythonChunker from Slicewright makes them its Python subclasses, so both inherit
// `_create_chunk` and the base `chunk_file`, and `get_chunker` can be typed as returning a
// Slicewright.
struct Slicewright {};
struct TextChunker : Slicewright {};
struct PythonChunker : Slicewright {};

// The module object, held for the process (a module loads once per process).
nb::handle g_module;

// Looked up on the module object at every call, so assigning a new value to a module attribute
// such as `CodeChunk` or `TextChunker` changes the next call's result.
nb::object global(const char *name) { return tv::bind::attr(g_module, name); }

// Read with the GIL held, before each native chunking step releases it, and passed in as a plain
// double.
double tokens_per_char() {
    nb::object ratio = global("TOKENS_PER_CHAR_RATIO");
    return tv::bind::as_double(ratio);
}

// Interned field and key names of chunks and their records.
struct Keys {
    // Interned name strings, each made once, and the key tuples built from them; nothing here is
    // ever released, so the pointers stay valid for the process.
    PyObject *hash_id, *content, *type, *name, *start_line, *end_line, *language, *token_count,
        *signature, *parameters, *return_type, *calls, *external_imports, *target, *line,
        *parameters_passed;
    // Keyword names of the chunk model's constructor per chunk kind.
    PyObject *file_fields, *definition_fields, *block_fields;

    // The function-local static makes `make` run once, on the first call; module init calls `get`
    // at load, with the GIL held.
    static const Keys &get() {
        static const Keys *keys = make();
        return *keys;
    }

private:
    static const Keys *make() {
        auto *k = new Keys();
        auto text = [](const char *s) { return PyUnicode_InternFromString(s); };
        k->hash_id = text("hash_id");
        k->content = text("content");
        k->type = text("type");
        k->name = text("name");
        k->start_line = text("start_line");
        k->end_line = text("end_line");
        k->language = text("language");
        k->token_count = text("token_count");
        k->signature = text("signature");
        k->parameters = text("parameters");
        k->return_type = text("return_type");
        k->calls = text("calls");
        k->external_imports = text("external_imports");
        k->target = text("target");
        k->line = text("line");
        k->parameters_passed = text("parameters_passed");
        // Py_NewRef gives each tuple its own reference, which PyTuple_SET_ITEM then takes, so the
        // Keys fields keep theirs.
        auto tuple = [](const std::vector<PyObject *> &names) {
            PyObject *t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
            for (size_t i = 0; i < names.size(); ++i) PyTuple_SET_ITEM(t, i, Py_NewRef(names[i]));
            return t;
        };
        // This order must match the order of `values` in `code_chunk`, because a name and its
        // value are paired by position.
        std::vector<PyObject *> core{k->hash_id,    k->content,  k->type,     k->name,
                                     k->start_line, k->end_line, k->language, k->token_count};
        // A definition tuple has the 8 core names plus 5 (13 in all), and a block tuple has 8 plus
        // 2 (10); `python_chunks` passes exactly 5 or 2 extras to match.
        std::vector<PyObject *> definition(core), block(core);
        definition.insert(definition.end(),
                          {k->signature, k->parameters, k->return_type, k->calls, k->external_imports});
        block.insert(block.end(), {k->calls, k->external_imports});
        k->file_fields = tuple(core);
        k->definition_fields = tuple(definition);
        k->block_fields = tuple(block);
        return k;
    }
};

// The `int64_t` overload builds the int directly; the `tv::Value` overload goes through the
// generic conversion.
nb::object py_str(const std::string &s) { return tv::bind::to_py_str(s); }
nb::object py_int(int64_t v) { return checked(PyLong_FromLongLong(v)); }
nb::object py_int(const tv::Value &v) { return tv::bind::to_python(v); }

// One dict per parameter, with "type" only when the optional type is set: an untyped `x` gives
// {"name": "x"}, while `x: int` gives {"name": "x", "type": "int"}.
nb::object parameter_records(const std::vector<tv::coding::Parameter> &parameters) {
    const Keys &k = Keys::get();
    nb::list out;
    for (const auto &parameter : parameters) {
        nb::object record = checked(PyDict_New());
        tv::bind::dict_set(record, k.name, py_str(parameter.name));
        if (parameter.type) tv::bind::dict_set(record, k.type, py_str(*parameter.type));
        out.append(record);
    }
    return out;
}

// The list is sized up front and each slot filled by PyList_SET_ITEM, which takes the reference
// that `release()` gives up, so no record is counted twice.
nb::object call_records(const std::vector<tv::coding::CallRecord> &calls) {
    const Keys &k = Keys::get();
    nb::object out = checked(PyList_New(static_cast<Py_ssize_t>(calls.size())));
    for (size_t i = 0; i < calls.size(); ++i) {
        nb::object record = checked(PyDict_New());
        tv::bind::dict_set(record, k.target, py_str(calls[i].target));
        tv::bind::dict_set(record, k.line, py_int(calls[i].line));
        tv::bind::dict_set(record, k.parameters_passed, py_str(calls[i].parameters_passed));
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), record.release().ptr());
    }
    return out;
}

// CodeChunk(**fields) with the construction fields first, then `extra`, in
// the order of `names`.
nb::object code_chunk(nb::handle model, const tv::coding::ChunkCore &core, PyObject *names,
                      std::vector<nb::object> extra = {}) {
    // The 8 core values in Keys' core order, so `names` must hold 8 entries plus one for each
    // `extra`.
    std::vector<nb::object> values{py_str(core.hash_id),  py_str(core.content),   py_str(core.type),
                                   py_str(core.name),     py_int(core.start_line), py_int(core.end_line),
                                   py_str(core.language), py_int(core.token_count)};
    for (auto &value : extra) values.push_back(std::move(value));
    std::vector<PyObject *> args;
    args.reserve(values.size());
    for (const auto &value : values) args.push_back(value.ptr());
    // The values go to the model as keyword arguments named by the tuple `names`.
    return checked(tv::bind::call_prepared(model, args, names).release().ptr());
}

// The ratio and the chunk model are read with the GIL held; only `text_chunk` runs without it, and
// the result is always a one-element list.
nb::list text_chunks(const std::string &content, const std::string &file_path) {
    double ratio = tokens_per_char();
    tv::coding::ChunkCore core;
    {
        tv::bind::ReleasedGil release;
        core = tv::coding::text_chunk(content, file_path, ratio);
    }
    nb::list out;
    out.append(code_chunk(global("CodeChunk"), core, Keys::get().file_fields));
    return out;
}

// Both arguments are type-checked up front, although `file_path` is used here only by the
// fallback; `as_text` builds a new instance of whatever `TextChunker` the module holds at that
// moment and calls its `chunk_file` with the caller's original objects, so a Python override also
// applies to the fallback.
nb::object python_chunks(nb::handle content, nb::handle file_path) {
    std::string text = arg_str(content, "content");
    arg_str(file_path, "file_path");
    const HostAst &host = HostAst::get();
    auto as_text = [&] {
        return tv::bind::call_method(call_object(global("TextChunker")), "chunk_file", content, file_path).take();
    };
    // When the source view spans the whole text, the caller's own str is parsed; otherwise a new
    // str of just the view is made and parsed.
    std::string_view source = tv::coding::python_source(text);
    nb::object parsed = source.size() == text.size() ? nb::borrow(content) : py_str(std::string(source));
    // A null result means the parse raised; a SyntaxError is cleared and the file becomes one text
    // chunk, and any other error propagates.
    Ref tree(tv::bind::slicewright::call_one(host.parse, parsed.ptr()));
    if (!tree) {
        if (!PyErr_ExceptionMatches(PyExc_SyntaxError)) throw nb::python_error();
        PyErr_Clear();
        return as_text();
    }
    // The host tree is read into plain C++ while the GIL is still held, so `chunk_python` needs no
    // Python objects once the GIL is released.
    tv::coding::PythonTree plain = TreeReader(host).read(tree.get());
    double ratio = tokens_per_char();
    tv::coding::PythonChunks result;
    {
        tv::bind::ReleasedGil release;
        result = tv::coding::chunk_python(text, plain, ratio);
    }
    // A parse that yields no chunks, such as a text holding no statements, also falls back to one
    // text chunk.
    if (result.chunks.empty()) return as_text();

    const Keys &k = Keys::get();
    nb::object model = global("CodeChunk");
    nb::list imports;
    for (const auto &name : result.external_imports) imports.append(py_str(name));
    // Each chunk gets a list of its own.
    auto imports_copy = [&] { return checked(PyList_GetSlice(imports.ptr(), 0, PY_SSIZE_T_MAX)); };
    nb::list out;
    for (const auto &chunk : result.chunks) {
        // The extras follow the names after the core in `definition_fields`: signature,
        // parameters, return_type, calls, external_imports.
        if (chunk.definition) {
            out.append(code_chunk(model, chunk.core, k.definition_fields,
                                  {py_str(chunk.signature), parameter_records(chunk.parameters),
                                   py_str(chunk.return_type), call_records(chunk.calls), imports_copy()}));
        } else {
            out.append(code_chunk(model, chunk.core, k.block_fields, {call_records(chunk.calls), imports_copy()}));
        }
    }
    return out;
}

// "pkg.CodeChunk()" as the host names a callable in its call errors.
std::string callable_name(nb::handle callable) {
    // Without a str `__qualname__`, the name is "<type name> object()"; the module prefix is left
    // out for builtins, so a class `CodeChunk` in `pkg.models` gives "pkg.models.CodeChunk()"
    // while `dict` gives "dict()".
    nb::object qualname = tv::bind::attr_or(callable, "__qualname__", nb::none());
    if (!nb::isinstance<nb::str>(qualname)) return tv::bind::type_name(callable) + " object()";
    nb::object module = tv::bind::attr_or(callable, "__module__", nb::none());
    std::string name = tv::bind::from_py_str(qualname) + "()";
    if (nb::isinstance<nb::str>(module) && !tv::bind::equal(module, nb::str("builtins")))
        name = tv::bind::from_py_str(module) + "." + name;
    return name;
}

// The arguments are checked in parameter order, so the first bad one is the one named in the
// error; `make_chunk` runs without the GIL, and the core fields go into the dict before any
// keyword argument.
nb::object create_chunk(nb::handle content, nb::handle chunk_type, nb::handle name, nb::handle start_line,
                        nb::handle end_line, nb::handle language, nb::kwargs kwargs) {
    std::string source = arg_str(content, "content");
    std::string type = arg_str(chunk_type, "chunk_type");
    std::string chunk_name = arg_str(name, "name");
    tv::Value start = arg_integer(start_line, "start_line");
    tv::Value end = arg_integer(end_line, "end_line");
    std::string chunk_language = arg_str(language, "language");
    double ratio = tokens_per_char();
    tv::coding::ChunkCore core;
    {
        tv::bind::ReleasedGil release;
        core = tv::coding::make_chunk(source, std::move(type), std::move(chunk_name), std::move(start), std::move(end),
                                      std::move(chunk_language), ratio);
    }
    const Keys &k = Keys::get();
    nb::object model = global("CodeChunk");
    nb::dict fields;
    tv::bind::dict_set(fields, k.hash_id, py_str(core.hash_id));
    tv::bind::dict_set(fields, k.content, py_str(core.content));
    tv::bind::dict_set(fields, k.type, py_str(core.type));
    tv::bind::dict_set(fields, k.name, py_str(core.name));
    tv::bind::dict_set(fields, k.start_line, py_int(core.start_line));
    tv::bind::dict_set(fields, k.end_line, py_int(core.end_line));
    tv::bind::dict_set(fields, k.language, py_str(core.language));
    tv::bind::dict_set(fields, k.token_count, py_int(core.token_count));
    // Keyword arguments are added in the order given; one that repeats a core key, such as
    // `hash_id=...`, raises a TypeError worded like the host's, before the model is called.
    for (auto [key, value] : kwargs) {
        if (tv::bind::dict_contains(fields, key)) {
            std::string message = callable_name(model) + " got multiple values for keyword argument '" +
                                  tv::bind::from_py_str(tv::bind::str_of(key)) + "'";
            PyErr_SetString(PyExc_TypeError, message.c_str());
            throw nb::python_error();
        }
        tv::bind::dict_set(fields, key, value);
    }
    // The model receives the fields as keyword arguments in the dict's insertion order.
    return checked(tv::bind::call_keywords(model, fields).release().ptr());
}

}  // namespace

// The release keeps one reference to the module that is never dropped, so `g_module` stays valid
// for the process.
TV_MODULE(slicewright, m) {
    g_module = nb::borrow(m).release();
    m.doc() = "Source chunking: detects a file's language and splits its text into code chunks.";

    // The chunk model; loading fails with ImportError when it is missing.
    for (const char *name : {"CodeChunk", "FileLanguage", "TOKENS_PER_CHAR_RATIO"})
        m.attr(name) = tv::bind::import_from("tarvoline_mcp.brisol_coding.models", name);
    // Building these at load makes a missing parser entry point or a failed interning show up at
    // import rather than at the first chunking call.
    HostAst::get();
    Keys::get();

    // `.none()` lets None reach `arg_str`, which raises the type error and names the argument, as
    // each binding below also relies on.
    m.def(
        "detect_language",
        [](nb::handle file_path) { return py_str(tv::coding::detect_language(arg_str(file_path, "file_path"))); },
        "file_path"_a.none(), nb::sig("def detect_language(file_path: str) -> str"),
        "The language name of a file from its extension; \"other\" when unknown.");

    nb::class_<Slicewright>(m, "Slicewright", "Base class of the chunkers.")
        .def(nb::init<>())
        .def_static(
            "get_chunker",
            [](nb::handle language) {
                // The class is looked up by name at call time; any language string other than
                // exactly "python" gets a TextChunker.
                return global(arg_str(language, "language") == "python" ? "PythonChunker" : "TextChunker")();
            },
            "language"_a.none(), nb::sig("def get_chunker(language: str) -> Slicewright"),
            "A new PythonChunker for \"python\", otherwise a new TextChunker.")
        .def(
            "chunk_file",
            [](nb::handle, nb::handle content, nb::handle file_path) -> nb::object {
                // The arguments are checked first, so a bad argument raises its type error rather
                // than NotImplementedError.
                arg_str(content, "content");
                arg_str(file_path, "file_path");
                PyErr_SetNone(PyExc_NotImplementedError);
                throw nb::python_error();
            },
            "content"_a.none(), "file_path"_a.none() = "", nb::sig("def chunk_file(self, content: str, file_path: str = '') -> list[CodeChunk]"),
            "Splits a file's text into code chunks (overridden by every chunker).")
        .def(
            "_create_chunk",
            [](nb::handle, nb::handle content, nb::handle chunk_type, nb::handle name, nb::handle start_line,
               nb::handle end_line, nb::handle language, nb::kwargs kwargs) {
                // The kwargs are passed on as given, so their order sets the order of the extra
                // fields.
                return create_chunk(content, chunk_type, name, start_line, end_line, language, std::move(kwargs));
            },
            "content"_a.none(), "chunk_type"_a.none(), "name"_a.none(), "start_line"_a.none(),
            "end_line"_a.none(), "language"_a.none(), "kwargs"_a,
            nb::sig("def _create_chunk(self, content: str, chunk_type: str, name: str, start_line: int, "
                    "end_line: int, language: str, **kwargs) -> CodeChunk"),
            "A new CodeChunk of the source text: numbered lines, content hash, token count, then the further "
            "fields in the order given.");

    // Its `chunk_file` replaces the base one that raises NotImplementedError.
    nb::class_<TextChunker, Slicewright>(m, "TextChunker", "Makes one chunk of the whole text of any file.")
        .def(nb::init<>())
        .def(
            "chunk_file",
            [](nb::handle, nb::handle content, nb::handle file_path) {
                // `content` is checked before `file_path`, so when both are bad the error names
                // `content`.
                std::string text = arg_str(content, "content");
                return text_chunks(text, arg_str(file_path, "file_path"));
            },
            "content"_a.none(), "file_path"_a.none() = "", nb::sig("def chunk_file(self, content: str, file_path: str = '') -> list[CodeChunk]"),
            "One file chunk of the whole text.");

    // Its `chunk_file` hands both arguments to `python_chunks` unchecked, where they are
    // validated.
    nb::class_<PythonChunker, Slicewright>(
        m, "PythonChunker", "Splits Python source by its syntax tree into definition and block chunks.")
        .def(nb::init<>())
        .def(
            "chunk_file",
            [](nb::handle, nb::handle content, nb::handle file_path) { return python_chunks(content, file_path); },
            "content"_a.none(), "file_path"_a.none() = "", nb::sig("def chunk_file(self, content: str, file_path: str = '') -> list[CodeChunk]"),
            "Class, function and method chunks with their metadata, and block chunks of the statements "
            "between them; one file chunk when the text does not parse or holds no statement.");
}
