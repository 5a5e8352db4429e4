// Regexes with the host's semantics: every expected value below was produced
// by python3.13's re (positions are code point indices, as the host gives them).
#include "core/regex.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "host_python.hpp"
#include "host_unicode.hpp"

using namespace std::literals;
namespace text = tv::text;
using tv::Regex;
using tv::RegexError;

namespace {

// Short aliases for the Regex flag values, so the case tables below stay narrow; trace() prints
// them as one decimal number.
constexpr unsigned kNone = Regex::None, kI = Regex::IgnoreCase, kM = Regex::Multiline, kS = Regex::DotAll,
                   kX = Regex::Verbose, kA = Regex::Ascii;

using Strings = std::vector<std::string_view>;

// Encodes one code point as UTF-8 through text::append_utf8, so lone surrogates come out as three
// bytes too; used for one-character subjects and to check match lengths in bytes.
std::string utf8(char32_t cp) {
    std::string out;
    text::append_utf8(out, cp);
    return out;
}

// Builds the SCOPED_TRACE label for a table row: pattern and subject go through text::repr, and
// the flags are printed as a decimal number.
std::string trace(std::string_view pattern, unsigned flags, std::string_view subject) {
    return text::repr(pattern) + " flags " + std::to_string(flags) + " on " + text::repr(subject);
}

// --- Classes on every code point -------------------------------------------

TEST(RegexHost, ClassesMatchTheHostOnEveryCodePoint) {
    // A null host means python3.13 could not be run, so the test is skipped rather than failed.
    const tv::testing::HostUnicode *host = tv::testing::host_unicode();
    if (!host) GTEST_SKIP() << "python3.13 not found";
    using namespace tv::testing;
    // `property` is a bit mask tested against host->properties[cp]; `negated` flips the
    // expectation for the \W, \S, \D and [^\w] forms, which match exactly the code points the
    // positive class rejects.
    struct ClassCase {
        std::string_view pattern;
        unsigned flags;
        uint16_t property;
        bool negated;
    };
    const ClassCase cases[] = {
        {"\\w", kNone, kWord, false},     {"\\W", kNone, kWord, true},     {"[\\w]", kNone, kWord, false},
        {"[^\\w]", kNone, kWord, true},   {"[\\W]", kNone, kWord, true},   {"\\w", kI, kWord, false},
        {"[\\W]", kI, kWord, true},       {"\\s", kNone, kSpace, false},   {"[\\S]", kNone, kSpace, true},
        {"\\d", kNone, kDecimal, false},  {"[\\D]", kNone, kDecimal, true},
    };
    // One text holding every code point (lone surrogates too), in order.
    std::string all;
    // starts[cp] is the byte offset where code point cp begins in `all`; the offsets only grow, so
    // the vector is sorted and lower_bound below can map a byte offset back to a code point.
    std::vector<size_t> starts;
    // 0x110000 covers U+0000 through U+10FFFF, surrogates included, so every class is checked
    // against all 1,114,112 code points.
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        starts.push_back(all.size());
        text::append_utf8(all, cp);
    }
    for (const ClassCase &c : cases) {
        std::vector<bool> matched(0x110000, false);
        // Each pattern is a single class with no quantifier, so every match should cover exactly
        // one code point; find_all reports byte offsets.
        for (const tv::Match &m : Regex(c.pattern, c.flags).find_all(all)) {
            // Maps the match's byte start back to its code point. For example, U+0000..U+007F take
            // one byte each (128 bytes) and each later two-byte code point adds 2, so U+00E9
            // starts at 128 + 0x69*2 = 338.
            const auto it = std::lower_bound(starts.begin(), starts.end(), m.start());
            // A match must begin on a code point boundary and be exactly that code point's UTF-8
            // length; otherwise it split or merged characters.
            ASSERT_TRUE(it != starts.end() && *it == m.start() && m.end() - m.start() == utf8(char32_t(it - starts.begin())).size());
            matched[it - starts.begin()] = true;
        }
        // Every mismatch is counted, but only the first ten are reported, so a broken class does
        // not flood the output with a million failures.
        int mismatches = 0;
        for (char32_t cp = 0; cp < 0x110000; ++cp) {
            // Expected result: the host's property bit for cp, inverted for negated cases.
            const bool want = ((host->properties[cp] & c.property) != 0) != c.negated;
            if (matched[cp] != want && ++mismatches <= 10)
                ADD_FAILURE() << c.pattern << " flags " << c.flags << " at U+" << std::hex << uint32_t(cp);
        }
        EXPECT_EQ(mismatches, 0) << c.pattern;
    }
}

