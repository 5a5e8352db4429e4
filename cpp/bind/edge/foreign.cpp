#include "bind/edge/foreign.hpp"

#include <memory>

#include "bind/edge/convert.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "core/host_value.hpp"

namespace tv::bind {

namespace {

// The original error; restored at most once.
struct Original {
    nb::python_error error;
    bool restored = false;
};

// Whether `name` is set on the object itself.
bool set_on_instance(nb::handle object, const char *name) {
    PyObject **dict = _PyObject_GetDictPtr(object.ptr());
    return dict && *dict && dict_has(*dict, name);
}

// The Python error a failure is or carries; nullptr for any other failure.
nb::python_error *python_error_of(const std::exception &error) {
    if (auto *foreign = dynamic_cast<const layers::ForeignError *>(&error))
        if (auto *original = static_cast<Original *>(foreign->original.get())) return &original->error;
    return dynamic_cast<nb::python_error *>(const_cast<std::exception *>(&error));
}

// str() of a Python error. str() runs the handlers of pending signals
// first, so the text may fail with the KeyboardInterrupt of a SIGINT that
// arrived meanwhile: that interruption is what goes on, never a failed text.
std::string error_text(nb::python_error &error) {
    try {
        return from_py_str(str_of(error.value()));
    } catch (nb::python_error &failed) {
        if (!failed.matches(PyExc_Exception)) {
            PyException_SetContext(failed.value().ptr(), nb::borrow(error.value()).release().ptr());
            throw_foreign(failed);
        }
        return "<unprintable error>";
    }
}

}  // namespace

[[noreturn]] void throw_foreign(nb::python_error &error) {
    std::string text = error_text(error);
    bool interrupt = !error.matches(PyExc_Exception);
    auto original = std::make_shared<Original>(Original{std::move(error)});
    throw layers::ForeignError(std::move(text), std::move(original), interrupt);
}

void raise_foreign(const layers::ForeignError &error) {
    auto *original = static_cast<Original *>(error.original.get());
    if (original && !original->restored) {
        original->restored = true;
        original->error.restore();
    } else {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
}

bool is_python_error(const std::exception &error, PyObject *type) {
    const nb::python_error *python = python_error_of(error);
    if (!python) return false;
    HeldGil gil;
    return python->matches(type);
}

nb::object python_error_value(const std::exception &error) {
    const nb::python_error *python = python_error_of(error);
    HeldGil gil;
    return python ? nb::borrow(python->value()) : nb::none();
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
    if (nb::python_error *python = python_error_of(error)) {
        python->discard_as_unraisable(context);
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
        return error_text(*const_cast<nb::python_error *>(python));
    }
    return host_error_text(error);
}

}  // namespace tv::bind
