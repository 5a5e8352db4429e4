// Module definition for every deliverable.
//
//   TV_MODULE(slicewright, m) { ... bind into m ... }
//
// A module may be executed once per process: importing it again (after it was
// dropped from sys.modules) or from a second interpreter raises ImportError
// with the host's texts. The check runs before nanobind's own exec step, which
// would otherwise bind the module's copy of nanobind to the refusing
// interpreter's type registry for good. The body also installs the shared
// exception mapping.
#pragma once

#include <nanobind/nanobind.h>

#include "core/lifetime.hpp"  // a module's process-wide objects are never destroyed

namespace tv::bind {

namespace nb = nanobind;

// The once-per-process work of a module's first execution, before any of its
// names is bound: the terminate handler that parks threads the finalizing
// interpreter ends (with the leak report's exit hooks), the exception
// translators.
void start_module();

// Gives every property of the module's own classes its attribute name, so the
// host's messages name it ("property 'store' of 'X' object has no setter"):
// nanobind makes properties from functions without a name.
void name_properties(nb::module_ module);

using ScriptLoad = void (*)(nb::module_);

// Names nanobind's definition `name` and puts the guard before its exec step;
// a script's (see TV_SCRIPT) also runs `load` after the module's own names are
// bound. Returns `definition`.
PyObject *module_definition(PyObject *definition, const char *name, ScriptLoad load = nullptr);

}  // namespace tv::bind

#define TV_MODULE(name, variable)                                                 \
    static void tv_module_body_##name(::nanobind::module_ variable);              \
    NB_MODULE(name##_names, tv_module_) {                                         \
        ::tv::bind::start_module();                                               \
        tv_module_body_##name(tv_module_);                                        \
        ::tv::bind::name_properties(tv_module_);                                  \
    }                                                                             \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void) {                          \
        return ::tv::bind::module_definition(PyInit_##name##_names(), #name);     \
    }                                                                             \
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
        ::tv::bind::start_module();                                                   \
        bind_names_fn(tv_module_);                                                    \
    }                                                                                 \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void) {                              \
        return ::tv::bind::module_definition(PyInit_##name##_names(), #name, load_fn);\
    }                                                                                 \
    extern "C" NB_EXPORT PyObject *PyInit___main__(void) { return PyInit_##name(); }