// Under IGNORECASE a literal matches the characters the host pairs with it,
// and no others: every character with a case relation, against every
// character sharing a lower, upper or folded form with it.
TEST(RegexHost, IgnoreCaseEquivalencesMatchTheHost) {
    // An empty interpreter path means python3.13 is absent; the test depends on the host listing,
    // so it skips.
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "python3.13 not found";
    // The script prints one line per character with at least two case-related candidates: its code
    // point in hex, then a comma-separated list of candidates, each prefixed "+" or "-" by whether
    // the host's re.I escaped literal fullmatches it. Candidates are all characters sharing a
    // one-character lower, upper or folded form with it.
    const std::string listing = tv::testing::run_host_python(R"PY(
import re, sys
from collections import defaultdict
related = {}
for c in range(0x110000):
    ch = chr(c)
    lower, upper, folded = ch.lower(), ch.upper(), ch.casefold()
    if lower != ch or upper != ch or folded != ch:
        related[c] = {k for k in (ch, lower, upper, folded) if len(k) == 1}
buckets = defaultdict(set)
for c, keys in related.items():
    for k in keys:
        buckets[k].update((c, ord(k)))
out = []
for c in sorted(set(related) | {ord(k) for k in buckets}):
    ch = chr(c)
    candidates = set().union(*(buckets[k] for k in related.get(c, {ch})))
    if len(candidates) < 2:
        continue
    pattern = re.compile(re.escape(ch), re.I)
    out.append("%x %s" % (c, ",".join("%s%x" % ("+" if pattern.fullmatch(chr(d)) else "-", d)
                                        for d in sorted(candidates))))
sys.stdout.write("\n".join(out) + "\n")
)PY");
    std::istringstream lines(listing);
    std::string cp_hex, candidates;
    int checked = 0, mismatches = 0;
    // Each line holds two whitespace-separated tokens; the candidate list has no spaces, so `>>`
    // reads it whole.
    while (lines >> cp_hex >> candidates) {
        // Writes the character as an 8-digit \U escape instead of a literal. For example, "130"
        // pads to "\U00000130", so metacharacters and lone surrogates need no special handling in
        // the pattern.
        const Regex re("\\U" + std::string(8 - cp_hex.size(), '0') + cp_hex, kI);
        std::istringstream items(candidates);
        std::string item;
        while (std::getline(items, item, ',')) {
            // The first character of an item is the host's verdict sign; the rest is the
            // candidate's hex code point.
            const char32_t d = static_cast<char32_t>(std::stoul(item.substr(1), nullptr, 16));
            // Only the first twenty mismatches are reported; all of them count.
            if (re.fullmatch(utf8(d)).has_value() != (item[0] == '+') && ++mismatches <= 20)
                ADD_FAILURE() << "U+" << cp_hex << " against " << item;
            ++checked;
        }
    }
    // Guards against an empty or truncated listing passing vacuously with zero mismatches.
    EXPECT_GT(checked, 2000);
    EXPECT_EQ(mismatches, 0);
}

// --- Tables ----------------------------------------------------------------

