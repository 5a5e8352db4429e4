#include "edge/script.hpp"

#include "edge/convert.hpp"

namespace tv::bind::script {

void print(std::string_view line) { nb::module_::import_("builtins").attr("print")(to_py_str(line)); }

std::string text(nb::handle value) { return from_py_str(nb::str(value)); }

nb::object prefix(nb::handle value, Py_ssize_t n) {
    nb::object slice = nb::steal(PySlice_New(Py_None, nb::int_(n).ptr(), Py_None));
    nb::object cut = nb::steal(PyObject_GetItem(value.ptr(), slice.ptr()));
    if (!cut.is_valid()) throw nb::python_error();
    return cut;
}

std::string head(nb::handle value, Py_ssize_t n) { return text(prefix(value, n)); }

std::string fixed(nb::handle value, int decimals) {
    std::string format = "." + std::to_string(decimals) + "f";
    nb::object out = nb::steal(PyObject_Format(value.ptr(), to_py_str(format).ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return from_py_str(out);
}

nb::list text_list(std::initializer_list<std::string_view> items) {
    nb::list out;
    for (std::string_view item : items) out.append(to_py_str(item));
    return out;
}

std::string rule() { return std::string(60, '='); }

bool truth(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t == 1;
}

nb::object item(nb::handle mapping, const char *key) {
    nb::object out = nb::steal(PyObject_GetItem(mapping.ptr(), to_py_str(key).ptr()));
    if (!out.is_valid()) throw nb::python_error();
    return out;
}

nb::object get(nb::handle mapping, const char *key, nb::handle fallback) {
    return mapping.attr("get")(to_py_str(key), fallback);
}

nb::object get_or(nb::handle mapping, const char *key, nb::handle fallback) {
    nb::object value = mapping.attr("get")(to_py_str(key));
    return truth(value) ? value : nb::borrow(fallback);
}

nb::module_ import(const char *module) { return nb::module_::import_(module); }

nb::object import_from(const char *module, const char *name) {
    nb::object fromlist = nb::make_tuple(to_py_str(name));
    nb::object imported = nb::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.ptr(), 0));
    if (!imported.is_valid()) throw nb::python_error();
    nb::object value = nb::steal(PyObject_GetAttrString(imported.ptr(), name));
    if (value.is_valid()) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object file = nb::getattr(imported, "__file__", nb::none());
    std::string where = file.is_none() ? "unknown location" : text(file);
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s' (%s)", name, module, where.c_str());
    throw nb::python_error();
}

nb::object package_parent(nb::handle module) {
    nb::object path = nb::module_::import_("os").attr("path");
    nb::object file = path.attr("abspath")(module.attr("__file__"));
    return path.attr("dirname")(path.attr("dirname")(file));
}

}  // namespace tv::bind::script
