/*
 * Turns the engine's C++ failures into Python exceptions. translate rethrows the pending exception
 * and lets its catch clauses choose the Python type. The first clause that matches wins, so a type
 * listed earlier takes precedence over any base of it listed later. nanobind runs translate
 * through the translator that register_exception_translators installs, and set_python_error calls
 * it directly inside a catch block. make_json_decode_error builds the JSONDecodeError used both by
 * translate and by raise_json_decode_error.
 */
#include "bind/edge/errors.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "core/errors.hpp"

namespace tv::bind {

namespace {

void set_error(PyObject *type, const char *message) { PyErr_SetString(type, message); }

void set_os_error(const files::OSError &e) {
    // OSError(errno, strerror, filename, None, filename2) picks the subclass
    // (FileNotFoundError...) and prints "[Errno 2] No such file or directory:
    // 'x.py'"; errno 0 stands for None ("[Errno None] None: 'dl'").
    nb::object err = e.err ? nb::object(nb::int_(e.err)) : nb::none();
    // The reason is passed only with a real errno. With errno 0, both errno and strerror are None.
    nb::object reason = e.err ? nb::object(to_py_str(e.reason)) : nb::none();
    nb::handle os_error = PyExc_OSError;
    Held exc;
    if (!e.has_path)
        exc = call_object(os_error, err, reason);
    else if (e.has_path2)
        exc = call_object(os_error, err, reason, e.path, nb::none(), e.path2);
    else
        exc = call_object(os_error, err, reason, e.path);
    // The error is raised with the instance's own type, so the subclass that OSError's constructor
    // picked (FileNotFoundError for errno 2, say) is the one Python sees.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
}

void set_decode_error(const files::UnicodeDecodeError &e) {
    // The encoding is always utf-8. start and end are offsets into the bytes passed here.
    auto exc = call_object(PyExc_UnicodeDecodeError, "utf-8", nb::bytes(e.object.data(), e.object.size()),
                                 e.start, e.end, e.reason.c_str());
    PyErr_SetObject(PyExc_UnicodeDecodeError, exc.ptr());
}

void set_encode_error(const UnicodeEncodeError &e) {
    Held exc =
        call_object(PyExc_UnicodeEncodeError, "utf-8", e.object, e.start, e.end, "surrogates not allowed");
    PyErr_SetObject(PyExc_UnicodeEncodeError, exc.ptr());
}

Held make_json_decode_error(const json::ParseError &e, nb::handle doc) {
    nb::object cls = import_from("json", "JSONDecodeError");
    // Given a str document, JSONDecodeError's own __init__ derives lineno and colno from doc and
    // pos.
    if (doc.is_valid() && PyUnicode_Check(doc.ptr())) return call_object(cls, e.msg, doc, e.pos);
    // The document is not at hand as a Python string: fill in what
    // JSONDecodeError.__init__ would have computed from it.
    auto exc = call_method(cls, "__new__", cls);
    nb::str text = nb::str("{}: line {} column {} (char {})").format(to_py_str(e.msg), e.lineno, e.colno, e.pos);
    call_method(nb::borrow(PyExc_ValueError), "__init__", exc, text);
    set_attr(exc, "msg", to_py_str(e.msg));
    // doc is the empty string because the document text is not available here.
    set_attr(exc, "doc", nb::str(""));
    set_attr(exc, "pos", e.pos);
    set_attr(exc, "lineno", e.lineno);
    set_attr(exc, "colno", e.colno);
    return exc;
}

void translate(const std::exception_ptr &p, void *) {
    try {
        // Rethrowing lets the typed catch clauses below pick the mapping. A type none of them
        // lists leaves no Python error set.
        std::rethrow_exception(p);
    } catch (const json::ParseError &e) {
        Held exc = make_json_decode_error(e, nb::handle());
        // The host's message stays as it is; which store file it was is a note.
        if (!e.file.empty()) call_method(exc, "add_note", to_py_str("while reading " + e.file));
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    } catch (const json::DepthError &e) {
        set_error(PyExc_RecursionError, e.what());
    } catch (const json::DecodeError &e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const files::OSError &e) {
        set_os_error(e);
    } catch (const files::UnicodeDecodeError &e) {
        set_decode_error(e);
    } catch (const UnicodeEncodeError &e) {
        set_encode_error(e);
    } catch (const TypeError &e) {
        set_error(PyExc_TypeError, e.what());
    } catch (const ValueError &e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const KeyError &e) {
        set_error(PyExc_KeyError, e.what());
    } catch (const ReentrantWrite &e) {
        set_error(PyExc_RuntimeError, e.what());
    } catch (const AttributeError &e) {
        set_error(PyExc_AttributeError, e.what());
    } catch (const RegexError &e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const layers::ForeignError &e) {
        raise_foreign(e);
    }
}

}  // namespace

void register_exception_translators() {
    // Called once per module (from start_module). nanobind tries translators in
    // turn, so a second registration by another module is harmless.
    nb::register_exception_translator(translate, nullptr);
}

void set_python_error() {
    try {
        // A bare throw rethrows the exception being handled, so this works only inside a catch
        // block. With none active, the runtime calls std::terminate.
        throw;
    } catch (nb::python_error &e) {
        // A python_error already carries its Python exception, and restore puts it back as the
        // current error unchanged.
        e.restore();
        return;
    } catch (const std::exception &e) {
        translate(std::current_exception(), nullptr);
        // translate sets nothing for a type it does not list, so such a failure becomes a
        // RuntimeError with its what() text. An exception not derived from std::exception leaves
        // this function uncaught.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

void raise_json_decode_error(const json::ParseError &e, nb::handle doc) {
    Held exc = make_json_decode_error(e, doc);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    // The new python_error picks up the error that was just set.
    throw nb::python_error();
}

}  // namespace tv::bind
