#include "bind/edge/args.hpp"

#include <climits>

#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "core/integers.hpp"

namespace tv::bind {

std::string type_name(nb::handle h) {
    return Py_TYPE(h.ptr())->tp_name;
}

void raise_arg_type(const char *name, const char *expected, nb::handle got) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 name, expected, Py_TYPE(got.ptr())->tp_name);
    throw nb::python_error();
}

std::string arg_str(nb::handle h, const char *name) {
    if (!PyUnicode_CheckExact(h.ptr())) raise_arg_type(name, "str", h);
    return from_py_str(h);
}

std::optional<std::string> arg_str_or_none(nb::handle h, const char *name) {
    if (h.is_none()) return std::nullopt;
    return arg_str(h, name);
}

nb::list arg_list(nb::handle h, const char *name) {
    if (!PyList_CheckExact(h.ptr())) raise_arg_type(name, "list", h);
    return nb::borrow<nb::list>(h);
}

std::optional<nb::list> arg_list_or_none(nb::handle h, const char *name) {
    if (h.is_none()) return std::nullopt;
    return arg_list(h, name);
}

nb::dict arg_dict(nb::handle h, const char *name) {
    if (!PyDict_CheckExact(h.ptr())) raise_arg_type(name, "dict", h);
    return nb::borrow<nb::dict>(h);
}

std::optional<nb::dict> arg_dict_or_none(nb::handle h, const char *name) {
    if (h.is_none()) return std::nullopt;
    return arg_dict(h, name);
}

nb::object arg_int_object(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow(h);
    PyObject *whole = nullptr;
    if (PyLong_Check(o))  // bool and other int subclasses: their plain int value
        whole = parked(PyNumber_Index, o);
    else if (PyFloat_Check(o))  // fails for NaN and infinity as int(x) does
        whole = PyLong_FromDouble(PyFloat_AS_DOUBLE(o));
    else
        raise_arg_type(name, "int", h);
    if (!whole) throw nb::python_error();
    return nb::steal(whole);
}

Value arg_integer(nb::handle h, const char *name) { return from_python(arg_int_object(h, name)); }

int64_t arg_int_clamped(nb::handle h, const char *name) { return integers::saturated(arg_integer(h, name)); }

std::optional<int64_t> arg_int_clamped_or_none(nb::handle h, const char *name) {
    if (h.is_none()) return std::nullopt;
    return arg_int_clamped(h, name);
}

IntArg arg_int_bound(nb::handle h, const char *name) {
    nb::object exact = arg_int_object(h, name);
    int overflow = 0;
    long long v = parked(PyLong_AsLongLongAndOverflow, exact.ptr(), &overflow);
    if (overflow) v = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return {std::move(exact), v};
}

std::optional<IntArg> arg_int_bound_or_none(nb::handle h, const char *name) {
    if (h.is_none()) return std::nullopt;
    return arg_int_bound(h, name);
}

Py_ssize_t index_sized(nb::handle int_object) {
    Py_ssize_t n = parked(PyNumber_AsSsize_t, int_object.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) throw nb::python_error();
    return n;
}

double arg_float(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_Check(o)) return checked(parked(PyLong_AsDouble, o));
    raise_arg_type(name, "float", h);
}

bool arg_bool(nb::handle h, const char *name) {
    if (!PyBool_Check(h.ptr())) raise_arg_type(name, "bool", h);
    return h.ptr() == Py_True;
}

TypeError expected_type_error(std::string_view expected, nb::handle got) {
    return TypeError(expected_type_message(expected, bind::type_name(got)));
}

Held check_dict_result(Held result) {
    if (!result.is_none() && !PyDict_CheckExact(result.ptr())) throw expected_type_error("dict", result);
    return result;
}

}  // namespace tv::bind
