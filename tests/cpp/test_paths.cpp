// Path rules checked against the host's os.path / pathlib (python3.13).
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/paths.hpp"

namespace {

using namespace tv::paths;

struct Case {
    std::string input, expected;
};

// The table pins POSIX rules: exactly two leading slashes are kept while three or more collapse to
// one, and ".." past a relative start is kept but at the root is dropped. An empty input gives
// ".". The NUL row is built with an explicit length of 8 so the bytes after "a" survive; "a\0b" is
// then one component that ".." removes, leaving "c".
TEST(Paths, NormpathMatchesHost) {
    const Case cases[] = {
        {"", "."},
        {".", "."},
        {"/", "/"},
        {"//", "//"},
        {"///", "/"},
        {"////a", "/a"},
        {"//a//b", "//a/b"},
        {"a/./b/", "a/b"},
        {"a/../..", ".."},
        {"../a/../../b", "../../b"},
        {"/..", "/"},
        {"/../a", "/a"},
        {"//..", "//"},
        {"a/b/..", "a"},
        {"./", "."},
        {"a//b", "a/b"},
        {std::string("a\0b/../c", 8), "c"},
        {"..", ".."},
        {"a/..", "."},
        {"/a/./b/../c/.", "/a/c"},
        {"é/ü/../x", "é/x"},
    };
    // Streaming the input after the check makes a failing row name itself in the test output.
    for (const Case &c : cases) EXPECT_EQ(normpath(c.input), c.expected) << c.input;
}

// Runs a test in a known working folder and returns to the old one after.
class InFolder : public ::testing::Test {
protected:
    // getcwd with a null buffer and size 0 allocates its result, so it is copied into old_ and
    // freed at once. mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then holds the created
    // folder's name. An ASSERT failing here ends the test before its body runs.
    void SetUp() override {
        char *old = getcwd(nullptr, 0);
        old_ = old;
        free(old);
        char tmpl[] = "/tmp/tv_paths_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(chdir(dir_.c_str()), 0);
    }
    // Returns to the saved folder first, then removes the temporary one; rmdir removes only an
    // empty folder, and these tests create nothing in it.
    void TearDown() override {
        EXPECT_EQ(chdir(old_.c_str()), 0);
        rmdir(dir_.c_str());
    }
    // old_ is the folder to return to; dir_ is the temporary folder each test runs in.
    std::string old_, dir_;
};

// abspath joins onto the working folder and drops "." and repeated slashes but never resolves
// "..". So "a/../b" stays "@/a/../b", while a leading "//" is kept as normpath keeps it.
TEST_F(InFolder, AbspathIsPathlibAbsoluteWithoutResolving) {
    // "@" stands for the working folder.
    const Case cases[] = {
        {"", "@"},
        {".", "@"},
        {"a", "@/a"},
        {"./a/", "@/a"},
        {"a/../b", "@/a/../b"},
        {"a//b/.", "@/a/b"},
        {"/x/./y/../z", "/x/y/../z"},
        {"//x/./y", "//x/y"},
        {"///x", "/x"},
        {"..", "@/.."},
        {"../a", "@/../a"},
    };
    // cwd() must report the folder SetUp moved into, or the "@" substitution below would compare
    // against the wrong prefix.
    EXPECT_EQ(cwd(), dir_);
    for (const Case &c : cases) {
        std::string expected = c.expected;
        // Every expected value is non-empty and begins with "@" or "/", so expected[0] is in range
        // and only the leading "@" is replaced.
        if (expected[0] == '@') expected.replace(0, 1, dir_);
        EXPECT_EQ(abspath(c.input), expected) << c.input;
    }
}

// At "/" the join must not double the slash: "a" gives "/a", not "//a". TearDown still returns to
// old_ after this chdir.
TEST_F(InFolder, AbspathAtTheRoot) {
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(abspath(""), "/");
    EXPECT_EQ(abspath("a"), "/a");
    EXPECT_EQ(abspath("./b/.."), "/b/..");
}

// splitext takes an extension only from the last dot of the final component that has a non-dot
// character before it. ".env" and "..." therefore have none, "a..b" splits at ".b", and "x." gives
// ".". basename is the text after the last slash, empty when the path ends in one. dirname is the
// text before it, with trailing slashes stripped unless all slashes remain: "///a//b" gives "///a"
// and "//a" gives "//".
TEST(Paths, SplitextBasenameDirnameMatchHost) {
    struct Row {
        std::string path, root, ext, base, dir;
    };
    const Row rows[] = {
        {"", "", "", "", ""},
        {"a/b.c", "a/b", ".c", "b.c", "a"},
        {"a/.env", "a/.env", "", ".env", "a"},
        {"a/..x.py", "a/..x", ".py", "..x.py", "a"},
        {".", ".", "", ".", ""},
        {"..", "..", "", "..", ""},
        {"a.b/c", "a.b/c", "", "c", "a.b"},
        {"a/b.", "a/b", ".", "b.", "a"},
        {"/a/b.tar.gz", "/a/b.tar", ".gz", "b.tar.gz", "/a"},
        {"...", "...", "", "...", ""},
        {"a..b", "a.", ".b", "a..b", ""},
        {"/", "/", "", "", "/"},
        {"x.", "x", ".", "x.", ""},
        {".x.y", ".x", ".y", ".x.y", ""},
        {"a//", "a//", "", "", "a"},
        {"//a", "//a", "", "a", "//"},
        {"///a//b", "///a//b", "", "b", "///a"},
        {"a/b//", "a/b//", "", "", "a/b"},
    };
    for (const Row &r : rows) {
        auto [root, ext] = splitext(r.path);
        EXPECT_EQ(root, r.root) << r.path;
        EXPECT_EQ(ext, r.ext) << r.path;
        EXPECT_EQ(basename(r.path), r.base) << r.path;
        EXPECT_EQ(dirname(r.path), r.dir) << r.path;
    }
}

// An absolute right side replaces the left. "/" is inserted only when the left is non-empty and
// does not already end in one, so "a" + "" gives "a/" and "a//" + "b" keeps "a//b".
TEST(Paths, JoinMatchesHost) {
    struct Row {
        std::string a, b, expected;
    };
    const Row rows[] = {
        {"a", "b", "a/b"}, {"a/", "b", "a/b"}, {"", "b", "b"},   {"a", "", "a/"},
        {"a", "/b", "/b"}, {"/", "b", "/b"},   {"a//", "b", "a//b"},
    };
    for (const Row &r : rows) EXPECT_EQ(join(r.a, r.b), r.expected) << r.a << " + " << r.b;
}

// Characters are judged per decoded code point. Each undecodable input here, one byte or three,
// becomes a single "_".
TEST(Paths, AgentFolderNameKeepsLettersNumbersDashAndUnderscore) {
    // Expected: "".join(c if c.isalnum() or c in "-_" else "_" for c in s)
    const Case cases[] = {
        {"agent-1_x", "agent-1_x"},
        {"a b", "a_b"},
        {"a/b", "a_b"},
        {"../x", "___x"},
        {"ünïcødé", "ünïcødé"},
        {"²½Ⅻ٣", "²½Ⅻ٣"},          // numeric characters of every kind
        {"日本語", "日本語"},
        {"a\xcc\x81", "a_"},         // a combining mark is no letter
        {"🙂", "_"},                 // one "_" per code point, not per byte
        {"a.b", "a_b"},
        {"", ""},
        {"\xed\xb2\x80", "_"},       // a lone surrogate from the host
        {"\xf0\xae\xaf\xb0", "\xf0\xae\xaf\xb0"},  // U+2EBF0, CJK Extension I
        {std::string("a\0b", 3), "a_b"},
        {"\t", "_"},
        {"x\u200by", "x_y"},
        {"ǅʰ〇𝟘", "ǅʰ〇𝟘"},         // Lt, Lm, Nl, Nd outside the BMP
        {"Ωmega", "Ωmega"},
        {"a\u00a0b", "a_b"},
        {"\xff", "_"},               // not UTF-8 at all
    };
    for (const Case &c : cases) EXPECT_EQ(agent_folder_name(c.input), c.expected) << c.input;
}

// A trailing slash on the root is not doubled. Names made only of dots other than "." and "..",
// and names starting with a dot, are accepted. The NUL name is built with an explicit length so
// its third byte is kept.
TEST(Paths, ChildWithinAcceptsOnlyOnePlainComponent) {
    EXPECT_EQ(child_within("/r", "agent"), "/r/agent");
    EXPECT_EQ(child_within("/r/", "a.json"), "/r/a.json");
    EXPECT_EQ(child_within("/r", "..."), "/r/...");
    EXPECT_EQ(child_within("/r", ".hidden"), "/r/.hidden");
    const std::string refused[] = {"", ".", "..", "a/b", "/etc", "../x", "x/", std::string("a\0b", 3)};
    for (const std::string &name : refused) EXPECT_EQ(child_within("/r", name), std::nullopt) << name;
}

}  // namespace
