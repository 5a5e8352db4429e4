// Host str semantics: every expected value below was produced by python3.13.
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "host_python.hpp"
#include "host_unicode.hpp"

using namespace std::literals;
namespace text = tv::text;

namespace {

using Strings = std::vector<std::string_view>;

// Copies the views into owned strings, so that the expected lists compare directly with the
// `std::vector<std::string>` that `split` and `splitlines` return. An empty list gives an empty
// vector.
std::vector<std::string> owned(const Strings &views) { return {views.begin(), views.end()}; }

// Encodes one code point through `append_utf8` into a fresh string. The round-trip test below
// expects a surrogate such as 0xD800 to come out as bytes that `next_cp` reads back whole.
std::string utf8(char32_t cp) {
    std::string out;
    text::append_utf8(out, cp);
    return out;
}

// Concatenates the encodings of several code points, for host case mappings whose result is longer
// than one character.
std::string utf8(const std::u32string &cps) {
    std::string out;
    for (char32_t cp : cps) text::append_utf8(out, cp);
    return out;
}

// --- Every code point against the host -------------------------------------

TEST(TextHost, EveryCodePointMatchesTheHost) {
    // A null table means python3.13 was not found, and the test is skipped rather than failed.
    const tv::testing::HostUnicode *host = tv::testing::host_unicode();
    if (!host) GTEST_SKIP() << "python3.13 not found";
    using namespace tv::testing;
    // Each code point is set beside a capital sigma to probe the final-sigma rule. One probe
    // checks whether the lowered sigma ends up in its final form when `ch` stands before it; the
    // other checks the same when `ch` comes after it.
    const std::string sigma = "\u03a3", final_sigma = "\u03c2";
    int mismatches = 0;
    // Runs through every code point up to 0x10FFFF, surrogates included, so `host->properties`
    // must hold an entry for each one.
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        const uint16_t want = host->properties[cp];
        const std::string ch = utf8(cp);
        // Builds a mask in the host table's layout from the library's predicates. A line-boundary
        // character splits "a", ch, "b" into exactly two lines. The sigma bits come from where the
        // final-form sigma lands after lowering: `substr(1, 2)` skips the one-byte "a" and takes
        // the two bytes of the lowered sigma.
        uint16_t got = (text::is_space(cp) ? kSpace : 0) | (text::is_alnum(cp) ? kAlnum : 0) |
                       (text::is_alpha(cp) ? kAlpha : 0) | (text::is_decimal(cp) ? kDecimal : 0) |
                       (text::is_digit(cp) ? kDigit : 0) | (text::is_numeric(cp) ? kNumeric : 0) |
                       (text::isupper(ch) ? kUpper : 0) | (text::islower(ch) ? kLower : 0) |
                       (text::is_printable(cp) ? kPrintable : 0) | (text::is_word(cp) ? kWord : 0) |
                       (text::splitlines("a" + ch + "b").size() == 2 ? kLineBoundary : 0) |
                       (text::ends_with(text::lower("A" + ch + sigma), final_sigma) ? kSigmaAfter : 0) |
                       (text::lower("A" + sigma + ch).substr(1, 2) == final_sigma ? kSigmaBefore : 0);
        // The string predicates agree with the per-character ones.
        if (text::isspace(ch) != text::is_space(cp) || text::isalnum(ch) != text::is_alnum(cp) ||
            text::isdigit(ch) != text::is_digit(cp) || text::isdecimal(ch) != text::is_decimal(cp) ||
            text::isnumeric(ch) != text::is_numeric(cp) || text::isalpha(ch) != text::is_alpha(cp) ||
            text::isupper(ch) != text::is_upper(cp) || text::islower(ch) != text::is_lower(cp))
            got ^= 0x8000;
        // The host maps list only code points whose case changes. A missing entry means the
        // character maps to itself, hence the fallback to `ch`.
        auto lower = host->lower.find(cp), upper = host->upper.find(cp);
        const std::string want_lower = lower == host->lower.end() ? ch : utf8(lower->second);
        const std::string want_upper = upper == host->upper.end() ? ch : utf8(upper->second);
        const bool case_ok = text::lower(ch) == want_lower && text::upper(ch) == want_upper;
        // Every mismatch is counted, but only the first 20 are reported to keep the output
        // bounded. The final check below still fails on any count above zero.
        if ((got != want || !case_ok) && ++mismatches <= 20)
            ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp) << ": properties " << got << " want " << want
                          << (case_ok ? "" : ", case mapping differs");
    }
    EXPECT_EQ(mismatches, 0);
}