struct FindCase {
    std::string_view pattern;
    unsigned flags;
    std::string_view subject;
    // Starts are code point indices, matching the host; the test converts byte offsets before
    // comparing.
    std::vector<std::pair<size_t, std::string_view>> want;  // code point start, text
};
// Expected host results, including empty matches. For example, "x*" on "axbxxc" yields "" at 0,
// "x" at 1, "" at 2 right after it, "xx" at 3, then "" at 5 and 6: an empty match may follow a
// non-empty one at the same position.
const FindCase kFinds[] = {
    {"\\w+"sv, kNone, "héllo wörld_2 ٣ ½ Ⅻ x²y e\xcc\x81"sv, {{0, "héllo"sv}, {6, "wörld_2"sv}, {14, "٣"sv}, {16, "½"sv}, {18, "Ⅻ"sv}, {20, "x²y"sv}, {24, "e"sv}}},
    {"\\s+"sv, kNone, "a\x1c" "b\x1f" "c\xc2\x85" "d\xc2\xa0" "e\xe2\x80\x8b" "f\xef\xbb\xbfg\xe1\xa0\x8eh\xe2\x80\xa8i"sv, {{1, "\x1c"sv}, {3, "\x1f"sv}, {5, "\xc2\x85"sv}, {7, "\xc2\xa0"sv}, {15, "\xe2\x80\xa8"sv}}},
    {"\\d+"sv, kNone, "12 ٣٤ ² ½ ᪐ 𑽐𑽑"sv, {{0, "12"sv}, {3, "٣٤"sv}, {10, "᪐"sv}, {12, "𑽐𑽑"sv}}},
    {"\\W+"sv, kNone, "a\xcd\x85" "b-c"sv, {{1, "\xcd\x85"sv}, {3, "-"sv}}},
    {"[\\w-]+"sv, kNone, "foo-bar_baz é,x"sv, {{0, "foo-bar_baz"sv}, {12, "é"sv}, {14, "x"sv}}},
    {"[^\\s\\d]+"sv, kNone, "ab 12\x1c" "cd٣e"sv, {{0, "ab"sv}, {6, "cd"sv}, {9, "e"sv}}},
    {"[\\W\\d]+"sv, kNone, "ab, 12 c"sv, {{2, ", 12 "sv}}},
    {"\\bcat\\b"sv, kNone, "cat concat cat_ cat. écat"sv, {{0, "cat"sv}, {16, "cat"sv}}},
    {"\\b"sv, kNone, "ab c"sv, {{0, ""sv}, {2, ""sv}, {3, ""sv}, {4, ""sv}}},
    {"\\B"sv, kNone, "ab c"sv, {{1, ""sv}}},
    {"\\B"sv, kNone, ""sv, {}},
    {"\\b"sv, kNone, ""sv, {}},
    {"\\b\\w"sv, kNone, "é1 _x ٣"sv, {{0, "é"sv}, {3, "_"sv}, {6, "٣"sv}}},
    {"x\\b"sv, kNone, "x xé x_ x. x\xcc\x81"sv, {{0, "x"sv}, {8, "x"sv}, {11, "x"sv}}},
    {"\\b\\u00e9"sv, kNone, "é aé"sv, {{0, "é"sv}}},
    {"\\w+\\b"sv, kNone, "ab, ¾c"sv, {{0, "ab"sv}, {4, "¾c"sv}}},
    {"a+\\B"sv, kNone, "aa aab"sv, {{0, "a"sv}, {3, "aa"sv}}},
    {"\\Ba+"sv, kNone, "baa aa"sv, {{1, "aa"sv}, {5, "a"sv}}},
    {"."sv, kNone, "a\nb\r\xe2\x80\xa8" "c"sv, {{0, "a"sv}, {2, "b"sv}, {3, "\r"sv}, {4, "\xe2\x80\xa8"sv}, {5, "c"sv}}},
    {".+"sv, kS, "a\nb"sv, {{0, "a\nb"sv}}},
    {"$"sv, kNone, "a\n"sv, {{1, ""sv}, {2, ""sv}}},
    {"a$"sv, kNone, "a\n"sv, {{0, "a"sv}}},
    {"^"sv, kM, "a\nb\n"sv, {{0, ""sv}, {2, ""sv}, {4, ""sv}}},
    {"$"sv, kM, "a\nb\n"sv, {{1, ""sv}, {3, ""sv}, {4, ""sv}}},
    {"a\\Z"sv, kNone, "a\n"sv, {}},
    {"a\\Z"sv, kNone, "a"sv, {{0, "a"sv}}},
    {"x*"sv, kNone, "axbxxc"sv, {{0, ""sv}, {1, "x"sv}, {2, ""sv}, {3, "xx"sv}, {5, ""sv}, {6, ""sv}}},
    {""sv, kNone, "ab"sv, {{0, ""sv}, {1, ""sv}, {2, ""sv}}},
    {"a{,2}"sv, kNone, "aaaaa"sv, {{0, "aa"sv}, {2, "aa"sv}, {4, "a"sv}, {5, ""sv}}},
    {"a{,}b"sv, kNone, "aab"sv, {{0, "aab"sv}}},
    {"\\u00e9|\\U0001F600|\\x41"sv, kNone, "é😀A"sv, {{0, "é"sv}, {1, "😀"sv}, {2, "A"sv}}},
    {"[[:alpha:]]+"sv, kNone, "abc[:]]"sv, {{4, ":]]"sv}}},
    {"[]a]+"sv, kNone, "a]b"sv, {{0, "a]"sv}}},
    {"[^]a]+"sv, kNone, "a]bc"sv, {{2, "bc"sv}}},
    {"i"sv, kI, "iIıİ"sv, {{0, "i"sv}, {1, "I"sv}, {2, "ı"sv}, {3, "İ"sv}}},
    {"İ"sv, kI, "iIıİ"sv, {{0, "i"sv}, {1, "I"sv}, {2, "ı"sv}, {3, "İ"sv}}},
    {"ı"sv, kI, "iIıİ"sv, {{0, "i"sv}, {1, "I"sv}, {2, "ı"sv}, {3, "İ"sv}}},
    {"[a-z]+"sv, kI, "İıſKk"sv, {{0, "İıſKk"sv}}},
    {"[^a-z]"sv, kI, "İıſK1"sv, {{4, "1"sv}}},
    {"[h-j]"sv, kI, "iIıİ"sv, {{0, "i"sv}, {1, "I"sv}, {2, "ı"sv}, {3, "İ"sv}}},
    {"[\\u0100-\\u0200]"sv, kI, "iIıİ"sv, {{0, "i"sv}, {1, "I"sv}, {2, "ı"sv}, {3, "İ"sv}}},
    {"s"sv, kI, "sSſ"sv, {{0, "s"sv}, {1, "S"sv}, {2, "ſ"sv}}},
    {"k"sv, kI, "kKK"sv, {{0, "k"sv}, {1, "K"sv}, {2, "K"sv}}},
    {"ß"sv, kI, "ßẞ"sv, {{0, "ß"sv}, {1, "ẞ"sv}}},
    {"µ"sv, kI, "µΜμ"sv, {{0, "µ"sv}, {1, "Μ"sv}, {2, "μ"sv}}},
    {"Σ"sv, kI, "σςΣ"sv, {{0, "σ"sv}, {1, "ς"sv}, {2, "Σ"sv}}},
    {"straße"sv, kI, "STRASSE Straße STRAẞE"sv, {{8, "Straße"sv}, {15, "STRAẞE"sv}}},
    {"\\W"sv, kI, "\xcd\x85" "a"sv, {{0, "\xcd\x85"sv}}},
    {"[\\w.]+"sv, kI, "a\xcd\x85.b"sv, {{0, "a"sv}, {2, ".b"sv}}},
    {"[^\\W\\d]+"sv, kI, "aİ1\xcd\x85" "b"sv, {{0, "aİ"sv}, {4, "b"sv}}},
    {"(?i)[^\\w.]"sv, kNone, "İ.\xcd\x85"sv, {{2, "\xcd\x85"sv}}},
    {" a b # comment [ \\n c"sv, kX, "abc a b c"sv, {{0, "ab"sv}}},
    {"[ ]"sv, kX, "a b"sv, {{1, " "sv}}},
    {"(?x) \\w+ # words"sv, kNone, "héllo wörld"sv, {{0, "héllo"sv}, {6, "wörld"sv}}},
    {"(?i)Straße"sv, kNone, "STRASSE strasse STRAẞE"sv, {{16, "STRAẞE"sv}}},
    {"(?P<word>\\w+)-(?P=word)"sv, kNone, "ab-ab cd-ce"sv, {{0, "ab-ab"sv}}},
    {"\\d"sv, kA, "1٣"sv, {{0, "1"sv}}},
    {"(?a)\\w+"sv, kNone, "héllo"sv, {{0, "h"sv}, {2, "llo"sv}}},
    {"(?a)\\s"sv, kNone, "a\xc2\xa0" "b c\x1c" "d"sv, {{3, " "sv}}},
    {"\\bé"sv, kA, "é aé"sv, {{3, "é"sv}}},
    {"\\x41\\101"sv, kNone, "AA"sv, {{0, "AA"sv}}},
    {"."sv, kNone, "a\xed\xb2\x80" "b"sv, {{0, "a"sv}, {1, "\xed\xb2\x80"sv}, {2, "b"sv}}},
    {"\\W"sv, kNone, "a\xed\xb2\x80"sv, {{1, "\xed\xb2\x80"sv}}},
    {"[^a]+"sv, kNone, "a\xed\xb2\x80\xed\xb2\x81" "b"sv, {{1, "\xed\xb2\x80\xed\xb2\x81" "b"sv}}},
    {"\\\\w"sv, kNone, "\\w w"sv, {{0, "\\w"sv}}},
    {"[\\\\w]+"sv, kNone, "\\ww v"sv, {{0, "\\ww"sv}}},
    {"\\d{2,}"sv, kNone, "1 22 333"sv, {{2, "22"sv}, {5, "333"sv}}},
    {"[\\b]"sv, kNone, "a\x08" "b"sv, {{1, "\x08"sv}}},
    {"\\.\\*"sv, kNone, "a.*b"sv, {{1, ".*"sv}}},
    {"(?<=\\w)\\."sv, kNone, "a. .b"sv, {{1, "."sv}}},
    {"(?i)(?-i:a)b"sv, kNone, "aB AB"sv, {{0, "aB"sv}}},
    {"[\\s\\S]+"sv, kNone, "a\nb"sv, {{0, "a\nb"sv}}},
    {"\\bwörld\\b"sv, kNone, "wörld wörlds"sv, {{0, "wörld"sv}}},
    {"[^\\x00-\\x7f]+"sv, kNone, "abc déf 日本"sv, {{5, "é"sv}, {8, "日本"sv}}},
    {"\\w+(?=\\s*=)"sv, kNone, "x = 1; yy=2"sv, {{0, "x"sv}, {7, "yy"sv}}},
    {"(\\w+)@(\\w+)\\.com"sv, kNone, "joe@example.com, ann@test.com"sv, {{0, "joe@example.com"sv}, {17, "ann@test.com"sv}}},
};

