// Reading stored records with the host's rules: a missing key takes its
// default, a present null stays null, and a value of the wrong kind fails
// with the error the host would raise on it. With them the host's number
// rules that the readers' totals follow (sum(), round(), dict keys as JSON
// writes them), for every family of stores.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/host_math.hpp"
#include "core/host_value.hpp"
#include "core/integers.hpp"
#include "core/value.hpp"

namespace tv::host {

using tv::AttributeError;

// The accessors below return references into their arguments. Each has
// deleted overloads for temporaries, so a reference to a value that dies at
// the end of the statement does not compile: a temporary default is taken by
// value instead (`Value language = get(record, "language", Value("x"))`).

// `record.get(key, fallback)` on a stored record; a record that is not an
// object fails as the host's `.get` would.
const Value &get(const Value &record, std::string_view key, const Value &fallback);
const Value &get(const Value &&record, std::string_view key, const Value &fallback) = delete;
const Value &get(const Value &record, std::string_view key, const Value &&fallback) = delete;
const Value &get(const Value &&record, std::string_view key, const Value &&fallback) = delete;
// The same for a key whose absence counts as the empty text.
const Value &get_or_empty(const Value &record, std::string_view key);
const Value &get_or_empty(const Value &&record, std::string_view key) = delete;
// Fails unless `record` is an object (the host's `.get` on it would fail).
Object &as_record(Value &record);
const Object &as_record(const Value &record);
const Object &as_record(const Value &&record) = delete;

// The text of a value that the host would call a str method on (`.lower()`,
// `.strip()`): fails for anything but text.
const std::string &text_of(const Value &v, const char *method);
const std::string &text_of(const Value &&v, const char *method) = delete;
// A value used where the host takes a path (os.path.normpath and friends).
const std::string &path_text(const Value &v);
const std::string &path_text(const Value &&v) = delete;
// os.path.normpath(record.get("file_path", "")): the path a stored record is
// matched by.
std::string record_path(const Value &record);
// A value walked as a list (`for x in v`, `len(v)`): fails for non-lists.
const Array &list_of(const Value &v);
const Array &list_of(const Value &&v) = delete;

// The text that the host's JSON writer gives a dict key (str, int, float,
// bool or None); other values are unhashable and fail.
std::string key_text(const Value &key);

// Values shared by the readers.
extern const Value &kNull;
extern const Value &kZero;
extern const Value &kEmptyText;
extern const Value &kEmptyList;
extern const Value &kUnknown;  // "unknown", the readers' default name, type and language

// A host number taken from a stored value: an integer of any size (bool
// counts as 0 or 1) or a float.
struct Number {
    bool is_float = false;
    Value integer;  // Int or BigInt, when not a float
    double d = 0;
    Value to_value() const { return is_float ? Value(d) : integer; }
    // float(x); std::overflow_error for an integer past the float range.
    double as_double() const { return is_float ? d : integers::to_double(integer); }
};
// The stored value as a number; anything else fails as the host's `+` with an
// int would ("unsupported operand type(s) for +: 'int' and 'str'").
Number number_of(const Value &v);
// a < b as the host compares numbers (exact between int and float).
bool less(const Number &a, const Number &b);
// a / b as the host divides numbers (b not zero): two integers are divided
// as integers, not first turned into floats.
double divide(const Number &a, const Number &b);

// The host's built-in sum() over numbers, starting at the integer 0: exact
// integers of any size until a float arrives, then compensated float
// summation. Like the host, it leaves its fast paths for plain addition once
// an integer past 64 bits has taken part.
class Sum {
public:
    void add(const Value &v);
    void add(const Number &n);
    Value result() const;

private:
    bool is_float_ = false;
    bool plain_ = false;  // off the fast paths: no more compensation
    Value integer_ = Value(0);
    double f_ = 0, c_ = 0;
};

using hostmath::round_to;

}  // namespace tv::host
