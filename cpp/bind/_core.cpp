// tarvoline_mcp._core: the engine's JSON codec seen from Python, for tests
// and benchmarks. dumps/loads behave as the host's json.dumps/json.loads.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/errors.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "core/json.hpp"

namespace nb = nanobind;

namespace {

using namespace tv;
using tv::bind::raise_if_python_error;
using tv::bind::raise_python_error;

// The text of a document handed to loads(): borrowed UTF-8 bytes of a str,
// bytes or bytearray (decoded the host's way when not UTF-8), or a copy.
// `text` may point into `storage`, so a Document stays where it was made.
struct Document {
    Document() = default;
    Document(const Document &) = delete;
    Document &operator=(const Document &) = delete;

    nb::object doc;          // what JSONDecodeError.doc shows: the document as str
    std::string storage;     // owns the bytes when they had to be made
    std::string_view text;
    bool from_str = false;   // UTF-8 of a str: valid by construction

    Value parse() const { return from_str ? json::parse_valid_utf8(text) : json::parse(text); }
};

void set_text_from_str(Document &d, PyObject *s) {
    d.doc = nb::borrow(s);
    d.from_str = true;
    if (PyUnicode_IS_ASCII(s)) {
        d.text = std::string_view(static_cast<const char *>(PyUnicode_DATA(s)),
                                  static_cast<size_t>(PyUnicode_GET_LENGTH(s)));
    } else {
        d.storage = bind::from_py_str(s);
        d.text = d.storage;
    }
}

// json.loads accepts bytes in any of the encodings json.detect_encoding names.
void read_document(nb::handle obj, Document &d) {
    PyObject *o = obj.ptr();
    if (PyUnicode_Check(o)) {
        set_text_from_str(d, o);
        return;
    }
    if (!PyBytes_Check(o) && !PyByteArray_Check(o)) {
        nb::object name = nb::steal(PyType_GetName(Py_TYPE(o)));
        if (!name) raise_python_error();
        PyErr_Format(PyExc_TypeError, "the JSON object must be str, bytes or bytearray, not %U", name.ptr());
        raise_python_error();
    }
    auto encoding = tv::bind::call_method(tv::bind::import_module("json"), "detect_encoding", obj);
    const std::string enc = tv::bind::from_py_str(encoding);
    if (enc != "utf-8" && enc != "utf-8-sig") {
        auto s = tv::bind::call_method(obj, "decode", encoding, "surrogatepass");
        set_text_from_str(d, s.ptr());
        return;
    }
    if (PyBytes_Check(o)) {  // immutable: read in place
        d.text = std::string_view(PyBytes_AS_STRING(o), static_cast<size_t>(PyBytes_GET_SIZE(o)));
    } else {  // a bytearray may change while the GIL is released: copy it
        d.storage.assign(PyByteArray_AS_STRING(o), static_cast<size_t>(PyByteArray_GET_SIZE(o)));
        d.text = d.storage;
    }
    if (enc == "utf-8-sig") d.text.remove_prefix(3);
}

// Runs `work` on the document without the GIL, mapping the parse failures
// to the host's exceptions.
template <typename Work>
auto without_gil(Document &d, Work work) {
    try {
        tv::bind::ReleasedGil release;
        return work(d);
    } catch (const json::DecodeError &) {
        // The host's decoder raises the UnicodeDecodeError; let it.
        PyObject *s = PyUnicode_DecodeUTF8(d.text.data(), static_cast<Py_ssize_t>(d.text.size()), "surrogatepass");
        Py_XDECREF(s);
        raise_if_python_error();
        throw;
    } catch (const json::ParseError &e) {
        if (!d.doc.is_valid())
            d.doc = nb::steal(PyUnicode_DecodeUTF8(d.text.data(), static_cast<Py_ssize_t>(d.text.size()), "surrogatepass"));
        bind::raise_json_decode_error(e, d.doc);
    }
}

template <typename Work>
auto with_document(nb::handle obj, Work work) {
    Document d;
    read_document(obj, d);
    return without_gil(d, work);
}

// indent as json.dumps takes a number: None for compact text, else that many
// spaces (none when negative); any other kind of number, or an int past the
// index range, fails as the host's " " * indent does.
int indent_of(nb::handle indent) {
    if (indent.is_none()) return -1;
    if (!PyLong_Check(indent.ptr())) {
        PyErr_Format(PyExc_TypeError, "can't multiply sequence by non-int of type '%.200s'",
                     Py_TYPE(indent.ptr())->tp_name);
        raise_python_error();
    }
    const Py_ssize_t n = tv::bind::index_sized(indent);
    return n < 0 ? 0 : static_cast<int>(std::min<Py_ssize_t>(n, 1 << 20));
}

void copy_blocks(const json::Blocks &blocks, char *out) {
    for (const json::Blocks::Block &block : blocks.blocks) {
        std::memcpy(out, block.data.get(), block.size);
        out += block.size;
    }
}

// The writer's text is ASCII: it is copied straight into a compact str,
// head first, then the blocks of rest.
nb::str ascii_str(std::string_view head, const json::Blocks &rest) {
    PyObject *s = PyUnicode_New(static_cast<Py_ssize_t>(head.size() + rest.size), 127);
    if (!s) raise_python_error();
    char *out = static_cast<char *>(PyUnicode_DATA(s));
    if (!head.empty()) std::memcpy(out, head.data(), head.size());  // an empty head has no data pointer
    copy_blocks(rest, out + head.size());
    return nb::steal<nb::str>(s);
}

}  // namespace

