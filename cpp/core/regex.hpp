// PCRE2 regexes with the host's Unicode semantics.
//
// Patterns compile once (UTF | UCP, JIT where available) and are reused: keep
// a `Regex` in a function-local static or a member, never build one in a loop.
// Where PCRE2's classes differ from the host's, `Regex` rewrites `\s`, `\w`,
// `\d`, `\b` and `\B` (outside character classes and inside them) to explicit
// classes that match exactly what the host's `re` matches on `str`.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

struct RegexError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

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
    enum Flags : unsigned { None = 0, IgnoreCase = 1, Multiline = 2, DotAll = 4 };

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
    // re.split without groups.
    std::vector<std::string> split(std::string_view subject) const;

    int group_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tv
