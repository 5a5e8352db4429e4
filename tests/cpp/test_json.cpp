// The JSON codec against texts the host (python3.13's json module) produced
// for the same input.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/store/json_doc.hpp"

using tv::Array;
using tv::BigInt;
using tv::Object;
using tv::Value;
namespace json = tv::json;

namespace {

// `depth` containers, each holding the next: "[[[0]]]" or {"a": {"a": 0}}.
std::string nested(char kind, size_t depth) {
    std::string s;
    // Opens depth containers (an object opens with a key "a"), places a 0, then appends depth
    // matching closers.
    for (size_t i = 0; i < depth; ++i) s += kind == '[' ? "[" : "{\"a\": ";
    s += "0";
    s.append(depth, kind == '[' ? ']' : '}');
    return s;
}

// Test names show the input as JSON text.
std::string shown(const std::string &s) {
    std::string out;
    // Parameters print as the codec's own escaped string, so control bytes in inputs show up
    // readably in test output.
    json::write_string(s, out);
    return out;
}

// ---------------------------------------------------------------------------
// Syntax errors: json.JSONDecodeError's msg, pos, lineno and colno.

struct ErrorCase {
    // pos is a 0-based character index, lineno and colno are 1-based: in "[\n1,\n\n x]" the x is
    // at pos 7, and the fourth line starts at 6, so column 7 - 6 + 1 = 2.
    std::string input;
    std::string msg;
    size_t pos, lineno, colno;
};

// gtest finds this overload through the argument's namespace and uses it to name parameters in
// failure output.
void PrintTo(const ErrorCase &c, std::ostream *os) { *os << shown(c.input); }

class ParseErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ParseErrors, MatchTheHost) {
    const ErrorCase &c = GetParam();
    try {
        json::parse(c.input);
        FAIL() << "no error for " << c.input;
    } catch (const json::ParseError &e) {
        EXPECT_EQ(e.msg, c.msg);
        EXPECT_EQ(e.pos, c.pos);
        EXPECT_EQ(e.lineno, c.lineno);
        EXPECT_EQ(e.colno, c.colno);
        // what() must use the host's layout, "msg: line L column C (char P)", built from the
        // expected fields.
        const std::string text = c.msg + ": line " + std::to_string(c.lineno) + " column " +
                                 std::to_string(c.colno) + " (char " + std::to_string(c.pos) + ")";
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// A trailing comma is reported at the comma itself (pos 2 in "[1,]"), a BOM gets its own message
// only at position 0, and the rows with non-ASCII text check that positions are counted in code
// points, not bytes; the explicit length 5 keeps the NUL byte in its row.
INSTANTIATE_TEST_SUITE_P(Host, ParseErrors, ::testing::Values<ErrorCase>(
    ErrorCase{"", "Expecting value", 0, 1, 1},
    ErrorCase{" ", "Expecting value", 1, 1, 2},
    ErrorCase{"[", "Expecting value", 1, 1, 2},
    ErrorCase{"[1", "Expecting ',' delimiter", 2, 1, 3},
    ErrorCase{"[1,", "Expecting value", 3, 1, 4},
    ErrorCase{"[1,]", "Illegal trailing comma before end of array", 2, 1, 3},
    ErrorCase{"{", "Expecting property name enclosed in double quotes", 1, 1, 2},
    ErrorCase{"{\"a\"", "Expecting ':' delimiter", 4, 1, 5},
    ErrorCase{"{\"a\":", "Expecting value", 5, 1, 6},
    ErrorCase{"{\"a\":1", "Expecting ',' delimiter", 6, 1, 7},
    ErrorCase{"{\"a\":1,", "Expecting property name enclosed in double quotes", 7, 1, 8},
    ErrorCase{"{\"a\":1,}", "Illegal trailing comma before end of object", 6, 1, 7},
    ErrorCase{"{1:2}", "Expecting property name enclosed in double quotes", 1, 1, 2},
    ErrorCase{"\"abc", "Unterminated string starting at", 0, 1, 1},
    ErrorCase{"\"a\x01""\"", "Invalid control character at", 2, 1, 3},
    ErrorCase{"\"\\x\"", "Invalid \\escape", 1, 1, 2},
    ErrorCase{"\"ab\\x\"", "Invalid \\escape", 3, 1, 4},
    ErrorCase{"\"\\u12\"", "Invalid \\uXXXX escape", 2, 1, 3},
    ErrorCase{"\"\\u12g4\"", "Invalid \\uXXXX escape", 2, 1, 3},
    ErrorCase{"\"\\u1234", "Invalid \\uXXXX escape", 2, 1, 3},
    ErrorCase{"\"\\ud800\\u12\"", "Invalid \\uXXXX escape", 8, 1, 9},
    ErrorCase{"\"\\ud800\\uzzzz\"", "Invalid \\uXXXX escape", 8, 1, 9},
    ErrorCase{"\"\\ud800\\\"", "Unterminated string starting at", 0, 1, 1},
    ErrorCase{"-", "Expecting value", 0, 1, 1},
    ErrorCase{"-a", "Expecting value", 0, 1, 1},
    ErrorCase{"01", "Extra data", 1, 1, 2},
    ErrorCase{"1.", "Extra data", 1, 1, 2},
    ErrorCase{"1e+", "Extra data", 1, 1, 2},
    ErrorCase{"tru", "Expecting value", 0, 1, 1},
    ErrorCase{"NaNx", "Extra data", 3, 1, 4},
    ErrorCase{"\xef""\xbb""\xbf""[]", "Unexpected UTF-8 BOM (decode using utf-8-sig)", 0, 1, 1},
    ErrorCase{" \xef""\xbb""\xbf""[]", "Expecting value", 1, 1, 2},
    ErrorCase{"[1 2]", "Expecting ',' delimiter", 3, 1, 4},
    ErrorCase{"{\"a\" 1}", "Expecting ':' delimiter", 5, 1, 6},
    ErrorCase{"[\n1,\n\n x]", "Expecting value", 7, 4, 2},
    ErrorCase{"\xc3""\xa9""[", "Expecting value", 0, 1, 1},
    ErrorCase{std::string("\"\xc3\xa9\x00\"", 5), "Invalid control character at", 2, 1, 3},
    ErrorCase{"[1]x", "Extra data", 3, 1, 4},
    ErrorCase{"\"\\", "Unterminated string starting at", 0, 1, 1},
    ErrorCase{"-inf", "Expecting value", 0, 1, 1},
    ErrorCase{"[,]", "Expecting value", 1, 1, 2},
    ErrorCase{"{\"a\":1,,}", "Expecting property name enclosed in double quotes", 7, 1, 8},
    ErrorCase{"[1,,]", "Expecting value", 3, 1, 4},
    ErrorCase{"\"\n\"", "Invalid control character at", 1, 1, 2},
    ErrorCase{"{\"a\":1\n,\n}", "Illegal trailing comma before end of object", 7, 2, 1},
    ErrorCase{"\"\xf0""\x9f""\x98""\x80""\xc3""\xa9""\" x", "Extra data", 5, 1, 6}
));

// ---------------------------------------------------------------------------
// Documents read and written again: json.dumps(json.loads(text)) compact and
// with indent=2.

struct RoundTripCase {
    std::string input, compact, indented;
};

void PrintTo(const RoundTripCase &c, std::ostream *os) { *os << shown(c.input); }

class RoundTrips : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrips, MatchTheHost) {
    const RoundTripCase &c = GetParam();
    const Value v = json::parse(c.input);
    // Compact output still uses ", " and ": " as separators, matching the host's defaults.
    EXPECT_EQ(json::dumps(v), c.compact);
    EXPECT_EQ(json::dumps(v, 2), c.indented);
}

INSTANTIATE_TEST_SUITE_P(Host, RoundTrips, ::testing::Values<RoundTripCase>(
    RoundTripCase{"[1, 2.5, null, true, false, \"x\"]", "[1, 2.5, null, true, false, \"x\"]", "[\n  1,\n  2.5,\n  null,\n  true,\n  false,\n  \"x\"\n]"},
    RoundTripCase{"{\"a\": {\"b\": []}, \"c\": {}}", "{\"a\": {\"b\": []}, \"c\": {}}", "{\n  \"a\": {\n    \"b\": []\n  },\n  \"c\": {}\n}"},
    RoundTripCase{" \x09""\n\x0d""[1]\x0d""\n", "[1]", "[\n  1\n]"},
    RoundTripCase{"\"\\u00e9\\ud83d\\ude00\\ud800x\\udc00\\ud800\\u0041\"", "\"\\u00e9\\ud83d\\ude00\\ud800x\\udc00\\ud800A\"", "\"\\u00e9\\ud83d\\ude00\\ud800x\\udc00\\ud800A\""},
    RoundTripCase{"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
    RoundTripCase{"NaN", "NaN", "NaN"},
    RoundTripCase{"[Infinity, -Infinity, -0.0, -0, 0e5, 1E400, -1e400, 1e-400]", "[Infinity, -Infinity, -0.0, 0, 0.0, Infinity, -Infinity, 0.0]", "[\n  Infinity,\n  -Infinity,\n  -0.0,\n  0,\n  0.0,\n  Infinity,\n  -Infinity,\n  0.0\n]"},
    RoundTripCase{"[9223372036854775807, -9223372036854775808, 9223372036854775808, -9223372036854775809, 123456789012345678901234567890]", "[9223372036854775807, -9223372036854775808, 9223372036854775808, -9223372036854775809, 123456789012345678901234567890]", "[\n  9223372036854775807,\n  -9223372036854775808,\n  9223372036854775808,\n  -9223372036854775809,\n  123456789012345678901234567890\n]"},
    RoundTripCase{"{\"a\": 1, \"b\": 2, \"a\": 3}", "{\"a\": 3, \"b\": 2}", "{\n  \"a\": 3,\n  \"b\": 2\n}"},
    RoundTripCase{"\"\x7f""\xc3""\xa9""/\"", "\"\\u007f\\u00e9/\"", "\"\\u007f\\u00e9/\""},
    RoundTripCase{"[1.5e+3, 2.5E-3, 0.1, 100.0, 1e16, 1e15]", "[1500.0, 0.0025, 0.1, 100.0, 1e+16, 1000000000000000.0]", "[\n  1500.0,\n  0.0025,\n  0.1,\n  100.0,\n  1e+16,\n  1000000000000000.0\n]"},
    RoundTripCase{"\"\\uD83D\\uDE00\"", "\"\\ud83d\\ude00\"", "\"\\ud83d\\ude00\""}
));

// ---------------------------------------------------------------------------
// Floats as repr(): shortest round-trip digits in the host's layout.

struct FloatCase {
    uint64_t bits;
    std::string text;
};

void PrintTo(const FloatCase &c, std::ostream *os) { *os << c.text; }

class FloatRepr : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatRepr, MatchesTheHostAndReadsBack) {
    const FloatCase &c = GetParam();
    // Building the double from its bits lets cases name exact values, including -0.0 and the
    // smallest subnormal.
    const double d = std::bit_cast<double>(c.bits);
    std::string out;
    json::write_double(d, out);
    EXPECT_EQ(out, c.text);
    const Value back = json::parse(out);
    // Reading the text back must restore identical bits, which also catches a lost zero sign that
    // == would miss.
    EXPECT_EQ(std::bit_cast<uint64_t>(back.as_double()), c.bits);
}

// The host switches to exponent form from 1e16 up and below 0.0001: 1e15 is written positionally
// with ".0", 1e16 as "1e+16", and 1e-05 keeps a two-digit exponent.
INSTANTIATE_TEST_SUITE_P(Host, FloatRepr, ::testing::Values<FloatCase>(
    FloatCase{0x0000000000000000ull, "0.0"},
    FloatCase{0x8000000000000000ull, "-0.0"},
    FloatCase{0x3ff0000000000000ull, "1.0"},
    FloatCase{0xbff8000000000000ull, "-1.5"},
    FloatCase{0x3fb999999999999aull, "0.1"},
    FloatCase{0x4341c37937e08000ull, "1e+16"},
    FloatCase{0x430c6bf526340000ull, "1000000000000000.0"},
    FloatCase{0x42dc12218377de66ull, "123456789012345.6"},
    FloatCase{0x3ee4f8b588e368f1ull, "1e-05"},
    FloatCase{0x3f1a36e2eb1c432dull, "0.0001"},
    FloatCase{0x4480f0cf064dd592ull, "1e+22"},
    FloatCase{0x0000000000000001ull, "5e-324"},
    FloatCase{0x0010000000000000ull, "2.2250738585072014e-308"},
    FloatCase{0x7fefffffffffffffull, "1.7976931348623157e+308"},
    FloatCase{0x3fd5555555555555ull, "0.3333333333333333"},
    FloatCase{0x3e90c6f7a0b5ed8dull, "2.5e-07"},
    FloatCase{0x42a674e780df0000ull, "12345678000000.0"},
    FloatCase{0x4340000000000000ull, "9007199254740992.0"},
    FloatCase{0x4059000000000000ull, "100.0"},
    FloatCase{0x54b249ad2594c37dull, "1e+100"},
    FloatCase{0xab2bff2ee48e0530ull, "-1e-100"},
    FloatCase{0x3fd3333333333333ull, "0.3"}
));

TEST(FloatRepr, NonFinite) {
    // Non-finite doubles are written with the host's non-standard tokens, and "NaN" parses back to
    // a NaN double.
    EXPECT_EQ(json::dumps(Value(Array{std::nan(""), HUGE_VAL, -HUGE_VAL})), "[NaN, Infinity, -Infinity]");
    EXPECT_TRUE(std::isnan(json::parse("NaN").as_double()));
}

// ---------------------------------------------------------------------------
// Writing Values built in C++.

Value sample() {
    // Holds every value kind, with keys out of sorted order so that sort_keys changes the output.
    return Value(Object{
        {"name", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        {"list", Array{1, -2, 2.5, nullptr, true, false, Array{}, Object{}}},
        {"nested", Object{{"k", Array{Object{{"x", 1e-05}}}}}},
        {"big", BigInt{"12345678901234567890123"}},
    });
}

struct LayoutCase {
    // -1 writes everything on one line; 0 breaks lines but indents by no spaces; 2 indents two
    // spaces per level.
    int indent;
    bool sort_keys;
    std::string text;
};

void PrintTo(const LayoutCase &c, std::ostream *os) { *os << "indent " << c.indent << (c.sort_keys ? " sorted" : ""); }

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(Layouts, MatchTheHost) {
    const LayoutCase &c = GetParam();
    EXPECT_EQ(json::dumps(sample(), c.indent, c.sort_keys), c.text);
}

// Written with a shift of levels, every new line carries that many indents
// more, as the value stands nested in a document; with no indent, nothing.
TEST_P(Layouts, ShiftedByTheLevelsAround) {
    const LayoutCase &c = GetParam();
    // With indent 2 and a shift of two levels, each line after the first gains 4 spaces; with
    // indent -1 the text has no newlines, so nothing changes.
    const std::string extra(2 * static_cast<size_t>(std::max(c.indent, 0)), ' ');
    std::string expected;
    // The extra indent follows each newline only, so the first line stays as written.
    for (char ch : c.text) expected += ch == '\n' ? "\n" + extra : std::string(1, ch);
    std::string shifted;
    // The last argument shifts the layout by two levels; the one before it is 0, so the depth
    // count starts at the top.
    json::write(sample(), [&](std::string_view block) { shifted += block; }, c.indent, c.sort_keys, 0, 2);
    EXPECT_EQ(shifted, expected);
}

INSTANTIATE_TEST_SUITE_P(Host, Layouts, ::testing::Values<LayoutCase>(
    LayoutCase{-1, false, "{\"name\": \"caf\\u00e9 \\ud83d\\ude00\", \"list\": [1, -2, 2.5, null, true, false, [], {}], \"nested\": {\"k\": [{\"x\": 1e-05}]}, \"big\": 12345678901234567890123}"},
    LayoutCase{2, false, "{\n  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"list\": [\n    1,\n    -2,\n    2.5,\n    null,\n    true,\n    false,\n    [],\n    {}\n  ],\n  \"nested\": {\n    \"k\": [\n      {\n        \"x\": 1e-05\n      }\n    ]\n  },\n  \"big\": 12345678901234567890123\n}"},
    LayoutCase{0, false, "{\n\"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n\"list\": [\n1,\n-2,\n2.5,\nnull,\ntrue,\nfalse,\n[],\n{}\n],\n\"nested\": {\n\"k\": [\n{\n\"x\": 1e-05\n}\n]\n},\n\"big\": 12345678901234567890123\n}"},
    LayoutCase{2, true, "{\n  \"big\": 12345678901234567890123,\n  \"list\": [\n    1,\n    -2,\n    2.5,\n    null,\n    true,\n    false,\n    [],\n    {}\n  ],\n  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n  \"nested\": {\n    \"k\": [\n      {\n        \"x\": 1e-05\n      }\n    ]\n  }\n}"}));

TEST(Strings, EscapeEverythingOutsidePrintableAscii) {
    std::string out;
    // U+0000, U+001F, DEL, U+0080, U+2028, U+FFFF, then the short escapes.
    json::write_string(std::string("\x00\x1f\x7f\xc2\x80\xe2\x80\xa8\xef\xbf\xbf/\"\\\b\f\n\r\t", 19), out);
    EXPECT_EQ(out, "\"\\u0000\\u001f\\u007f\\u0080\\u2028\\uffff/\\\"\\\\\\b\\f\\n\\r\\t\"");
}

TEST(Strings, LoneSurrogatesTravelInTheirThreeByteForm) {
    // A lone surrogate is stored in its three-byte form, a valid pair becomes one four-byte
    // character, and writing reproduces the original escapes.
    const Value v = json::parse(R"(["\ud800", "\udfff\ud800", "\ud83d\ude00"])");
    const Array &a = v.as_array();
    EXPECT_EQ(a[0].as_string(), "\xed\xa0\x80");
    EXPECT_EQ(a[1].as_string(), "\xed\xbf\xbf\xed\xa0\x80");
    EXPECT_EQ(a[2].as_string(), "\xf0\x9f\x98\x80");
    EXPECT_EQ(json::dumps(v), R"(["\ud800", "\udfff\ud800", "\ud83d\ude00"])");
    // Raw 3-byte surrogates in the text are accepted too (host strings carry them).
    EXPECT_EQ(json::parse("\"\xed\xa0\x80\"").as_string(), "\xed\xa0\x80");
}

TEST(Strings, LongRunsWithEscapesEverywhere) {
    // Runs longer than the 16-byte scan blocks, escapes at every offset.
    for (size_t n = 0; n < 40; ++n) {
        const std::string plain(n, 'a');
        const std::string s = plain + "\n" + plain + "\"\xc3\xa9" + plain;
        std::string written;
        json::write_string(s, written);
        EXPECT_EQ(written, "\"" + plain + "\\n" + plain + "\\\"\\u00e9" + plain + "\"");
        EXPECT_EQ(json::parse(written).as_string(), s);
    }
}

TEST(Blocks, HoldTheSameTextAsAString) {
    // One block, and many: records past the largest block size.
    Array records;
    // 3000 records make the text long enough to need more than one block.
    for (int i = 0; i < 3000; ++i) records.push_back(Object{{"id", i}, {"text", "line\n\"quoted\" caf\xc3\xa9"}});
    for (const Value &v : {sample(), Value(std::move(records))}) {
        for (int indent : {-1, 2}) {
            json::Blocks blocks;
            json::write(v, blocks, indent);
            std::string joined;
            // The blocks joined in order must equal dumps, and Blocks::size must equal their total
            // length.
            for (const json::Blocks::Block &b : blocks.blocks) joined.append(b.data.get(), b.size);
            EXPECT_EQ(joined, json::dumps(v, indent));
            EXPECT_EQ(blocks.size, joined.size());
        }
    }
}

// Prefixes the text written into the caller's memory to the overflow held in the blocks.
std::string joined(const std::string &head, const json::Blocks &rest) {
    std::string out = head;
    for (const json::Blocks::Block &b : rest.blocks) out.append(b.data.get(), b.size);
    return out;
}

TEST(Blocks, FollowTheCallersMemory) {
    // Memory too small for anything, for part of the text, just large
    // enough, and larger than needed.
    const std::string text = json::dumps(sample(), 2);
    for (size_t capacity : {size_t(0), size_t(40), text.size(), text.size() + 100'000}) {
        std::string memory(capacity, '\0');
        json::Blocks rest;
        // write fills the caller's memory first and returns how many bytes went there; the rest
        // goes into rest, so capacity 0 puts everything in the blocks.
        const size_t head = json::write(sample(), memory.data(), capacity, rest, 2);
        ASSERT_LE(head, capacity);
        EXPECT_EQ(head + rest.size, text.size());
        EXPECT_EQ(joined(memory.substr(0, head), rest), text);
    }
}

// ---------------------------------------------------------------------------
// Objects, numbers, limits.

TEST(Objects, DuplicateKeyKeepsLastValueAtFirstPlace) {
    // Past the size where duplicates are found through a hash index as well.
    std::string text = "{";
    // 100 distinct keys come first; then k3 and k70 repeat with new values.
    for (int i = 0; i < 100; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k3\": \"again\", \"k70\": null}";
    const Value v = json::parse(text);
    const Object &o = v.as_object();
    // The repeats replace values in place: the size stays 100, k3 keeps index 3, and lookup by key
    // still finds the last key.
    ASSERT_EQ(o.size(), 100u);
    EXPECT_EQ(o.items()[3].first, "k3");
    EXPECT_EQ(o.items()[3].second.as_string(), "again");
    EXPECT_TRUE(o.items()[70].second.is_null());
    EXPECT_EQ(o.items()[99].first, "k99");
    EXPECT_EQ(o.find("k99")->as_int(), 99);
}

TEST(Numbers, IntegersKeepTheirKind) {
    // -0 reads as the int 0, one past the 64-bit maximum becomes a big integer kept as its digits,
    // and 1.0 stays a double even though its value is whole.
    const Value v = json::parse("[0, -0, 9223372036854775807, -9223372036854775808, 9223372036854775808, 1.0]");
    const Array &a = v.as_array();
    EXPECT_EQ(a[0].as_int(), 0);
    EXPECT_EQ(a[1].as_int(), 0);
    EXPECT_EQ(a[2].as_int(), INT64_MAX);
    EXPECT_EQ(a[3].as_int(), INT64_MIN);
    EXPECT_EQ(a[4].as_bigint().digits, "9223372036854775808");
    EXPECT_TRUE(a[5].is_double());
}

TEST(Numbers, TooManyDigitsIsTheHostsValueError) {
    // Exactly kMaxIntDigits digits are accepted; the next test adds one digit and a minus sign,
    // and the message counts 4301 digits, leaving the sign out.
    EXPECT_NO_THROW(json::parse(std::string(json::kMaxIntDigits, '7')));
    try {
        json::parse("-" + std::string(json::kMaxIntDigits + 1, '7'));
        FAIL();
    } catch (const tv::ValueError &e) {
        EXPECT_STREQ(e.what(),
                     "Exceeds the limit (4300 digits) for integer string conversion: value has 4301 digits; "
                     "use sys.set_int_max_str_digits() to increase the limit");
    }
}

TEST(Depth, BoundedForReadingAndWriting) {
    for (const char kind : {'[', '{'}) {
        // Nesting of exactly kMaxDepth parses and writes back unchanged; one level more throws
        // DepthError.
        const std::string text = nested(kind, json::kMaxDepth);
        EXPECT_EQ(json::dumps(json::parse(text)), text);
        EXPECT_THROW(json::parse(nested(kind, json::kMaxDepth + 1)), json::DepthError);
        // Far deeper than any native stack could take by recursion.
        EXPECT_THROW(json::parse(nested(kind, 1'000'000)), json::DepthError);
    }
    Value deep = Array{};
    // Starting from an empty array and wrapping it kMaxDepth times gives kMaxDepth + 1 levels, one
    // too many to write.
    for (size_t i = 0; i < json::kMaxDepth; ++i) deep = Value(Array{std::move(deep)});
    EXPECT_THROW(json::dumps(deep), json::DepthError);
}

// A value written inside a document counts the document's levels: what is
// written reads back.
TEST(Depth, AValueWrittenWithinADocumentCountsItsLevels) {
    // The item has kMaxDepth - 1 levels; started at level 0 or 1 it stays within kMaxDepth, but at
    // level 2 it would reach kMaxDepth + 1 and is refused.
    const Value item = json::parse(nested('[', json::kMaxDepth - 1));
    const auto put = [](std::string_view) {};
    EXPECT_NO_THROW(json::write(item, put, 2, false, 0));
    EXPECT_NO_THROW(json::write(item, put, 2, false, 1));
    EXPECT_THROW(json::write(item, put, 2, false, 2), json::DepthError);
}

// A store document writes an item only while it fits with room for the
// levels a call's result or a history's tree wraps it in.
TEST(Depth, AStoreDocumentRefusesAnItemTooDeepToComeBack) {
    const size_t deepest = tv::store::JsonDoc::kMaxItemDepth;
    tv::store::JsonDoc doc(Value(Array{}));
    // append accepts any item; an item that is too deep is refused only when render writes it.
    doc.append(json::parse(nested('{', deepest)));
    const std::string text = doc.render();
    // The rendered text must read back and match a re-dump with indent 2, so an accepted item
    // really does come back.
    EXPECT_EQ(json::dumps(json::parse(text), 2), text);
    doc.append(json::parse(nested('{', deepest + 1)));
    EXPECT_THROW(doc.render(), json::DepthError);
}

// ---------------------------------------------------------------------------
// Undecodable bytes: the host's UnicodeDecodeError text.

struct DecodeCase {
    std::string input, text;
};

void PrintTo(const DecodeCase &c, std::ostream *os) { *os << shown(c.input); }

class DecodeErrors : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeErrors, MatchTheHost) {
    const DecodeCase &c = GetParam();
    try {
        json::parse(c.input);
        FAIL();
    } catch (const json::DecodeError &e) {
        // The message must match the host's decoder text exactly.
        EXPECT_EQ(std::string(e.what()), c.text);
    }
}

// Positions here are byte offsets, unlike ParseError's code points. A sequence cut short inside
// the text reports its bytes as an invalid continuation, while one cut short by the end of input
// reports unexpected end of data.
INSTANTIATE_TEST_SUITE_P(Host, DecodeErrors, ::testing::Values<DecodeCase>(
    DecodeCase{"\"\xff""\"", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
    DecodeCase{"\"\xe2""\x82""\"", "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte"},
    DecodeCase{"\"\xe2""(\xa1""\"", "'utf-8' codec can't decode byte 0xe2 in position 1: invalid continuation byte"},
    DecodeCase{"\"\xc0""\x80""\"", "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
    DecodeCase{"[1, \"\xf4""\x90""\x80""\x80""\"]", "'utf-8' codec can't decode byte 0xf4 in position 5: invalid continuation byte"},
    DecodeCase{"[\xe0""\x80""", "'utf-8' codec can't decode byte 0xe0 in position 1: invalid continuation byte"},
    DecodeCase{"\"\xf0""\x9f""\x98""\"", "'utf-8' codec can't decode bytes in position 1-3: invalid continuation byte"},
    DecodeCase{"[1, 2] \xf0""\x9f""\x98""", "'utf-8' codec can't decode bytes in position 7-9: unexpected end of data"}
));

}  // namespace
