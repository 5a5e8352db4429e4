// Module definition for every deliverable.
//
//   TV_MODULE(slicewright, m) { ... bind into m ... }
//
// A module may be executed once per process: importing it again (after it was
// dropped from sys.modules) or from a second interpreter raises ImportError
// with the host's texts. The body also installs the shared exception mapping.
#pragma once

#include <nanobind/nanobind.h>

#include "core/lifetime.hpp"  // a module's process-wide objects are never destroyed

namespace tv::bind {

namespace nb = nanobind;

// Throws (→ ImportError) when the module `name` was already executed in this
// process; registers the exception translators on first use.
void guard_module(const char *name);

// Gives every property of the module's own classes its attribute name, so the
// host's messages name it ("property 'store' of 'X' object has no setter"):
// nanobind makes properties from functions without a name.
void name_properties(nb::module_ module);

using ScriptLoad = void (*)(nb::module_);

// Makes the definition of a script module (see TV_SCRIPT) run `load` after
// the module's own names are bound. Returns `definition`.
PyObject *script_definition(PyObject *definition, const char *name, ScriptLoad load);

}  // namespace tv::bind

#define TV_MODULE(name, variable)                                      \
    static void tv_module_body_##name(::nanobind::module_ variable);   \
    NB_MODULE(name, tv_module_) {                                      \
        ::tv::bind::guard_module(#name);                               \
        tv_module_body_##name(tv_module_);                             \
        ::tv::bind::name_properties(tv_module_);                       \
    }                                                                  \
    static void tv_module_body_##name(::nanobind::module_ variable)

// A script: a module that does its work while it is loaded.
//
//   void bind_names(nb::module_ m) { ... functions, docstring ... }
//   void run(nb::module_ m) { ... the script's load-time work ... }
//   TV_SCRIPT(findtrial, bind_names, run)
//
// `run` sees the module's __name__ and __file__, and an error it raises
// reaches the importer unchanged (the exec step of NB_MODULE would wrap it
// in an ImportError). The module also answers to the name "__main__", so a
// launcher can load it as the main program, which is when the scripts that
// check their own name run.
#define TV_SCRIPT(name, bind_names_fn, load_fn)                                      \
    NB_MODULE(name##_names, tv_module_) {                                             \
        ::tv::bind::guard_module(#name);                                              \
        bind_names_fn(tv_module_);                                                    \
    }                                                                                 \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void) {                              \
        return ::tv::bind::script_definition(PyInit_##name##_names(), #name, load_fn);\
    }                                                                                 \
    extern "C" NB_EXPORT PyObject *PyInit___main__(void) { return PyInit_##name(); }
