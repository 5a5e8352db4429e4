// JSON text exactly as the host's `json` module reads and writes it.
//
// Writing matches `json.dumps(value, ensure_ascii=True)` with either the
// compact separators (", " and ": ") or `indent=N` ("," + new line, ": "):
// every character outside U+0020-U+007E escaped with lower-case hex, astral
// characters as surrogate pairs, floats as repr(), integers of any size.
// Reading matches `json.loads`: NaN/Infinity and big integers accepted, a
// duplicate key keeps the last value at the first key's position, the
// host's error messages and positions, nesting depth bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/value.hpp"

namespace tv::json {

// Deeper nesting than this fails with `DepthError` (the host's RecursionError:
// "maximum recursion depth exceeded while decoding a JSON array from a unicode
// string"), reading and writing alike; nothing recurses on the native stack
// beyond it.
inline constexpr size_t kMaxDepth = 900;

// The host refuses to read integers longer than this many digits (its default
// int conversion limit); parse() raises tv::ValueError with the host's text.
inline constexpr size_t kMaxIntDigits = 4300;

// Parses a whole document. The text is UTF-8 (lone surrogates encoded as
// their 3-byte form are accepted, as they come from host strings). Throws
// DecodeError, ParseError, DepthError or tv::ValueError.
Value parse(std::string_view text);
// As parse(), for text already known to be valid UTF-8 in the sense above
// (the UTF-8 form of a host str is): the decoding check is left out.
Value parse_valid_utf8(std::string_view text);

// indent < 0: compact text; indent >= 0: the host's indented layout.
// sort_keys: members in code point order of their keys, as sort_keys=True.
// Throws DepthError beyond kMaxDepth.
void write(const Value &value, std::string &out, int indent = -1, bool sort_keys = false);
std::string dumps(const Value &value, int indent = -1, bool sort_keys = false);

// The text handed to `put` a block at a time, for a caller that passes it on
// without holding it whole. `within`: the levels of a document written
// around the value (an item of a list file is one level down), which the
// depth bound counts. `shift`: the levels of indentation each new line
// carries besides its own, for a value written where it stands nested in an
// indented document.
void write(const Value &value, const std::function<void(std::string_view)> &put, int indent = -1,
           bool sort_keys = false, size_t within = 0, size_t shift = 0);

// The text as a series of blocks, for a caller that copies it once into
// memory of its own (a host str, say) sized by `size`.
struct Blocks {
    struct Block {
        std::unique_ptr<char[]> data;
        size_t size;
    };
    std::vector<Block> blocks;
    size_t size = 0;  // of the whole text
};
void write(const Value &value, Blocks &out, int indent = -1, bool sort_keys = false);
// Writes the text into the caller's memory[0, capacity) as far as it goes
// there (the writer keeps some room ahead of itself, so it may stop a few
// KB short of the end), and the rest into `rest`; returns how much went into
// memory. For a caller that can guess the length (a document written back
// in its own layout comes out as long as it came in).
size_t write(const Value &value, char *memory, size_t capacity, Blocks &rest, int indent = -1,
             bool sort_keys = false);

// The pieces of the writer, for callers that lay out text themselves.
// A JSON string literal with the host's ASCII escapes, quotes included.
void write_string(std::string_view s, std::string &out);
// repr() of a double as the host prints it in JSON ("1.0", "1e-05", "NaN").
void write_double(double d, std::string &out);
void write_int(int64_t i, std::string &out);

}  // namespace tv::json