TEST(Regex, FindAllAsTheHost) {
    for (const FindCase &c : kFinds) {
        SCOPED_TRACE(trace(c.pattern, c.flags, c.subject));
        const Regex re(c.pattern, c.flags);
        std::vector<std::pair<size_t, std::string_view>> got;
        // Byte offsets from find_all are converted with text::cp_index so they compare with the
        // host's code point positions.
        for (const tv::Match &m : re.find_all(c.subject)) got.emplace_back(text::cp_index(c.subject, m.start()), m.group());
        EXPECT_EQ(got, c.want);
        // search() from the start finds the first of them.
        const auto first = re.search(c.subject);
        ASSERT_EQ(first.has_value(), !c.want.empty());
        if (first) {
            EXPECT_EQ(first->group(), c.want.front().second);
        }
    }
}

struct SubCase {
    std::string_view pattern;
    unsigned flags;
    std::string_view replacement, subject, want;
};
// Replacement strings here contain no backslashes or group references, so the template and
// callback forms must agree. "a|" on "baac" traces to X,b,X,X,X,c,X: an empty match at 0, "a" at 1
// and 2, an empty match at 3 right after them, then one at the end.
const SubCase kSubs[] = {
    {"x*"sv, kNone, "-"sv, "abxd"sv, "-a-b--d-"sv},
    {"\\s+"sv, kNone, " "sv, "a \x1c\xc2\x85" "b\xe3\x80\x80" "c"sv, "a b c"sv},
    {"\\b"sv, kNone, "|"sv, "ab cd"sv, "|ab| |cd|"sv},
    {""sv, kNone, "-"sv, "abc"sv, "-a-b-c-"sv},
    {"i"sv, kI, "_"sv, "İstanbul ıi"sv, "_stanbul __"sv},
    {"[^\\w\\s]"sv, kNone, ""sv, "héllo, wörld! ½"sv, "héllo wörld ½"sv},
    {"a|"sv, kNone, "X"sv, "baac"sv, "XbXXXcX"sv},
    {"\\W+"sv, kNone, ""sv, "a\xed\xb2\x80" "b"sv, "ab"sv},
};

