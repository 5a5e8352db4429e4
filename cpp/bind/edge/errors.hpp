// Maps the engine's failure types to Python exceptions (registered once by
// start_module). Bindings just let engine exceptions propagate.
#pragma once

#include <nanobind/nanobind.h>

#include "core/json.hpp"

namespace tv::bind {

namespace nb = nanobind;

void register_exception_translators();

// Sets the Python error that the failure being handled stands for, as the
// translators map it (a ForeignError: the caller's own error); RuntimeError
// with its text for a failure they do not know. Called inside a catch block.
void set_python_error();

// Raises json.JSONDecodeError for a parse failure of `doc` (doc may be empty
// when the text is not at hand; lineno/colno then come from the error).
[[noreturn]] void raise_json_decode_error(const json::ParseError &e, nb::handle doc);

}  // namespace tv::bind