// --- Code point counting ---------------------------------------------------

TEST(Text, LengthAndOffsetsCountCodePoints) {
    const std::string_view s = "a\u00e9\U0001f600\xed\xa0\x80z"sv;  // a, é, 😀, lone surrogate, z
    EXPECT_EQ(text::length(s), 5u);
    EXPECT_EQ(text::length(""), 0u);
    // Byte offsets of each code-point boundary, from the sizes 1, 2, 4, 3 and 1 of the five
    // characters: 0, 1, 3, 7, 10 and 11. `cp_index` must map each offset back to its index.
    const size_t bytes[] = {0, 1, 3, 7, 10, 11};
    for (size_t i = 0; i <= 5; ++i) {
        EXPECT_EQ(text::byte_offset(s, i), bytes[i]) << i;
        EXPECT_EQ(text::cp_index(s, bytes[i]), i) << i;
    }
    // Indices past the end clamp rather than fail: `byte_offset` gives the string's size, and
    // `cp_index` gives the length, 5.
    EXPECT_EQ(text::byte_offset(s, 99), s.size());
    EXPECT_EQ(text::cp_index(s, 99), 5u);
}

TEST(Text, DecodesEveryFormAndSurvivesBadBytes) {
    // By the `want` list, the three-byte form of 0xDFFF decodes as that surrogate. The invalid
    // trailing bytes each come back as a code point equal to the byte's own value.
    const std::string_view s = "A\u00e9\u20ac\U0001f600\xed\xbf\xbf\xff\xc3"sv;
    const char32_t want[] = {0x41, 0xE9, 0x20AC, 0x1F600, 0xDFFF, 0xFF, 0xC3};
    size_t pos = 0;
    for (char32_t cp : want) EXPECT_EQ(text::next_cp(s, pos), cp);
    EXPECT_EQ(pos, s.size());
    // `prev_cp` walks back from the end over the same boundaries, so it must yield `want` in
    // reverse and finish at position 0.
    for (size_t i = std::size(want); i-- > 0;) EXPECT_EQ(text::prev_cp(s, pos), want[i]);
    EXPECT_EQ(pos, 0u);
    // These are the largest and smallest values of each UTF-8 length, plus a surrogate. Each must
    // round-trip and consume exactly the bytes it was encoded in.
    for (char32_t cp : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        std::string one = utf8(cp);
        size_t p = 0;
        EXPECT_EQ(text::next_cp(one, p), cp);
        EXPECT_EQ(p, one.size());
    }
}

// `start` and `stop` count code points, with negatives counted from the end. `want` is the slice
// from `start` to `stop`, and `want_from` is the open slice from `start`.
struct SliceCase {
    std::string_view s;
    long long start, stop;
    std::string_view want, want_from;
};
// Out-of-range bounds clamp. For "abc" from -10 to -1, start clamps to 0 and stop becomes 2,
// giving "ab". From 2 to 1, stop lies before start and the result is empty.
const SliceCase kSlices[] = {
    {"héllo"sv, 1, 3, "él"sv, "éllo"sv},
    {"a😀b"sv, 0, 2, "a😀"sv, "a😀b"sv},
    {"a😀b"sv, -2, 100, "😀b"sv, "😀b"sv},
    {"abc"sv, 0, 0, ""sv, "abc"sv},
    {"abcdef"sv, 0, -2, "abcd"sv, "abcdef"sv},
    {"abc"sv, -10, -1, "ab"sv, "abc"sv},
    {"abc"sv, 2, 1, ""sv, "c"sv},
    {""sv, 0, 5, ""sv, ""sv},
    {"日本語テキスト"sv, 2, -1, "語テキス"sv, "語テキスト"sv},
};

TEST(Text, SlicesClampAsTheHost) {
    for (const SliceCase &c : kSlices) {
        SCOPED_TRACE(std::string(c.s) + " [" + std::to_string(c.start) + ":" + std::to_string(c.stop) + "]");
        EXPECT_EQ(text::slice(c.s, c.start, c.stop), c.want);
        EXPECT_EQ(text::slice_from(c.s, c.start), c.want_from);
    }
}

// --- Predicates and case ----------------------------------------------------

