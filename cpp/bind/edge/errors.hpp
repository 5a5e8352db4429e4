// Maps the engine's failure types to Python exceptions (registered once by
// guard_module). Bindings just let engine exceptions propagate.
#pragma once

#include <nanobind/nanobind.h>

#include "core/json.hpp"

namespace tv::bind {

namespace nb = nanobind;

void register_exception_translators();

// Raises json.JSONDecodeError for a parse failure of `doc` (doc may be empty
// when the text is not at hand; lineno/colno then come from the error).
[[noreturn]] void raise_json_decode_error(const json::ParseError &e, nb::handle doc);

}  // namespace tv::bind
