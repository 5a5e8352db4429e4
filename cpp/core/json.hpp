// JSON text exactly as the host's `json` module reads and writes it.
//
// Writing matches `json.dumps(value, ensure_ascii=True)` with either the
// compact separators (", " and ": ") or `indent=N` ("," + new line, ": ").
// Reading matches `json.loads`: NaN/Infinity and big integers accepted, a
// duplicate key keeps the last value at the first key's position, nesting
// depth is bounded.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "value.hpp"

namespace tv::json {

// A syntax error, carrying what `json.JSONDecodeError` carries. Positions count
// code points, as the host's do.
struct ParseError : std::runtime_error {
    ParseError(std::string msg, size_t pos, size_t lineno, size_t colno);
    std::string msg;   // "Expecting value"
    size_t pos;        // code point offset into the document
    size_t lineno;     // 1-based
    size_t colno;      // 1-based
};

// The document is not valid UTF-8 (the host raises UnicodeDecodeError while
// decoding the bytes, before parsing).
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Deeper nesting than this fails with RecursionError-like `DepthError`.
inline constexpr size_t kMaxDepth = 900;
struct DepthError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a whole document. The text is UTF-8 (lone surrogates encoded as
// their 3-byte form are accepted, as they come from host strings).
Value parse(std::string_view text);

// indent < 0: compact text; indent >= 0: the host's indented layout.
void write(const Value &value, std::string &out, int indent = -1);
std::string dumps(const Value &value, int indent = -1);

// repr() of a double as the host prints it in JSON ("1.0", "1e-05", "NaN").
void write_double(double d, std::string &out);

}  // namespace tv::json
