/*
 * Checks each binding argument against the exact type the host expects and converts it, raising
 * the host's TypeError text when it does not match. The _or_none forms turn None into an empty
 * optional and otherwise defer to the plain form. All integer forms start from arg_int_object, so
 * each follows one int(x) conversion before being clamped, widened or kept exact.
 */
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

// The error is set first and then thrown as nb::python_error, so it reaches the caller with this
// message; each %.200s caps a name at 200 bytes.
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

// Yields an exact int. An exact int is borrowed as it is, an int subclass such as True becomes its
// plain value (1), and a float is truncated toward zero, so 2.9 gives 2 and -2.9 gives -2. No
// return follows the raise because raise_arg_type never returns.
nb::object arg_int_object(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (PyLong_CheckExact(o)) return nb::borrow(h);
    if (PyLong_Check(o)) return as_index(h);  // bool and other int subclasses: their plain int value
    if (PyFloat_Check(o)) return checked(PyLong_FromDouble(PyFloat_AS_DOUBLE(o)));  // fails for NaN and infinity as int(x) does
    raise_arg_type(name, "int", h);
}

Value arg_integer(nb::handle h, const char *name) { return from_python(arg_int_object(h, name)); }

int64_t arg_int_clamped(nb::handle h, const char *name) { return integers::saturated(arg_integer(h, name)); }

std::optional<int64_t> arg_int_clamped_or_none(nb::handle h, const char *name) {
    if (h.is_none()) return std::nullopt;
    return arg_int_clamped(h, name);
}

// The sign of overflow picks the limit, so 2**70 clamps to LLONG_MAX and -2**70 to LLONG_MIN,
// while exact still holds the full int.
IntArg arg_int_bound(nb::handle h, const char *name) {
    nb::object exact = arg_int_object(h, name);
    int overflow = 0;
    long long v = as_long_long(exact, &overflow);
    if (overflow) v = overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return {std::move(exact), v};
}

std::optional<IntArg> arg_int_bound_or_none(nb::handle h, const char *name) {
    if (h.is_none()) return std::nullopt;
    return arg_int_bound(h, name);
}

Py_ssize_t index_sized(nb::handle int_object) {
    return as_ssize(int_object, PyExc_OverflowError);
}

double arg_float(nb::handle h, const char *name) {
    PyObject *o = h.ptr();
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_Check(o)) return int_as_double(h);
    raise_arg_type(name, "float", h);
}

// Only True and False pass this check, so comparing with Py_True gives the value.
bool arg_bool(nb::handle h, const char *name) {
    if (!PyBool_Check(h.ptr())) raise_arg_type(name, "bool", h);
    return h.ptr() == Py_True;
}

TypeError expected_type_error(std::string_view expected, nb::handle got) {
    return TypeError(expected_type_message(expected, bind::type_name(got)));
}

// None passes unchanged; any other object that is not exactly a dict, a dict subclass included,
// raises.
Held check_dict_result(Held result) {
    if (!result.is_none() && !PyDict_CheckExact(result.ptr())) throw expected_type_error("dict", result);
    return result;
}

}  // namespace tv::bind
