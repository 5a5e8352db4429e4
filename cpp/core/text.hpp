// Host string semantics over UTF-8 text.
//
// Strings are UTF-8 `std::string`s; lone surrogates (which host strings may
// hold) travel as their 3-byte form. Everything here counts code points, as
// the host does, and uses utf8proc's tables for character properties.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv::text {

// Decodes one code point at `pos` and advances it. Invalid bytes decode as
// themselves (0xDC80 + byte is NOT used; the byte value is returned) so that
// callers never loop forever; the engine's own strings are always valid.
char32_t next_cp(std::string_view s, size_t &pos);
// Decodes the code point that ends at byte `pos` (> 0) and moves `pos` back to its start.
char32_t prev_cp(std::string_view s, size_t &pos);
// Appends the UTF-8 form of `cp` (a surrogate as its 3-byte form).
void append_utf8(std::string &out, char32_t cp);

// Offsets and lengths count the bytes that start a code point, which for
// well-formed text (the engine's strings always are) is the host's count.

size_t length(std::string_view s);                        // len(s)
// s[start:stop] with the host's slice clamping (negative indices count from the end).
std::string slice(std::string_view s, long long start, long long stop);
std::string slice_from(std::string_view s, long long start);  // s[start:]
// Byte offset of code point index `cp_index` (clamped to the end).
size_t byte_offset(std::string_view s, size_t cp_index);
// Code point index of byte offset `byte_pos`.
size_t cp_index(std::string_view s, size_t byte_pos);

bool is_space(char32_t cp);     // str.isspace
bool is_alnum(char32_t cp);     // str.isalnum
bool is_alpha(char32_t cp);     // str.isalpha
bool is_decimal(char32_t cp);   // str.isdecimal / regex \d
bool is_digit(char32_t cp);     // str.isdigit
bool is_numeric(char32_t cp);   // str.isnumeric
bool is_word(char32_t cp);      // regex \w: isalnum() or "_"
bool is_upper(char32_t cp);     // Uppercase property (Lu, Ⅻ, Ⓐ)
bool is_lower(char32_t cp);     // Lowercase property (Ll, ª, ʰ)
bool is_printable(char32_t cp); // str.isprintable: not Cc, Cf, Cs, Co, Cn, Zl, Zp, or Zs other than " "
bool is_line_boundary(char32_t cp);  // a str.splitlines boundary (CR LF counts once)
// The value int() reads from a decimal digit of any script (is_decimal), -1 for anything else.
int decimal_value(char32_t cp);

// Whole-string predicates as the host's str methods (false for "").
bool isspace(std::string_view s);
bool isalnum(std::string_view s);
bool isalpha(std::string_view s);
bool isdecimal(std::string_view s);
bool isdigit(std::string_view s);
bool isnumeric(std::string_view s);
// At least one cased character and none lowercase (isupper) or uppercase (islower);
// a titlecase character fails both.
bool isupper(std::string_view s);
bool islower(std::string_view s);

bool is_ascii(std::string_view s);       // str.isascii (true for "")
std::string lower(std::string_view s);   // str.lower (full mapping, final sigma)
// The same into `out`, replacing its content (its capacity is reused).
void lower_into(std::string_view s, std::string &out);
std::string upper(std::string_view s);   // str.upper (full mapping)

std::vector<std::string> split(std::string_view s);  // str.split() on white-space runs
// str.split(sep, maxsplit); an empty `sep` raises ValueError("empty separator").
std::vector<std::string> split(std::string_view s, std::string_view sep, long long maxsplit = -1);
std::string strip(std::string_view s);   // str.strip()
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
std::string strip_chars(std::string_view s, std::string_view chars);  // str.strip(chars)
std::string strip_punctuation(std::string_view s);   // s.strip(string.punctuation)
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);  // str.splitlines()
// " ".join(s.split()): every white-space run collapsed to one space, ends trimmed.
std::string collapse_whitespace(std::string_view s);

// str.replace(old, rep, count); an empty `old` inserts `rep` around every code point.
std::string replace(std::string_view s, std::string_view old, std::string_view rep, long long count = -1);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string join(const std::vector<std::string> &parts, std::string_view sep);

// True when the text holds a lone surrogate (it cannot be encoded as UTF-8 by the host).
bool has_surrogate(std::string_view s);

// Python's repr() of a str: 'abc', "it's", with the host's escapes.
std::string repr(std::string_view s);

}  // namespace tv::text