TEST(Regex, SubReplacesEveryMatch) {
    for (const SubCase &c : kSubs) {
        SCOPED_TRACE(trace(c.pattern, c.flags, c.subject));
        const Regex re(c.pattern, c.flags);
        EXPECT_EQ(re.sub(c.subject, c.replacement), c.want);
        // The callback form must produce the same output as the literal replacement for every row.
        EXPECT_EQ(re.sub(c.subject, [&](const tv::Match &) { return std::string(c.replacement); }), c.want);
    }
    const Regex word("(\\w)(\\w*)");
    // Group 1 is the first word character and group 2 the rest; text::upper must handle the
    // two-byte "é" and "ö" as well as ASCII.
    EXPECT_EQ(word.sub("héllo wörld", [](const tv::Match &m) { return text::upper(m.group(1)) + std::string(m.group(2)); }),
              "Héllo Wörld");
}

struct SplitCase {
    std::string_view pattern;
    unsigned flags;
    std::string_view subject;
    Strings want;
};
// Captured groups are inserted between the pieces, and an unmatched group contributes an empty
// string. For example, "(a)|(b)" on "xaybz" gives x, "a", "" for group 2, y, "" for group 1, "b",
// z.
const SplitCase kSplits[] = {
    {"\\b"sv, kNone, "a b"sv, {""sv, "a"sv, " "sv, "b"sv, ""sv}},
    {"x*"sv, kNone, "axbc"sv, {""sv, "a"sv, ""sv, "b"sv, "c"sv, ""sv}},
    {","sv, kNone, "a,b,,c"sv, {"a"sv, "b"sv, ""sv, "c"sv}},
    {"(,)"sv, kNone, "a,b"sv, {"a"sv, ","sv, "b"sv}},
    {"(a)|(b)"sv, kNone, "xaybz"sv, {"x"sv, "a"sv, ""sv, "y"sv, ""sv, "b"sv, "z"sv}},
    {"\\s+"sv, kNone, " a\x1c" "b "sv, {""sv, "a"sv, "b"sv, ""sv}},
    {"\\W+"sv, kNone, "Words, words, words."sv, {"Words"sv, "words"sv, "words"sv, ""sv}},
    {""sv, kNone, "abc"sv, {""sv, "a"sv, "b"sv, "c"sv, ""sv}},
    {"$"sv, kM, "a\nb"sv, {"a"sv, "\nb"sv, ""sv}},
};