TV_MODULE(_core, m) {
    m.doc() = "The engine's native JSON codec: the host json module's text, natively.";

    m.def(
        "dumps",
        [](nb::handle value, nb::handle indent, nb::handle default_) {
            const int n = indent_of(indent);
            bind::FromPythonOptions options;
            if (!default_.is_none()) {
                if (default_.ptr() != reinterpret_cast<PyObject *>(&PyUnicode_Type)) {
                    PyErr_SetString(PyExc_TypeError, "default must be None or str");
                    raise_python_error();
                }
                options.default_str = true;
            }
            Value v = bind::from_python(value, options);
            json::Blocks out;
            {
                tv::bind::ReleasedGil release;
                json::write(v, out, n);
            }
            return ascii_str({}, out);
        },
        nb::sig("def dumps(value: object, indent: int | None = None, default: type[str] | None = None) -> str"),
        nb::arg("value").none(), nb::arg("indent").none() = nb::none(), nb::arg("default").none() = nb::none(),
        "JSON text of a value, as json.dumps(value, indent=indent, default=default) writes it\n"
        "(default is None or str).");

    m.def(
        "loads",
        [](nb::handle text) {
            Value v = with_document(text, [](const Document &d) { return d.parse(); });
            nb::object result = bind::to_python(v);
            {
                tv::bind::ReleasedGil release;  // free the tree without holding up other threads
                v = Value();
            }
            return result;
        },
        nb::sig("def loads(text: str | bytes | bytearray) -> typing.Any"),
        nb::arg("text").none(), "The value of a JSON document, as json.loads(text) reads it.");

    m.def(
        "native_roundtrip",
        [](nb::handle text, nb::handle indent) {
            const int n = indent_of(indent);
            // Written back in its own layout, a document comes out as long as
            // it came in: the text goes straight into a str of that length
            // (a text of another length is copied into a str of its own).
            Document d;
            read_document(text, d);
            const size_t length = d.text.size();
            nb::object guess = nb::steal(PyUnicode_New(static_cast<Py_ssize_t>(length), 127));
            if (!guess.is_valid()) raise_python_error();
            char *const memory = static_cast<char *>(PyUnicode_DATA(guess.ptr()));
            json::Blocks rest;
            const size_t head = without_gil(d, [&](const Document &doc) {
                return json::write(doc.parse(), memory, length, rest, n);
            });
            if (head + rest.size != length) return ascii_str({memory, head}, rest);
            copy_blocks(rest, memory + head);
            return nb::borrow<nb::str>(guess);
        },
        nb::sig("def native_roundtrip(text: str | bytes | bytearray, indent: int | None = None) -> str"),
        nb::arg("text").none(), nb::arg("indent").none() = nb::none(),
        "Parses a JSON document and writes it again without making Python objects.");
}
