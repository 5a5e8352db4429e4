/*
 * Implements `from module import name`: name_from reads the attribute and turns only an
 * AttributeError into the host's ImportError, naming the module and its __file__ or "unknown
 * location". import_from first imports with a fromlist, and tokens_per_char repeats that import at
 * each call.
 */
#include "bind/edge/imports.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"

namespace tv::bind {

nb::object name_from(nb::handle module, const char *name) {
    try {
        return attr(module, name);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    nb::object file = attr_or(module, "__file__", nb::none());
    nb::object where = file.is_none() ? nb::object(nb::str("unknown location")) : nb::object(str_of(file));
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%U' (%U)", name,
                 nb::object(str_of(attr_or(module, "__name__", nb::str("?")))).ptr(), where.ptr());
    throw nb::python_error();
}

nb::object import_from(const char *module, const char *name) {
    // The fromlist loads `name` when it is a submodule, so the attribute read finds it.
    nb::object fromlist = nb::make_tuple(to_py_str(name));
    return name_from(import_with_fromlist(to_py_str(module), fromlist), name);
}

double tokens_per_char() {
    return as_double(import_from("tarvoline_mcp.brisol_coding.models", "TOKENS_PER_CHAR_RATIO"));
}

}  // namespace tv::bind
