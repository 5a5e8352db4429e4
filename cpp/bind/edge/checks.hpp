// C API results checked one way across the bindings: a pending Python error
// raised as nb::python_error.
#pragma once

#include <nanobind/nanobind.h>

namespace tv::bind {

namespace nb = nanobind;

// Raises the pending Python error (out of line: the cold end of hot paths).
[[noreturn]] void raise_python_error();

// Raises the pending Python error, if any: after a C API call whose failure
// value is also a valid result (-1, -1.0, NULL from a lookup, the end of an
// iteration).
inline void raise_if_python_error() {
    if (PyErr_Occurred()) raise_python_error();
}

// A double a C API call returned; its failure (-1 with an error set) raised.
inline double checked(double made) {
    if (made == -1 && PyErr_Occurred()) raise_python_error();
    return made;
}

// The new reference a C API call returned, owned; its failure (NULL) raised.
inline nb::object checked(PyObject *made) {
    if (!made) raise_python_error();
    return nb::steal(made);
}

}  // namespace tv::bind
