// What the scripts do with the host's objects, in the host's own terms: print
// through its print, text as its str() gives it, prefixes and fixed-point
// numbers as its slicing and format() make them, imports through its import
// system. Each helper raises the host's error where the host would.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "bind/edge/checks.hpp"
#include "bind/edge/held.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"

namespace tv::bind::script {

namespace nb = nanobind;

// print(text): one line through builtins.print, so a host that replaces
// sys.stdout (or print) sees it.
void print(std::string_view text);

// str(value).
std::string text(nb::handle value);
// value[:n]: the first n characters of a text, the first n items of a list.
nb::object prefix(nb::handle value, Py_ssize_t n);
// str(value[:n]).
std::string head(nb::handle value, Py_ssize_t n);
// format(value, ".<decimals>f").
std::string fixed(nb::handle value, int decimals);

// A list of texts.
nb::list text_list(std::initializer_list<std::string_view> items);

// A line of 60 "=".
const std::string &rule();

// mapping[key]: a missing key raises KeyError.
nb::object item(nb::handle mapping, const char *key);
// mapping.get(key, fallback).
Held get(nb::handle mapping, const char *key, nb::handle fallback);
// mapping.get(key) or fallback: a missing, None, zero or empty value falls back.
Held get_or(nb::handle mapping, const char *key, nb::handle fallback);

// import <module>; binds nothing.
nb::object import(const char *module);
using tv::bind::import_from;
using tv::bind::truth;

// os.path.dirname(os.path.dirname(os.path.abspath(module.__file__))): the
// folder that holds the package folder of a script.
nb::object package_parent(nb::handle module);

}  // namespace tv::bind::script