struct PredicateCase {
    // The expected result of each whole-string predicate. The empty string is false for all of
    // them.
    std::string_view s;
    bool space, alnum, alpha, decimal, digit, numeric, upper, lower;
};
// "ABC1" is alnum but not alpha because of the digit, yet still upper, since digits are uncased.
// "aBC" fails upper because one cased character is lowercase.
const PredicateCase kPredicates[] = {
    {""sv, false, false, false, false, false, false, false, false},
    {"ABC"sv, false, true, true, false, false, false, true, false},
    {"ABC1"sv, false, true, false, false, false, false, true, false},
    {"aBC"sv, false, true, true, false, false, false, false, false},
    {"ǅ"sv, false, true, true, false, false, false, false, false},
    {"Ⅻ"sv, false, true, false, false, false, true, true, false},
    {"ⅻ"sv, false, true, false, false, false, true, false, true},
    {"Ⓐ"sv, false, false, false, false, false, false, true, false},
    {"ⓐ"sv, false, false, false, false, false, false, false, true},
    {"ß"sv, false, true, true, false, false, false, false, true},
    {"123"sv, false, true, false, true, true, true, false, false},
    {"²"sv, false, true, false, false, true, true, false, false},
    {"½"sv, false, true, false, false, false, true, false, false},
    {"٣"sv, false, true, false, true, true, true, false, false},
    {"e\xcc\x81"sv, false, false, false, false, false, false, false, true},
    {"ΣΑΣ"sv, false, true, true, false, false, false, true, false},
    {"ª"sv, false, true, true, false, false, false, false, true},
    {"ʰ"sv, false, true, true, false, false, false, false, true},
    {"一二"sv, false, true, true, false, false, true, false, false},
    {"_"sv, false, false, false, false, false, false, false, false},
    {"A\xcd\x85"sv, false, false, false, false, false, false, false, false},
    {"Ⅰx"sv, false, true, false, false, false, false, false, false},
    {" \t"sv, true, false, false, false, false, false, false, false},
    {"\x1c\xe3\x80\x80"sv, true, false, false, false, false, false, false, false},
    {"\xe2\x80\x8b"sv, false, false, false, false, false, false, false, false},
};

TEST(Text, StringPredicatesAsTheHost) {
    for (const PredicateCase &c : kPredicates) {
        SCOPED_TRACE(text::repr(c.s));
        EXPECT_EQ(text::isspace(c.s), c.space);
        EXPECT_EQ(text::isalnum(c.s), c.alnum);
        EXPECT_EQ(text::isalpha(c.s), c.alpha);
        EXPECT_EQ(text::isdecimal(c.s), c.decimal);
        EXPECT_EQ(text::isdigit(c.s), c.digit);
        EXPECT_EQ(text::isnumeric(c.s), c.numeric);
        EXPECT_EQ(text::isupper(c.s), c.upper);
        EXPECT_EQ(text::islower(c.s), c.lower);
    }
}

// Full mappings may change the length, as "ß" uppercasing to "SS" in the table shows.
struct CaseMapping {
    std::string_view s, lower, upper;
};
// The sigma rows pin down the final form. It appears in "aΣ" and "aΣ." but not in "aΣb", where a
// cased letter follows. It also does not appear for a lone "Σ" or for "1Σ", where no cased letter
// comes before.
const CaseMapping kCaseMappings[] = {
    {"İ"sv, "i\xcc\x87"sv, "İ"sv},
    {"ΣΑΣ"sv, "σας"sv, "ΣΑΣ"sv},
    {"ΣΑΣ ΣΑΣ."sv, "σας σας."sv, "ΣΑΣ ΣΑΣ."sv},
    {"Σ"sv, "σ"sv, "Σ"sv},
    {"aΣ"sv, "aς"sv, "AΣ"sv},
    {"aΣb"sv, "aσb"sv, "AΣB"sv},
    {"aΣ."sv, "aς."sv, "AΣ."sv},
    {"a'Σ"sv, "a'ς"sv, "A'Σ"sv},
    {"ΑΣ\xcc\x81"sv, "ας\xcc\x81"sv, "ΑΣ\xcc\x81"sv},
    {"ΑΣ\xcc\x81Β"sv, "ασ\xcc\x81β"sv, "ΑΣ\xcc\x81Β"sv},
    {"Σa"sv, "σa"sv, "ΣA"sv},
    {"1Σ"sv, "1σ"sv, "1Σ"sv},
    {"HELLO World"sv, "hello world"sv, "HELLO WORLD"sv},
    {"ÀÉÎ"sv, "àéî"sv, "ÀÉÎ"sv},
    {"ß"sv, "ß"sv, "SS"sv},
    {"ﬁ"sv, "ﬁ"sv, "FI"sv},
    {"ŉ"sv, "ŉ"sv, "ʼN"sv},
    {"ΐ"sv, "ΐ"sv, "Ι\xcc\x88\xcc\x81"sv},
    {"straße"sv, "straße"sv, "STRASSE"sv},
    {"ǅ"sv, "ǆ"sv, "Ǆ"sv},
    {"ǆ"sv, "ǆ"sv, "Ǆ"sv},
    {"ſ"sv, "ſ"sv, "S"sv},
    {"ı"sv, "ı"sv, "I"sv},
    {"K"sv, "k"sv, "K"sv},
    {"Ⅻ"sv, "ⅻ"sv, "Ⅻ"sv},
    {"ⓐ"sv, "ⓐ"sv, "Ⓐ"sv},
    {"ᾳ"sv, "ᾳ"sv, "ΑΙ"sv},
    {"\xed\xa0\x80" "A"sv, "\xed\xa0\x80" "a"sv, "\xed\xa0\x80" "A"sv},
    {"𐐀"sv, "𐐨"sv, "𐐀"sv},
};

