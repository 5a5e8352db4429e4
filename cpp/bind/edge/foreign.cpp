#include "bind/edge/foreign.hpp"

#include <memory>

#include "bind/edge/convert.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "core/host_value.hpp"

namespace tv::bind {

namespace {

// The original error's exception (its traceback's frames hold the caller's
// objects); restored at most once. The failure that carries it may end
// anywhere in the engine, with or without the GIL.
struct Original {
    Held exception;
    bool restored = false;
    ~Original() {
        HeldGil gil;
        exception.reset();
    }
};

// Whether `name` is set on the object itself.
bool set_on_instance(nb::handle object, const char *name) {
    PyObject **dict = _PyObject_GetDictPtr(object.ptr());
    return dict && *dict && dict_has(*dict, name);
}

// The Python exception a failure is or carries; empty for any other failure
// (or one already restored).
nb::handle python_exception_of(const std::exception &error) {
    if (auto *foreign = dynamic_cast<const layers::ForeignError *>(&error))
        if (auto *original = static_cast<Original *>(foreign->original.get())) return original->exception;
    if (auto *python = dynamic_cast<const nb::python_error *>(&error)) return python->value();
    return {};
}

// str() of a Python exception. str() runs the handlers of pending signals
// first, so the text may fail with the KeyboardInterrupt of a SIGINT that
// arrived meanwhile: that interruption is what goes on, never a failed text.
std::string error_text(nb::handle exception) {
    try {
        return from_py_str(str_of(exception));
    } catch (nb::python_error &failed) {
        if (!failed.matches(PyExc_Exception)) {
            PyException_SetContext(failed.value().ptr(), nb::borrow(exception).release().ptr());
            throw_foreign(failed);
        }
        return "<unprintable error>";
    }
}

}  // namespace

[[noreturn]] void throw_foreign(nb::python_error &error) {
    std::string text = error_text(error.value());
    bool interrupt = !error.matches(PyExc_Exception);
    auto original = std::make_shared<Original>();
    original->exception = taken(error);
    throw layers::ForeignError(std::move(text), std::move(original), interrupt);
}

void raise_foreign(const layers::ForeignError &error) {
    auto *original = static_cast<Original *>(error.original.get());
    if (original && !original->restored) {
        original->restored = true;
        PyErr_SetRaisedException(original->exception.take().release().ptr());
    } else {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
}

bool is_python_error(const std::exception &error, PyObject *type) {
    nb::handle exception = python_exception_of(error);
    if (!exception.is_valid()) return false;
    HeldGil gil;
    return PyErr_GivenExceptionMatches(exception.ptr(), type) != 0;
}

Held python_error_value(const std::exception &error) {
    nb::handle exception = python_exception_of(error);
    HeldGil gil;
    return Held::borrow(exception.is_valid() ? exception : nb::none());
}

bool passes_on(const std::exception &error) {
    if (layers::passes_on(error)) return true;
    auto *python = dynamic_cast<const nb::python_error *>(&error);
    if (!python) return false;
    HeldGil gil;
    return !python->matches(PyExc_Exception);
}

void discard_as_unraisable(const std::exception &error, const char *context) {
    HeldGil gil;
    if (nb::handle exception = python_exception_of(error); exception.is_valid()) {
        PyErr_SetRaisedException(nb::borrow(exception).release().ptr());
        nb::python_error().discard_as_unraisable(context);
        return;
    }
    PyErr_SetString(PyExc_RuntimeError, error.what());
    nb::python_error().discard_as_unraisable(context);
}

bool ours_as_is(nb::handle object, nb::handle ours, std::initializer_list<const char *> operations) {
    if (!ours.is_valid() || !object.type().is(ours)) return false;
    for (const char *name : operations)
        if (set_on_instance(object, name)) return false;
    return true;
}

bool keeps_ours(nb::handle object, nb::handle ours, const char *name) {
    if (set_on_instance(object, name)) return false;
    nb::handle type = object.type();
    return type.is(ours) || attr(type, name).is(attr(ours, name));
}

Value from_foreign(nb::handle obj) { return from_python(obj, FromPythonOptions{true}); }

std::string exception_text(const std::exception &error) {
    if (auto *python = dynamic_cast<const nb::python_error *>(&error)) {
        HeldGil gil;
        return error_text(python->value());
    }
    return host_error_text(error);
}

}  // namespace tv::bind
