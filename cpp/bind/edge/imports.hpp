// `from module import name` as the host does it, for modules that take names
// from a sibling or an outside module when they load or at each call.
#pragma once

#include <nanobind/nanobind.h>

namespace tv::bind {

namespace nb = nanobind;

// `name` as `module` holds it now; a missing name is the host's ImportError
// "cannot import name 'x' from 'pkg.mod' (/path/to/mod.so)".
nb::object name_from(nb::handle module, const char *name);

// from <module> import <name>: imports the module (the name may be a submodule).
nb::object import_from(const char *module, const char *name);

// The code model layer's TOKENS_PER_CHAR_RATIO, as it stands at each use.
double tokens_per_char();

}  // namespace tv::bind
