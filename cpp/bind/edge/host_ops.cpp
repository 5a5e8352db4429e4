/*
 * Wraps CPython calls on attributes, dicts, sets, sequences and numbers so that each runs through
 * `parked` and a failure reported by the C API (a negative status, or null where an object was
 * due) goes to raise_python_error instead of being left pending. Lookups that may find nothing
 * return an invalid object or a fallback rather than raising, and the snapshot helpers copy a
 * container into a tuple the caller can read while others change the original.
 */
#include "bind/edge/host_ops.hpp"

namespace tv::bind {

// A missing attribute gives a new reference to `fallback`, and only errors other than
// AttributeError are raised, since PyObject_GetOptionalAttrString returns 0 for an absent name and
// -1 for any other failure.
nb::object attr_or(nb::handle object, const char *name, nb::handle fallback) {
    PyObject *found = nullptr;
    if (parked(PyObject_GetOptionalAttrString, object.ptr(), name, &found) < 0) raise_python_error();
    return found ? nb::steal(found) : nb::borrow(fallback);
}

nb::object attr_or(nb::handle object, nb::handle name, nb::handle fallback) {
    PyObject *found = nullptr;
    if (parked(PyObject_GetOptionalAttr, object.ptr(), name.ptr(), &found) < 0) raise_python_error();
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

// Raises KeyError carrying the key itself, as `d[key]` does.
nb::object dict_item(nb::handle dict, nb::handle key) {
    nb::object found = dict_get(dict, key);
    if (!found.is_valid()) {
        PyErr_SetObject(PyExc_KeyError, key.ptr());
        raise_python_error();
    }
    return found;
}

// An absent key gives an invalid object, not None, so callers test is_valid().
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

// The found value is only needed for the 1/0/-1 status, so its new reference is dropped at once.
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

// A null result pointer makes the pop a plain discard: a missing key is no error.
void dict_discard(nb::handle dict, const char *key) {
    if (parked(PyDict_PopString, dict.ptr(), key, static_cast<PyObject **>(nullptr)) < 0) raise_python_error();
}

// Override 1: values from `mapping` replace those already under equal keys.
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

namespace {

nb::tuple made_tuple(PyObject *made) { return nb::steal<nb::tuple>(checked(made).release()); }

}  // namespace

// Lists are copied through PyList_AsTuple, so later changes to the list do not reach the result.
// With `not_iterable` set, only a TypeError from getting the iterator is replaced by that text;
// any other error stands.
nb::tuple snapshot(nb::handle object, const char *not_iterable) {
    PyObject *o = object.ptr();
    if (PyTuple_Check(o)) return made_tuple(PyTuple_GetSlice(o, 0, PY_SSIZE_T_MAX));
    if (PyList_Check(o)) return made_tuple(PyList_AsTuple(o));
    if (!not_iterable) return made_tuple(parked(PySequence_Tuple, o));
    PyObject *iterator = parked(PyObject_GetIter, o);
    if (!iterator) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) PyErr_SetString(PyExc_TypeError, not_iterable);
        raise_python_error();
    }
    // Keeps the iterator alive while PySequence_Tuple drains it.
    nb::object held = nb::steal(iterator);
    return made_tuple(parked(PySequence_Tuple, iterator));
}

nb::tuple items_snapshot(nb::handle dict) {
    nb::object items = checked(PyDict_Items(dict.ptr()));
    return made_tuple(PyList_AsTuple(items.ptr()));
}

// Only an exact list of exact floats passes: for [1.0, 2] the int fails the check, `out` is
// cleared and false is returned.
bool exact_floats(nb::handle list, std::vector<double> &out) {
    PyObject *o = list.ptr();
    if (!PyList_CheckExact(o)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(o);
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *item = PyList_GET_ITEM(o, i);
        if (!PyFloat_CheckExact(item)) {
            out.clear();
            return false;
        }
        out.push_back(PyFloat_AS_DOUBLE(item));
    }
    return true;
}

// -1 is both a real value and the error signal; with `*overflow` set to ±1 it means out of range
// and no error is pending, so only -1 with no overflow needs the check.
long long as_long_long(nb::handle object, int *overflow) {
    long long v = parked(PyLong_AsLongLongAndOverflow, object.ptr(), overflow);
    if (v == -1 && !*overflow) raise_if_python_error();
    return v;
}

// -1 may be a real value, so only a pending error marks failure; `error` is the exception type
// raised on overflow.
Py_ssize_t as_ssize(nb::handle object, PyObject *error) {
    Py_ssize_t n = parked(PyNumber_AsSsize_t, object.ptr(), error);
    if (n == -1) raise_if_python_error();
    return n;
}

}  // namespace tv::bind
