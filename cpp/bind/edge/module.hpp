// Module definition for every deliverable.
//
//   TV_MODULE(slicewright, m) { ... bind into m ... }
//
// A module may be executed once per process: importing it again (after it was
// dropped from sys.modules) or from a second interpreter raises ImportError
// with the host's texts. The body also installs the shared exception mapping.
#pragma once

#include <nanobind/nanobind.h>

namespace tv::bind {

namespace nb = nanobind;

// Throws (→ ImportError) when the module `name` was already executed in this
// process; registers the exception translators on first use.
void guard_module(const char *name);

}  // namespace tv::bind

#define TV_MODULE(name, variable)                                      \
    static void tv_module_body_##name(::nanobind::module_ variable);   \
    NB_MODULE(name, tv_module_) {                                      \
        ::tv::bind::guard_module(#name);                               \
        tv_module_body_##name(tv_module_);                             \
    }                                                                  \
    static void tv_module_body_##name(::nanobind::module_ variable)
