// The chunking engine: line splitting, content hashes and the assembly of
// Python chunks from plain tree data. Digests and line splits are the host's
// (python3.13: hashlib, str.splitlines, the parser's line ends).
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coding/slicewright.hpp"
#include "core/errors.hpp"

namespace {

using namespace tv::coding;

std::vector<std::string> as_strings(const std::vector<std::string_view> &lines) {
    return {lines.begin(), lines.end()};
}

// Each case gives the text, its split as the host's str.splitlines gives it, and its split at the
// parser's line ends. The parser breaks only at "\r", "\n" and "\r\n", while the host also breaks
// at "\f", "\v", "\x1c" to "\x1e", U+0085, U+2028 and U+2029. Empty text gives no lines, and a
// trailing line end adds no empty last line. In "\r\r\n\n" the "\r\n" counts as one end, so there
// are three empty lines.
TEST(Slicewright, SplitLinesAsTheHostAndAsTheParser) {
    struct Case {
        std::string text;
        std::vector<std::string> host, parser;
    };
    const Case cases[] = {
        {"", {}, {}},
        {"\n", {""}, {""}},
        {"a\r\nb\rc\n", {"a", "b", "c"}, {"a", "b", "c"}},
        {"a\n\nb", {"a", "", "b"}, {"a", "", "b"}},
        {"a\fb\vc\x1c" "d\x1d" "e\x1e" "f", {"a", "b", "c", "d", "e", "f"}, {"a\fb\vc\x1c" "d\x1d" "e\x1e" "f"}},
        {"a\u0085b\u2028c\u2029d\n", {"a", "b", "c", "d"}, {"a\u0085b\u2028c\u2029d"}},
        {"\r\r\n\n", {"", "", ""}, {"", "", ""}},
        {"\u00c2\u0085", {"\u00c2"}, {"\u00c2\u0085"}},  // a boundary right after a two-byte character
    };
    for (const auto &c : cases) {
        // The text is streamed into the message so that a failing case is named.
        EXPECT_EQ(as_strings(split_lines(c.text, LineEnds::Host)), c.host) << c.text;
        EXPECT_EQ(as_strings(split_lines(c.text, LineEnds::Parser)), c.parser) << c.text;
    }
}

// Each line gets "line:N " with N counting up from the given start, and the results are joined by
// one space. An empty line in the middle therefore leaves two spaces, and an empty list gives "".
TEST(Slicewright, NumberedContentJoinsNumberedLinesWithSpaces) {
    EXPECT_EQ(numbered_content({}, 1), "");
    EXPECT_EQ(numbered_content({"def f(x):", "    return x"}, 10), "line:10 def f(x): line:11     return x");
    EXPECT_EQ(numbered_content({"a", "", "b"}, 1), "line:1 a line:2  line:3 b");
}

// Runs of white space shrink to one space and are trimmed at both ends before hashing. All-blank
// text therefore hashes like "". Every variant in the loop, including U+3000, "\x1c" with U+0085,
// and "\x0c", comes down to "a b". "ab" differs because the single space between the letters is
// kept.
TEST(Slicewright, ContentHashCollapsesWhiteSpace) {
    const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    const std::string a_b = "c8687a08aa5d6ed2044328fa6a697ab8e96dc34291e8c2034ae8c38e6fcc6d65";
    EXPECT_EQ(content_hash(""), empty);
    EXPECT_EQ(content_hash(" \n\t "), empty);
    for (std::string text : {"a b", "  a\tb\n", "a\r\n\r\n b", "a\u3000b", "a\x1c\u0085b", " a\t\n b\x0c"})
        EXPECT_EQ(content_hash(text), a_b) << text;
    EXPECT_NE(content_hash("ab"), a_b);
}

// Hashing text that holds lone surrogates raises UnicodeEncodeError. The error's object is the
// collapsed text, and start and end count code points, not bytes. In the second case the collapsed
// text opens with "é x", three code points although "é" takes two bytes. The two adjacent
// surrogates are reported as one span from 3 to 5. In the third case the leading spaces are
// trimmed before the positions are counted, giving 2 to 4.
TEST(Slicewright, ContentHashRefusesLoneSurrogatesWhereTheHostWould) {
    struct Case {
        std::string text;
        std::string collapsed;  // the text the error names
        size_t start, end;      // code points of the collapsed text, as the host reports them
    };
    const Case cases[] = {
        {"ab\xed\xb2\x80", "ab\xed\xb2\x80", 2, 3},
        {"  \xc3\xa9  x\xed\xa0\x80\xed\xb2\x81y", "\xc3\xa9 x\xed\xa0\x80\xed\xb2\x81y", 3, 5},  // "é x" then two surrogates
        {"  x \xed\xb2\x80\xed\xb2\x81y", "x \xed\xb2\x80\xed\xb2\x81y", 2, 4},
    };
    for (const auto &c : cases) {
        try {
            // A different exception type escapes the try block and fails the test on its own.
            content_hash(c.text);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const tv::UnicodeEncodeError &e) {
            EXPECT_EQ(e.object, c.collapsed);
            EXPECT_EQ(e.start, c.start);
            EXPECT_EQ(e.end, c.end);
        }
    }
}

// The token count is the length of the numbered content times the factor, truncated. "line:1 abc"
// has 10 characters, so 0.25 gives 2.5, which becomes 2, and a factor of 1 gives 10. A NaN factor
// raises ValueError.
TEST(Slicewright, TokenCountTruncatesAndRejectsNonNumbers) {
    EXPECT_EQ(make_chunk("abc", "block", "n", 1, 1, "python", 0.25).token_count, 2);  // "line:1 abc"
    EXPECT_EQ(make_chunk("abc", "block", "n", 1, 1, "python", 1).token_count, 10);
    EXPECT_THROW(make_chunk("abc", "block", "n", 1, 1, "python", std::nan("")), tv::ValueError);
}

// ---- Python chunk assembly from plain tree data ---------------------------------

struct TreeBuilder {
    // lists[0] is the top-level statement list and is created in the constructor, so add(0, ...)
    // works from the start. Other lists are the bodies that body_of creates.
    PythonTree tree;
    TreeBuilder() { tree.lists.emplace_back(); }

