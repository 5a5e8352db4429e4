#include "bind/edge/checks.hpp"

namespace tv::bind {

void raise_python_error() { throw nb::python_error(); }

bool truth(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) raise_python_error();
    return t == 1;
}

}  // namespace tv::bind
