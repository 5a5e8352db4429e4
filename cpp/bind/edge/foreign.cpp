#include "bind/edge/foreign.hpp"

#include <memory>

#include "bind/edge/convert.hpp"
#include "core/host_value.hpp"

namespace tv::bind {

namespace {

// The original error; restored at most once.
struct Original {
    nb::python_error error;
    bool restored = false;
};

}  // namespace

[[noreturn]] void throw_foreign(nb::python_error &error) {
    std::string text;
    try {
        text = from_py_str(nb::str(error.value()));
    } catch (nb::python_error &) {
        text = "<unprintable error>";
    }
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

bool sets_an_operation(nb::handle object, std::initializer_list<const char *> names) {
    PyObject **dict = _PyObject_GetDictPtr(object.ptr());
    if (!dict || !*dict) return false;
    for (const char *name : names)
        if (PyDict_GetItemString(*dict, name)) return true;
    return false;
}

Value from_foreign(nb::handle obj) { return from_python(obj, FromPythonOptions{true}); }

std::string exception_text(const std::exception &error) {
    if (auto *python = dynamic_cast<const nb::python_error *>(&error)) {
        nb::gil_scoped_acquire gil;
        try {
            return from_py_str(nb::str(python->value()));
        } catch (nb::python_error &) {
            return "<unprintable error>";
        }
    }
    return host_error_text(error);
}

}  // namespace tv::bind