TEST(Text, FullCaseMappingWithFinalSigma) {
    for (const CaseMapping &c : kCaseMappings) {
        SCOPED_TRACE(text::repr(c.s));
        EXPECT_EQ(text::lower(c.s), c.lower);
        EXPECT_EQ(text::upper(c.s), c.upper);
    }
    // The first mapping row lowers one code point to two, so a length taken before lowering does
    // not hold after it.
    EXPECT_EQ(text::length(text::lower("\u0130")), 2u);  // lengths change after lowering
}

// --- Splitting, stripping, replacing ---------------------------------------

struct SplitCase {
    std::string_view s;
    // The pieces expected from splitting on runs of host whitespace. Empty pieces are dropped, so
    // an empty or all-space string gives none.
    Strings want;
};
// Some rows place characters the host does not count as whitespace between letters; these must
// stay inside their pieces.
const SplitCase kWhitespaceSplits[] = {
    {"a\x1c" "b"sv, {"a"sv, "b"sv}},
    {" a  b "sv, {"a"sv, "b"sv}},
    {"\xc2\xa0" "a\xe2\x80\xa8" "b\xe2\x80\x8b" "c"sv, {"a"sv, "b\xe2\x80\x8b" "c"sv}},
    {""sv, {}},
    {"   "sv, {}},
    {"a\xe1\xa0\x8e" "b\xef\xbb\xbf" "c"sv, {"a\xe1\xa0\x8e" "b\xef\xbb\xbf" "c"sv}},
    {"\xc2\x85x\xe3\x80\x80y\xe2\x81\x9f"sv, {"x"sv, "y"sv}},
    {"tab\there\nnew"sv, {"tab"sv, "here"sv, "new"sv}},
};

TEST(Text, SplitOnHostWhiteSpace) {
    for (const SplitCase &c : kWhitespaceSplits) {
        SCOPED_TRACE(text::repr(c.s));
        EXPECT_EQ(text::split(c.s), owned(c.want));
        // `collapse_whitespace` must equal the split pieces joined by single spaces.
        EXPECT_EQ(text::collapse_whitespace(c.s), text::join(owned(c.want), " "));
    }
}

struct SepSplitCase {
    std::string_view s, sep;
    // -1 means no limit; 0 leaves the string whole.
    long long maxsplit;
    Strings want;
};
// Unlike a whitespace split, an empty string gives one empty piece, and a separator equal to the
// whole string gives two. With `maxsplit` 1, only the first colon splits.
const SepSplitCase kSepSplits[] = {
    {"a,b,,c"sv, ","sv, -1, {"a"sv, "b"sv, ""sv, "c"sv}},
    {""sv, ","sv, -1, {""sv}},
    {"abc"sv, "abc"sv, -1, {""sv, ""sv}},
    {"a::b::c"sv, "::"sv, -1, {"a"sv, "b"sv, "c"sv}},
    {"k: v: w"sv, ":"sv, 1, {"k"sv, " v: w"sv}},
    {"aéébéé"sv, "éé"sv, -1, {"a"sv, "b"sv, ""sv}},
    {"a,b,c"sv, ","sv, 0, {"a,b,c"sv}},
    {"a,b"sv, ";"sv, -1, {"a,b"sv}},
};

