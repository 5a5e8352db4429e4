/*
 * Implements the script helpers by routing each through the host's own operations (builtins,
 * slicing, format, the import system), so results and errors match those of Python code doing the
 * same.
 */
#include "bind/edge/script.hpp"

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "core/lifetime.hpp"

namespace tv::bind::script {

void print(std::string_view line) { call_method(import_module("builtins"), "print", line); }

std::string text(nb::handle value) { return from_py_str(str_of(value)); }

nb::object prefix(nb::handle value, Py_ssize_t n) {
    // The slice (None, n, None) is the one value[:n] builds, so a negative n counts from the end
    // as it does in Python.
    nb::object slice = nb::steal(PySlice_New(Py_None, nb::int_(n).ptr(), Py_None));
    return get_item(value, slice);
}

std::string head(nb::handle value, Py_ssize_t n) { return text(prefix(value, n)); }

std::string fixed(nb::handle value, int decimals) {
    // decimals 2 gives the spec ".2f", and format(3.14159, ".2f") gives "3.14".
    std::string format(".");
    format.append(std::to_string(decimals)).append("f");
    return from_py_str(formatted(value, to_py_str(format)));
}

nb::list text_list(std::initializer_list<std::string_view> items) {
    nb::list out;
    for (std::string_view item : items) out.append(to_py_str(item));
    return out;
}

const std::string &rule() {
    // Made by lifetime::immortal, so it is never destroyed and the returned reference stays valid
    // for the life of the process.
    static const std::string &line = lifetime::immortal<const std::string>(60, '=');
    return line;
}

nb::object item(nb::handle mapping, const char *key) {
    return get_item(mapping, to_py_str(key));
}

Held get(nb::handle mapping, const char *key, nb::handle fallback) {
    return call_method(mapping, "get", key, fallback);
}

Held get_or(nb::handle mapping, const char *key, nb::handle fallback) {
    auto value = call_method(mapping, "get", key);
    // The fallback is borrowed, so the Held that comes back owns its reference in both cases.
    return truth(value) ? value : Held::borrow(fallback);
}

nb::object import(const char *module) { return import_module(module); }

nb::object package_parent(nb::handle module) {
    nb::object path = import_from("os", "path");
    auto file = call_method(path, "abspath", attr(module, "__file__"));
    // Two dirname steps: for /a/pkg/mod.so the result is /a; take() hands the Held's reference
    // over as a plain object.
    return call_method(path, "dirname", call_method(path, "dirname", file)).take();
}

}  // namespace tv::bind::script
