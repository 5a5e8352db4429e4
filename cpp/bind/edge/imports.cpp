#include "bind/edge/imports.hpp"

#include "bind/edge/convert.hpp"

namespace tv::bind {

nb::object name_from(nb::handle module, const char *name) {
    nb::object value = nb::steal(PyObject_GetAttrString(module.ptr(), name));
    if (value.is_valid()) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object file = nb::getattr(module, "__file__", nb::none());
    nb::object where = file.is_none() ? nb::object(nb::str("unknown location")) : nb::object(nb::str(file));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U' (%U)", name,
                 nb::object(nb::str(nb::getattr(module, "__name__", nb::str("?")))).ptr(), where.ptr());
    throw nb::python_error();
}

nb::object import_from(const char *module, const char *name) {
    nb::object fromlist = nb::make_tuple(to_py_str(name));
    nb::object imported = nb::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    if (!imported.is_valid()) throw nb::python_error();
    return name_from(imported, name);
}

double tokens_per_char() {
    return nb::cast<double>(nb::module_::import_("tarvoline_mcp.brisol_coding.models").attr("TOKENS_PER_CHAR_RATIO"));
}

}  // namespace tv::bind