TEST(Text, SplitOnSeparator) {
    for (const SepSplitCase &c : kSepSplits) {
        SCOPED_TRACE(text::repr(c.s) + " on " + text::repr(c.sep));
        EXPECT_EQ(text::split(c.s, c.sep, c.maxsplit), owned(c.want));
    }
    // An empty separator raises `ValueError` instead of splitting.
    EXPECT_THROW(text::split("abc", ""), tv::ValueError);
}

struct StripCase {
    // The expected results of `strip`, `lstrip` and `rstrip` of `s` on host whitespace. Rows with
    // characters the host does not treat as whitespace stay unchanged.
    std::string_view s, both, left, right;
};
const StripCase kStrips[] = {
    {"\xe3\x80\x80 a b \xc2\xa0"sv, "a b"sv, "a b \xc2\xa0"sv, "\xe3\x80\x80 a b"sv},
    {"\xe2\x80\x8b" "a\xe2\x80\x8b"sv, "\xe2\x80\x8b" "a\xe2\x80\x8b"sv, "\xe2\x80\x8b" "a\xe2\x80\x8b"sv, "\xe2\x80\x8b" "a\xe2\x80\x8b"sv},
    {"\x1c\x1fx\xc2\x85"sv, "x"sv, "x\xc2\x85"sv, "\x1c\x1fx"sv},
    {""sv, ""sv, ""sv, ""sv},
    {"  "sv, ""sv, ""sv, ""sv},
    {"\xef\xbb\xbfx"sv, "\xef\xbb\xbfx"sv, "\xef\xbb\xbfx"sv, "\xef\xbb\xbfx"sv},
};

struct StripCharsCase {
    // `chars` is a set of code points, not a prefix. Multi-byte members match whole, and an empty
    // set strips nothing.
    std::string_view s, chars, want;
};
const StripCharsCase kStripChars[] = {
    {"xxhixx"sv, "x"sv, "hi"sv},
    {"¡¡hi!!"sv, "¡!"sv, "hi"sv},
    {"abc"sv, ""sv, "abc"sv},
    {"😀a😀"sv, "😀"sv, "a"sv},
    {"aaa"sv, "a"sv, ""sv},
};

struct StripPunctuationCase {
    std::string_view s, want;
};
// Only punctuation at the two ends is removed, and per the rows only some marks count. "«hi»" is
// kept as it is, and in "(a) [b]" only the outermost brackets go.
const StripPunctuationCase kStripPunctuation[] = {
    {"...hello, world!!!"sv, "hello, world"sv},
    {"«hi»"sv, "«hi»"sv},
    {"_x_"sv, "x"sv},
    {"(a) [b]"sv, "a) [b"sv},
    {"!!!"sv, ""sv},
    {"~`x'\""sv, "x"sv},
    {"\\path/"sv, "path"sv},
};

TEST(Text, StripAsTheHost) {
    for (const StripCase &c : kStrips) {
        SCOPED_TRACE(text::repr(c.s));
        EXPECT_EQ(text::strip(c.s), c.both);
        EXPECT_EQ(text::lstrip(c.s), c.left);
        EXPECT_EQ(text::rstrip(c.s), c.right);
    }
    for (const StripCharsCase &c : kStripChars) {
        SCOPED_TRACE(text::repr(c.s) + " chars " + text::repr(c.chars));
        EXPECT_EQ(text::strip_chars(c.s, c.chars), c.want);
    }
    for (const StripPunctuationCase &c : kStripPunctuation) {
        SCOPED_TRACE(text::repr(c.s));
        EXPECT_EQ(text::strip_punctuation(c.s), c.want);
    }
}