TEST(Regex, SplitAsTheHost) {
    for (const SplitCase &c : kSplits) {
        SCOPED_TRACE(trace(c.pattern, c.flags, c.subject));
        // split returns owned strings, so the expected views are copied into a vector<string>
        // before comparing.
        EXPECT_EQ(Regex(c.pattern, c.flags).split(c.subject), std::vector<std::string>(c.want.begin(), c.want.end()));
    }
}

struct FullmatchCase {
    std::string_view pattern;
    unsigned flags;
    std::string_view subject;
    bool want;
};
// "a|ab" on "ab" must be true, so fullmatch backtracks into the second alternative instead of
// keeping "a". "a$" on "a\n" is false because fullmatch needs the real end of the subject, not the
// spot before a final newline.
const FullmatchCase kFullmatches[] = {
    {"a|ab"sv, kNone, "ab"sv, true},
    {"\\w+"sv, kNone, "abc"sv, true},
    {"\\w+"sv, kNone, "abc "sv, false},
    {"a$"sv, kNone, "a\n"sv, false},
    {"a"sv, kNone, "a\n"sv, false},
    {""sv, kNone, ""sv, true},
    {".*"sv, kNone, "a\xed\xb2\x80" "b"sv, true},
    {"\\w*"sv, kNone, "é\xcc\x81"sv, false},
    {"(?i)ǅ"sv, kNone, "ǆ"sv, true},
};

