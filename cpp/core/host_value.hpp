// The host's view of engine values, for messages and texts that the host
// would build from them.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace tv {

// type(x).__name__ of the value the host would hold: "NoneType", "bool",
// "int", "float", "str", "list", "dict".
std::string host_type_name(const Value &value);

// len(x) as the host gives it: the items of a list or dict, the characters
// of a text; TypeError("object of type 'int' has no len()") for the others.
long long host_len(const Value &value);

// The host's message for an argument of the wrong type: "Argument 'chunk' has
// incorrect type (expected dict, got list)".
std::string arg_type_message(std::string_view arg, std::string_view expected, std::string_view got);

// The host's message for a value of the wrong type: "Expected dict, got list".
std::string expected_type_message(std::string_view expected, std::string_view got);
// That message as the TypeError for a value the engine holds.
TypeError expected_type_error(std::string_view expected, const Value &got);

// str(x) as the host prints it: "None", "True", "1.0", "abc", "[1, 'a']",
// "{'k': None}".
std::string host_str(const Value &value);

// str(exc) of the host error that an engine exception stands for: what()
// (the engine's errors carry the host's text), except for the encode error,
// whose text is made here ("'utf-8' codec can't encode character '\\udc80' in
// position 3: surrogates not allowed").
std::string host_error_text(const std::exception &error);

// The text of an ordinary failure that an operation reports in its result
// (an interruption or exit request of a foreign object is rethrown: it
// leaves the operation). Call inside a catch handler for `error`.
std::string ordinary_error_text(const std::exception &error);

}  // namespace tv