struct SplitlinesCase {
    std::string_view s;
    // `lines` drops the terminators; `with_ends` keeps each one on its line.
    Strings lines, with_ends;
};
// "\r\n" is one boundary, but "\r\r\n" is two, giving an empty middle line. A trailing terminator
// adds no empty last line. "\x1f" is not a boundary.
const SplitlinesCase kSplitlines[] = {
    {"a\nb"sv, {"a"sv, "b"sv}, {"a\n"sv, "b"sv}},
    {"a\r\nb"sv, {"a"sv, "b"sv}, {"a\r\n"sv, "b"sv}},
    {"a\rb\n"sv, {"a"sv, "b"sv}, {"a\r"sv, "b\n"sv}},
    {"a\n\nb\n"sv, {"a"sv, ""sv, "b"sv}, {"a\n"sv, "\n"sv, "b\n"sv}},
    {"\n"sv, {""sv}, {"\n"sv}},
    {""sv, {}, {}},
    {"a\x0b" "b\x0c" "c\x1c" "d\x1d" "e\x1e" "f\xc2\x85g\xe2\x80\xa8h\xe2\x80\xa9i"sv, {"a"sv, "b"sv, "c"sv, "d"sv, "e"sv, "f"sv, "g"sv, "h"sv, "i"sv}, {"a\x0b"sv, "b\x0c"sv, "c\x1c"sv, "d\x1d"sv, "e\x1e"sv, "f\xc2\x85"sv, "g\xe2\x80\xa8"sv, "h\xe2\x80\xa9"sv, "i"sv}},
    {"a\r\r\nb"sv, {"a"sv, ""sv, "b"sv}, {"a\r"sv, "\r\n"sv, "b"sv}},
    {"x\x1fy"sv, {"x\x1fy"sv}, {"x\x1fy"sv}},
    {"no end"sv, {"no end"sv}, {"no end"sv}},
};

TEST(Text, SplitlinesBoundaries) {
    for (const SplitlinesCase &c : kSplitlines) {
        SCOPED_TRACE(text::repr(c.s));
        EXPECT_EQ(text::splitlines(c.s), owned(c.lines));
        EXPECT_EQ(text::splitlines(c.s, true), owned(c.with_ends));
    }
}

struct CollapseCase {
    std::string_view s, want;
};
const CollapseCase kCollapse[] = {
    {"  a \t b\n\x1c c  "sv, "a b c"sv},
    {""sv, ""sv},
    {" "sv, ""sv},
    {"one"sv, "one"sv},
    {"a\xe3\x80\x80\xe2\x80\x83" "b"sv, "a b"sv},
};

TEST(Text, CollapseWhitespace) {
    for (const CollapseCase &c : kCollapse) EXPECT_EQ(text::collapse_whitespace(c.s), c.want) << text::repr(c.s);
}

struct ReplaceCase {
    std::string_view s, old, rep;
    // -1 replaces every occurrence; any other value caps the number of replacements.
    long long count;
    std::string_view want;
};
// An empty `old` inserts `rep` at every code-point boundary, both ends included, so two emoji give
// three bars, never bytes split inside a character. A count of 2 stops before the last insertion.
// Matches never overlap, so "aaaa" gives "bb".
const ReplaceCase kReplaces[] = {
    {"aaa"sv, "a"sv, "b"sv, -1, "bbb"sv},
    {""sv, ""sv, "x"sv, -1, "x"sv},
    {"ab"sv, ""sv, "-"sv, -1, "-a-b-"sv},
    {"ab"sv, ""sv, "-"sv, 2, "-a-b"sv},
    {"aaaa"sv, "aa"sv, "b"sv, -1, "bb"sv},
    {"héé"sv, "é"sv, "e"sv, -1, "hee"sv},
    {"abab"sv, "ab"sv, ""sv, 1, "ab"sv},
    {"abc"sv, "x"sv, "y"sv, -1, "abc"sv},
    {"😀😀"sv, ""sv, "|"sv, -1, "|😀|😀|"sv},
};

TEST(Text, ReplaceEveryOccurrence) {
    for (const ReplaceCase &c : kReplaces) {
        SCOPED_TRACE(text::repr(c.s) + " " + text::repr(c.old) + " -> " + text::repr(c.rep));
        EXPECT_EQ(text::replace(c.s, c.old, c.rep, c.count), c.want);
    }
}

TEST(Text, JoinAndAffixes) {
    // Joining nothing gives an empty string; empty items still get their separators.
    EXPECT_EQ(text::join({}, ", "), "");
    EXPECT_EQ(text::join({"a"}, ", "), "a");
    EXPECT_EQ(text::join({"a", "", "b"}, ", "), "a, , b");
    EXPECT_TRUE(text::starts_with("h\u00e9llo", "h\u00e9"));
    EXPECT_FALSE(text::starts_with("h", "h\u00e9"));
    EXPECT_TRUE(text::ends_with("abc", ""));
    // A prefix or suffix longer than the text never matches; an empty suffix always does.
    EXPECT_FALSE(text::ends_with("abc", "ab"));
}