TEST(Regex, FullmatchAsTheHost) {
    for (const FullmatchCase &c : kFullmatches) {
        SCOPED_TRACE(trace(c.pattern, c.flags, c.subject));
        EXPECT_EQ(Regex(c.pattern, c.flags).fullmatch(c.subject).has_value(), c.want);
    }
}

// --- Positions, groups, errors ---------------------------------------------

TEST(Regex, SearchAndMatchFromAPosition) {
    // As pattern.search(s, pos) / pattern.match(s, pos): "^" only at the real
    // start, lookbehind sees the text before pos, pos past the end clamps.
    EXPECT_FALSE(Regex("^a").search("ba", 1));
    // From byte 1 the lookbehind still sees 'a' before 'b', so there is no word boundary there.
    EXPECT_FALSE(Regex("\\bb").search("ab", 1));
    // match() anchors at the given position: "b" fails at 0 and succeeds at 1, with the reported
    // start being that position.
    EXPECT_FALSE(Regex("b").match("abc"));
    ASSERT_TRUE(Regex("b").match("abc", 1));
    EXPECT_EQ(Regex("b").match("abc", 1)->start(), 1u);
    // A position beyond the subject's two bytes clamps to its end, where the empty pattern still
    // matches once.
    const auto end = Regex("").search("ab", 5);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->start(), 2u);
    // Searching from byte 2 (the space) skips "ab" and finds "cd".
    EXPECT_EQ(Regex("\\w+").search("ab cd", 2)->group(), "cd");
}

TEST(Regex, GroupsAndUnsetGroups) {
    // The (?:b) group does not count, so the named group `third` is number 2.
    const Regex re("(a)|(?:b)(?P<third>c)?");
    EXPECT_EQ(re.group_count(), 2);
    const auto m = re.search("xb");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(), "b");
    // groups[1] and groups[2] are both unset when the second alternative matched without its
    // optional group; group() then gives "" for them and for any number past the last group.
    EXPECT_FALSE(m->groups[1].matched());
    EXPECT_FALSE(m->groups[2].matched());
    EXPECT_EQ(m->group(1), "");
    EXPECT_EQ(m->group(7), "");  // past the last group
    EXPECT_EQ(Regex("x").group_count(), 0);
}

TEST(Regex, BadPatternsRaise) {
    for (std::string_view bad : {"("sv, "[a"sv, "a{2,1}"sv, "*"sv, "\\Qa\\E"sv, "(?L)a"sv, "\\"sv, "\\u12"sv, "[z-a]"sv})
        EXPECT_THROW(Regex{bad}, RegexError) << bad;
}

TEST(Regex, MovesAndReusesAcrossThreadsOfUse) {
    // The moved-to object must keep working, and the moved-from `a` must accept a new pattern by
    // assignment.
    Regex a("\\d+");
    Regex b(std::move(a));
    EXPECT_EQ(b.sub("a1b22", "#"), "a#b#");
    a = Regex("x");
    EXPECT_EQ(a.find_all("xax").size(), 2u);
}

// --- Lone surrogates and malformed subjects --------------------------------

TEST(Regex, ResumedSearchTreatsASurrogateAsABarrier) {
    // The lone surrogate U+DC80 is the three bytes ED B2 80 between "a" and "b".
    const std::string_view s = "a\xed\xb2\x80" "b"sv;  // "a\udc80b"
    EXPECT_EQ(Regex(".").search(s)->group(), "a");
    // From pos 1 the subject is not rescanned: no match includes the surrogate.
    const auto resumed = Regex(".").search(s, 1);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->group(), "b");
    // Malformed UTF-8 never errors; it is never part of a match.
    EXPECT_EQ(Regex("\\w+").find_all("ab\xff" "cd\xc3"sv).size(), 2u);
    // ".+" replaces "ab" and "cd" separately and leaves the malformed byte untouched between them.
    EXPECT_EQ(Regex(".+").sub("ab\xff" "cd"sv, "-"), "-\xff-");
}

TEST(Regex, SurrogatesInPatterns) {
    const std::string_view s = "a\xed\xb2\x80" "b"sv;
    EXPECT_EQ(Regex("\\udc80").find_all(s).size(), 1u);
    EXPECT_EQ(Regex("[\\ud800-\\udfff]+").sub(s, "?"), "a?b");
}

}  // namespace
