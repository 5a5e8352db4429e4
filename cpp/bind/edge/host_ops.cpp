#include "bind/edge/host_ops.hpp"

namespace tv::bind {

nb::object attr_or(nb::handle object, const char *name, nb::handle fallback) {
    PyObject *found = nullptr;
    if (parked(PyObject_GetOptionalAttrString, object.ptr(), name, &found) < 0) raise_python_error();
    return found ? nb::steal(found) : nb::borrow(fallback);
}

bool has_attr(nb::handle object, const char *name) {
    int r = parked(PyObject_HasAttrStringWithError, object.ptr(), name);
    if (r < 0) raise_python_error();
    return r == 1;
}

void set_attr(nb::handle object, const char *name, nb::handle value) {
    if (parked(PyObject_SetAttrString, object.ptr(), name, value.ptr()) < 0) raise_python_error();
}

void set_item(nb::handle object, nb::handle key, nb::handle value) {
    if (parked(PyObject_SetItem, object.ptr(), key.ptr(), value.ptr()) < 0) raise_python_error();
}

nb::object dict_item(nb::handle dict, nb::handle key) {
    nb::object found = dict_get(dict, key);
    if (!found.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        raise_python_error();
    }
    return found;
}

nb::object dict_get(nb::handle dict, nb::handle key) {
    PyObject *found = nullptr;
    if (parked(PyDict_GetItemRef, dict.ptr(), key.ptr(), &found) < 0) raise_python_error();
    return nb::steal(found);
}

nb::object dict_get(nb::handle dict, const char *key) {
    PyObject *found = nullptr;
    if (parked(PyDict_GetItemStringRef, dict.ptr(), key, &found) < 0) raise_python_error();
    return nb::steal(found);
}

bool dict_has(PyObject *dict, const char *key) {
    PyObject *found = nullptr;
    int r = parked(PyDict_GetItemStringRef, dict, key, &found);
    if (r < 0) raise_python_error();
    Py_XDECREF(found);
    return r == 1;
}

void dict_set(nb::handle dict, nb::handle key, nb::handle value) {
    if (parked(PyDict_SetItem, dict.ptr(), key.ptr(), value.ptr()) < 0) raise_python_error();
}

bool dict_contains(nb::handle dict, nb::handle key) {
    int r = parked(PyDict_Contains, dict.ptr(), key.ptr());
    if (r < 0) raise_python_error();
    return r == 1;
}

void dict_merge(nb::handle dict, nb::handle mapping) {
    if (parked(PyDict_Merge, dict.ptr(), mapping.ptr(), 1) < 0) raise_python_error();
}

void set_add(nb::handle set, nb::handle key) {
    if (parked(PySet_Add, set.ptr(), key.ptr()) < 0) raise_python_error();
}

bool set_contains(nb::handle set, nb::handle key) {
    int r = parked(PySet_Contains, set.ptr(), key.ptr());
    if (r < 0) raise_python_error();
    return r == 1;
}

long long as_long_long(nb::handle object, int *overflow) {
    long long v = parked(PyLong_AsLongLongAndOverflow, object.ptr(), overflow);
    if (v == -1 && !*overflow) raise_if_python_error();
    return v;
}

Py_ssize_t as_ssize(nb::handle object, PyObject *error) {
    Py_ssize_t n = parked(PyNumber_AsSsize_t, object.ptr(), error);
    if (n == -1) raise_if_python_error();
    return n;
}

}  // namespace tv::bind