    // Appends a statement and files its index under the given list. [pre_begin, pre_end) is the
    // half-open range of preorder positions whose calls belong to it, so a function holds its
    // body's range inside its own.
    uint32_t add(uint32_t list, StatementKind kind, int64_t first, int64_t last, uint32_t pre_begin,
                 uint32_t pre_end, std::string name = "") {
        TreeStatement s;
        s.kind = kind;
        s.lineno = first;
        s.end_lineno = last;
        s.pre_begin = pre_begin;
        s.pre_end = pre_end;
        s.name = std::move(name);
        tree.statements.push_back(std::move(s));
        uint32_t index = static_cast<uint32_t>(tree.statements.size() - 1);
        tree.lists[list].push_back(index);
        return index;
    }
    // Points the statement's body at a new empty list and returns that list's index, ready to pass
    // to add.
    uint32_t body_of(uint32_t statement) {
        tree.statements[statement].body = static_cast<int32_t>(tree.lists.size());
        tree.lists.emplace_back();
        return static_cast<uint32_t>(tree.lists.size() - 1);
    }
    // A call sits at preorder position pre and nesting depth depth. With no line given, the test
    // below shows it takes the line of the statement it is reported under.
    void call(uint32_t pre, uint32_t depth, std::string target, std::optional<int64_t> line = std::nullopt) {
        tree.calls.push_back({pre, depth, line, std::move(target), ""});
    }
};

std::vector<std::string> targets(const PythonChunk &chunk) {
    std::vector<std::string> out;
    // The chunk's call lines are printed as plain numbers, because the statement's line fills any
    // line the call lacked.
    for (const auto &call : chunk.calls) out.push_back(call.target + "@" + std::to_string(call.line));
    return out;
}

TEST(Slicewright, DefinitionChunksStartAtTheAtSignOfTheirFirstDecorator) {
    struct Case {
        std::string source;
        int64_t decorator_line, decorator_column, def_line, expected_start;
    };
    const Case cases[] = {
        {"@deco\ndef f(): pass\n", 1, 1, 2, 1},
        {"  @ (  # c ( @\n\n  # more\n   deco)\n  def f(): pass\n", 4, 3, 5, 1},
        {"@ \\\n  deco\ndef f(): pass\n", 2, 2, 3, 1},
        {"x = '@'\n(\n deco)\ndef f(): pass\n", 3, 1, 4, 3},  // no "@" above: keep the expression's line
    };
    for (const auto &c : cases) {
        TreeBuilder b;
        // The definition spans one line and owns preorder position 0 only.
        uint32_t def = b.add(0, StatementKind::Function, c.def_line, c.def_line, 0, 1, "f");
        b.tree.statements[def].decorator_line = c.decorator_line;
        b.tree.statements[def].decorator_column = c.decorator_column;
        PythonChunks result = chunk_python(c.source, b.tree, 0.25);
        ASSERT_EQ(result.chunks.size(), 1u);
        EXPECT_EQ(result.chunks[0].core.start_line, c.expected_start) << c.source;
        EXPECT_EQ(result.chunks[0].core.end_line, c.def_line);
    }
}

// A statement's calls come shallowest first, and calls of equal depth keep preorder order. f's
// range [0,10) covers its body, so chunk 0 gives decorator (depth 1, pre 3), h (1, pre 7), g (2,
// pre 5), then deep (3, pre 2). The body statement [4,10) gives h before g. The two top-level
// expressions share one "block" chunk, in statement order: m, then n (depth 2) before o (depth 4).
TEST(Slicewright, CallsComeInBreadthFirstOrderOfTheirStatement) {
    // def f() (pre 0..9): a decorator call and a deep default before its body
    // statement (pre 4..9); then two expression statements (pre 10..13).
    std::string source = "def f():\n    return g(h(1), k())\nm()\nn(o())\n";
    TreeBuilder b;
    uint32_t def = b.add(0, StatementKind::Function, 1, 2, 0, 10, "f");
    uint32_t body = b.body_of(def);
    b.add(body, StatementKind::Other, 2, 2, 4, 10);
    b.call(2, 3, "deep");
    b.call(3, 1, "decorator", 1);
    b.call(5, 2, "g");
    b.call(7, 1, "h");
    b.add(0, StatementKind::Expr, 3, 3, 10, 12);
    b.call(11, 2, "m", 3);
    b.add(0, StatementKind::Expr, 4, 4, 12, 14);
    b.call(13, 4, "o", 4);
    b.call(12, 2, "n", 4);
    // Calls are handed over ordered by preorder position. n and o were added out of that order.
    std::sort(b.tree.calls.begin(), b.tree.calls.end(), [](auto &x, auto &y) { return x.pre < y.pre; });
    PythonChunks result = chunk_python(source, b.tree, 0.25);
    ASSERT_EQ(result.chunks.size(), 3u);
    // A call without a line of its own takes its statement's line.
    EXPECT_EQ(targets(result.chunks[0]), (std::vector<std::string>{"decorator@1", "h@1", "g@1", "deep@1"}));
    EXPECT_EQ(targets(result.chunks[1]), (std::vector<std::string>{"h@2", "g@2"}));
    EXPECT_EQ(targets(result.chunks[2]), (std::vector<std::string>{"m@3", "n@4", "o@4"}));
    EXPECT_EQ(result.chunks[2].core.name, "block");
    EXPECT_EQ(result.chunks[1].core.name, "f.block");
}

// Only two chunks come out: the class and the function. The Pass in C's body, the Expr in f's body
// and the statement whose lineno was reset add none.
TEST(Slicewright, StatementsWithoutLinesAreSkippedAndLoneBodiesNotVisited) {
    std::string source = "class C:\n    pass\ndef f():\n    x\n";
    TreeBuilder b;
    uint32_t cls = b.add(0, StatementKind::Class, 1, 2, 0, 2, "C");
    b.add(b.body_of(cls), StatementKind::Pass, 2, 2, 1, 2);
    uint32_t fn = b.add(0, StatementKind::Function, 3, 4, 2, 4, "f");
    b.add(b.body_of(fn), StatementKind::Expr, 4, 4, 3, 4);
    uint32_t lost = b.add(0, StatementKind::Assign, 5, 5, 4, 5);
    b.tree.statements[lost].lineno.reset();
    PythonChunks result = chunk_python(source, b.tree, 0.25);
    ASSERT_EQ(result.chunks.size(), 2u);
    EXPECT_EQ(result.chunks[0].core.type, "class");
    EXPECT_EQ(result.chunks[1].core.type, "function");
}

// Duplicates are dropped and the order is by code point. Upper case "Numpy" therefore precedes
// "_io", then lower case, and the non-ASCII name comes last. Empty source gives no chunks but
// still reports the imports.
TEST(Slicewright, ExternalImportsAreUniqueAndSortedByCodePoint) {
    TreeBuilder b;
    b.tree.imported_modules = {"os", "Numpy", "os", "_io", "\u00e9t\u00e9", "zlib"};
    PythonChunks result = chunk_python("", b.tree, 0.25);
    EXPECT_TRUE(result.chunks.empty());
    EXPECT_EQ(result.external_imports, (std::vector<std::string>{"Numpy", "_io", "os", "zlib", "\u00e9t\u00e9"}));
}

// The extension is matched without regard to case. Only the last suffix counts, so ".gz" gives
// "other", and a leading-dot name such as ".bashrc" has no extension. The file chunk is named
// after the path's base name, or "unknown" for an empty path. Its lines split as the host's do, so
// "\f" makes two numbered lines and end_line is 2.
TEST(Slicewright, DetectLanguageAndTheFileChunk) {
    EXPECT_EQ(detect_language("src/Main.JAVA"), "java");
    EXPECT_EQ(detect_language("archive.tar.gz"), "other");
    EXPECT_EQ(detect_language(".bashrc"), "other");
    ChunkCore file = text_chunk("one\ftwo\n", "docs/notes.md", 0.25);
    EXPECT_EQ(file.name, "notes.md");
    EXPECT_EQ(file.end_line, 2);
    EXPECT_EQ(file.content, "line:1 one line:2 two");
    EXPECT_EQ(text_chunk("", "", 0.25).name, "unknown");
}

}  // namespace