// --- Surrogates and repr ----------------------------------------------------

TEST(Text, FindsLoneSurrogates) {
    EXPECT_TRUE(text::has_surrogate("a\xed\xb2\x80"sv));  // U+DC80, as surrogateescape makes it
    EXPECT_TRUE(text::has_surrogate("\xed\xa0\x80"sv));
    EXPECT_FALSE(text::has_surrogate("\xed\x9f\xbf"sv));  // U+D7FF
    EXPECT_FALSE(text::has_surrogate("\xed\xa0"sv));       // cut short
    EXPECT_FALSE(text::has_surrogate("plain \u00e9\U0001f600"));
}

struct ReprCase {
    std::string_view s, want;
};
const ReprCase kReprs[] = {
    {"abc"sv, "'abc'"sv},
    {"it's"sv, "\"it's\""sv},
    {"say \"hi\""sv, "'say \"hi\"'"sv},
    {"both ' and \""sv, "'both \\' and \"'"sv},
    {"\n\t\r"sv, "'\\n\\t\\r'"sv},
    {"\x00\x1f\x7f"sv, "'\\x00\\x1f\\x7f'"sv},
    {"é"sv, "'é'"sv},
    {"\xc2\xa0"sv, "'\\xa0'"sv},
    {"\xc2\xad"sv, "'\\xad'"sv},
    {"\xe2\x80\x8b"sv, "'\\u200b'"sv},
    {"\xed\xa0\x80"sv, "'\\ud800'"sv},
    {"😀"sv, "'😀'"sv},
    {"\xf3\xa0\x80\x81"sv, "'\\U000e0001'"sv},
    {"\xc2\x85"sv, "'\\x85'"sv},
    {"\\"sv, "'\\\\'"sv},
    {"\xe2\x80\xa8"sv, "'\\u2028'"sv},
    {"\xf4\x8f\xbf\xbf"sv, "'\\U0010ffff'"sv},
    {"\xcd\xb8"sv, "'\\u0378'"sv},
    {"a b"sv, "'a b'"sv},
};

TEST(Text, ReprAsTheHostPrintsIt) {
    for (const ReprCase &c : kReprs) EXPECT_EQ(text::repr(c.s), c.want);
}

}  // namespace

// --- Digit values -----------------------------------------------------------

TEST(TextHost, DecimalValuesAsIntReadsThem) {
    // An empty interpreter path means python3.13 is missing, so the test is skipped.
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "python3.13 not found";
    // The host prints "codepoint:value" pairs separated by spaces for every decimal character.
    // They are parsed back by a whitespace split, then a split at the colon.
    std::string listing = tv::testing::run_host_python(
        "import sys\n"
        "print(' '.join(f'{c}:{int(chr(c))}' for c in range(sys.maxunicode + 1) if chr(c).isdecimal()))\n");
    size_t count = 0;
    for (const std::string &item : text::split(listing)) {
        size_t colon = item.find(':');
        auto cp = static_cast<char32_t>(std::stoul(item.substr(0, colon)));
        EXPECT_EQ(text::decimal_value(cp), std::stoi(item.substr(colon + 1))) << "U+" << std::hex << uint32_t(cp);
        ++count;
    }
    // Guards against an empty or cut-short listing passing with no checks made.
    EXPECT_GT(count, 600u);
    // Characters that are digits, numerics or numerals without being decimal give -1, as do '/'
    // and ':', which sit on either side of the ASCII digits.
    for (char32_t cp : {U'a', U'\u00b2', U'\u00bd', U'\u2167', U'/', U':'}) EXPECT_EQ(text::decimal_value(cp), -1);
}

TEST(Text, LowerIntoReplacesWhatTheBufferHeld) {
    // The buffer starts longer than any result, so any leftover text would show if `lower_into`
    // appended or overwrote only a prefix.
    std::string out = "a longer text that was there before";
    text::lower_into("AbC", out);
    EXPECT_EQ(out, "abc");
    text::lower_into("\xCE\xA3\xCE\x91\xCE\xA3", out);  // ΣΑΣ
    // The result must match `lower`, final sigma included, and lowering an empty input must leave
    // the buffer empty.
    EXPECT_EQ(out, text::lower("\xCE\xA3\xCE\x91\xCE\xA3"));
    EXPECT_EQ(out, "\xCF\x83\xCE\xB1\xCF\x82");  // σας
    text::lower_into("", out);
    EXPECT_EQ(out, "");
}
