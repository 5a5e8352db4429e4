// Argument and result checks with the host's messages:
//   "Argument 'name' has incorrect type (expected str, got int)"
//   "Expected dict, got list"
// Bindings take their arguments as nb::handle / nb::object and check them
// here, before doing anything, so nanobind's own overload errors never show.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bind/edge/held.hpp"
#include "core/host_value.hpp"
#include "core/value.hpp"

namespace tv::bind {

namespace nb = nanobind;

[[noreturn]] void raise_arg_type(const char *name, const char *expected, nb::handle got);

// Exactly `str` (no subclass); None only with the _or_none forms.
std::string arg_str(nb::handle h, const char *name);
std::optional<std::string> arg_str_or_none(nb::handle h, const char *name);
// Exactly `list` / `dict`.
nb::list arg_list(nb::handle h, const char *name);
std::optional<nb::list> arg_list_or_none(nb::handle h, const char *name);
nb::dict arg_dict(nb::handle h, const char *name);
std::optional<nb::dict> arg_dict_or_none(nb::handle h, const char *name);
// Any number as the host's int(x): truncated toward zero, bool counting as
// 0/1, of any size; expected "int". As a Python int (for values that stay
// Python attributes) or as an engine integer (Int, or BigInt past 64 bits).
nb::object arg_int_object(nb::handle h, const char *name);
Value arg_integer(nb::handle h, const char *name);
// The same clamped to the 64-bit range, where the value only bounds a slice
// or a count of something in memory: every value past it acts alike there.
int64_t arg_int_clamped(nb::handle h, const char *name);
std::optional<int64_t> arg_int_clamped_or_none(nb::handle h, const char *name);
// Both at once, for a bound that the engine uses and that is also handed on
// to a Python collaborator or shown in a result: there the host's integer
// goes exactly, as the host passes it on.
struct IntArg {
    nb::object exact;
    int64_t clamped;
};
IntArg arg_int_bound(nb::handle h, const char *name);
std::optional<IntArg> arg_int_bound_or_none(nb::handle h, const char *name);
// A Python int as the host's sequence operations take a size or a count
// (`[x] * n`, `" " * n`): OverflowError("cannot fit 'int' into an
// index-sized integer") past the 64-bit range.
Py_ssize_t index_sized(nb::handle int_object);
// Any number as a double (int or float); expected "float".
double arg_float(nb::handle h, const char *name);
// Exactly bool.
bool arg_bool(nb::handle h, const char *name);

// A declared dict result: passes the object through when it is one (or
// None), else TypeError("Expected dict, got <type>"). A caller's answer is
// checked by the call itself (edge/py_call.hpp).
Held check_dict_result(Held result);

// Short type name as the host prints it in these messages ("int", "NoneType").
std::string type_name(nb::handle h);

// TypeError("Expected list, got str") for a Python object of the wrong type.
TypeError expected_type_error(std::string_view expected, nb::handle got);

}  // namespace tv::bind
