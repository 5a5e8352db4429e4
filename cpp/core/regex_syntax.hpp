// Translation of the host's `re` pattern syntax into PCRE2 syntax (internal).
//
// The host's classes are written out explicitly (regex_classes: \w is
// str.isalnum() or "_", \s is str.isspace(), \d a decimal digit; \b and \B
// are built from lookarounds on that \w); the escapes PCRE2 reads differently
// (\Z, \uXXXX, \UXXXXXXXX, "{,n}", "[" inside a set) are rewritten; with
// IGNORECASE, "i", "I", "ı" and "İ" match one another as they do in the host.
#pragma once

#include <string>
#include <string_view>

namespace tv::regex_syntax {

struct Options {
    bool ignore_case = false;
    bool multiline = false;
    bool dotall = false;
    bool verbose = false;
    bool ascii = false;  // the host's re.ASCII: \w, \s, \d, \b on ASCII only
};

struct Translation {
    std::string pattern;
    Options options;  // the given options plus the inline flags the pattern starts with
};

// Throws RegexError on syntax the host rejects and PCRE2 would read differently.
Translation translate(std::string_view pattern, Options options);

// A lone surrogate (the host's strings may hold one, in its 3-byte form) stands
// for the private-use character at the same offset from U+E000: same UTF-8
// length, and like a surrogate neither \w, \s nor \d. Subjects and patterns
// holding surrogates are mapped this way before PCRE2 sees them.
constexpr char32_t kSurrogateStandIn = 0xE000;
void map_surrogates(std::string &utf8);

}  // namespace tv::regex_syntax
