// PCRE2 regexes with the host's Unicode semantics.
//
// Patterns compile once (UTF | UCP, JIT where available) and are reused: keep
// a `Regex` in a function-local static or a member, never build one in a loop.
// Where PCRE2's classes differ from the host's, `Regex` rewrites `\s`, `\w`,
// `\d`, `\b` and `\B` (outside character classes and inside them) to explicit
// classes that match exactly what the host's `re` matches on `str`.
//
// Patterns use the host's syntax: "\Z", "\uXXXX", "{,n}", "(?P<name>...)",
// global inline flags at the start ("(?i)", "(?x)", "(?a)"). "." excludes only
// "\n"; "$" matches at the end and before a final "\n"; with Multiline, "^"
// also matches after a final "\n". Iteration follows the host's rules for
// empty matches (an empty match may follow a non-empty one, never another
// empty one at the same place).
//
// Offsets are bytes of the UTF-8 subject; `pos` must fall on a code point
// boundary (text::byte_offset converts from the host's indices).
//
// Lone surrogates (3-byte form) in a subject: search and match from the start,
// fullmatch, find_all, sub and split treat them as the host does (a character
// that is neither \w, \s nor \d, matched by ".", "[^...]", "\W" and the like);
// to do so they scan the subject once. A search or match resumed at pos > 0
// does not rescan: there a lone surrogate is a barrier no match includes or
// crosses. Other malformed UTF-8 is such a barrier everywhere; nothing errors.
// Internally a surrogate stands in as a private-use character U+E000..E7FF, so
// a pattern naming those characters would match surrogates too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace tv {

struct Match {
    // Byte offsets; groups[0] is the whole match. An unset group has start == npos.
    struct Span {
        size_t start = std::string::npos;
        size_t end = std::string::npos;
        bool matched() const { return start != std::string::npos; }
    };
    std::vector<Span> groups;
    std::string_view subject;
    std::string_view group(size_t i = 0) const;
    size_t start(size_t i = 0) const { return groups[i].start; }
    size_t end(size_t i = 0) const { return groups[i].end; }
};

class Regex {
public:
    // The host's re.IGNORECASE, re.MULTILINE, re.DOTALL, re.VERBOSE, re.ASCII.
    // Ascii narrows \w, \s, \d and \b to ASCII; case folding stays Unicode.
    enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4, Verbose = 8, Ascii = 16 };

    // Throws RegexError when the pattern does not compile.

    explicit Regex(std::string_view pattern, unsigned flags = None);
    ~Regex();
    Regex(Regex &&) noexcept;
    Regex &operator=(Regex &&) noexcept;
    Regex(const Regex &) = delete;
    Regex &operator=(const Regex &) = delete;

    // re.search from byte offset `pos`.
    std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
    // re.match (anchored at pos) and re.fullmatch.
    std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
    std::optional<Match> fullmatch(std::string_view subject) const;
    // Every non-overlapping match, as re.finditer.
    std::vector<Match> find_all(std::string_view subject) const;
    // re.sub with a literal replacement (no group references).
    std::string sub(std::string_view subject, std::string_view replacement) const;
    // re.sub with a function of the match.
    std::string sub(std::string_view subject, const std::function<std::string(const Match &)> &replace) const;
    // re.split: the pieces between matches, each followed by the pattern's
    // groups when it has any (an unmatched group gives "", where the host gives None).
    std::vector<std::string> split(std::string_view subject) const;

    int group_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv
