// Path text <-> OS bytes checked against the host's os.fsencode / os.fsdecode.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/os_names.hpp"
#include "host_python.hpp"
#include "temp_root.hpp"

namespace {

using tv::files::os_bytes;
using tv::files::os_text;

std::string hex(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// One line per case of the host's answer, each case given as hex.
std::vector<std::string> host_lines(const std::string &function, const std::vector<std::string> &cases) {
    std::string list;
    for (const std::string &c : cases) list.append("'").append(hex(c)).append("',");
    std::istringstream in(tv::testing::run_host_python(
        "import os\n"
        "def fsencode(h):\n"
        "    try:\n"
        "        return os.fsencode(bytes.fromhex(h).decode('utf-8', 'surrogatepass')).hex()\n"
        "    except UnicodeEncodeError as e:\n"
        "        return f'error {e.start} {e.end} {e}'\n"
        "def fsdecode(h):\n"
        "    return os.fsdecode(bytes.fromhex(h)).encode('utf-8', 'surrogatepass').hex()\n"
        "for h in [" + list + "]:\n"
        "    print(" + function + "(h))\n"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Engine text: UTF-8 with lone surrogates in their 3-byte form.
const std::vector<std::string> kTexts = {
    "",
    "plain/ascii.py",
    "caf\xC3\xA9/\xF0\x9F\x98\x80.py",                // é and an astral character
    "a\xED\xB3\xBF.py",                               // U+DCFF: the byte 0xFF
    "\xED\xB2\x80x\xED\xB2\x80",                      // U+DC80 at both ends
    "a\xED\xA0\x80",                                  // U+D800: not an escape
    "ab\xED\x9F\xBF",                                 // U+D7FF: no surrogate, kept
    "\xC3\xA9\xED\xB2\x80\xED\xB0\x80\xED\xA0\x80x",  // escape, U+DC00, U+D800: error spans the run's tail
    "\xED\xB1\xBF",                                   // U+DC7F: just below the escapes
    "\xED\xBF\xBF/\xED\xB3\xBF",                      // U+DFFF first
};

TEST(OsNames, EncodeAsTheHost) {
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "python3.13 not found";
    const auto expected = host_lines("fsencode", kTexts);
    ASSERT_EQ(expected.size(), kTexts.size());
    for (size_t i = 0; i < kTexts.size(); ++i) {
        std::string got;
        try {
            got = hex(os_bytes(kTexts[i]));
        } catch (const tv::UnicodeEncodeError &e) {
            got = "error " + std::to_string(e.start) + " " + std::to_string(e.end);
            // The host's message follows; the edge builds it from these fields.
            ASSERT_EQ(expected[i].rfind(got + " ", 0), 0u) << i << ": " << expected[i];
            continue;
        }
        EXPECT_EQ(got, expected[i]) << "case " << i;
    }
}

// Raw file-name bytes, valid UTF-8 or not.
const std::vector<std::string> kBytes = {
    "",
    "plain.py",
    "caf\xC3\xA9",
    "a\xFF.py",
    "\x80\xFE",
    "\xED\xA0\x80",           // an encoded surrogate is not UTF-8
    "\xE2\x82x",              // a cut sequence
    "\xC0\xAF",               // overlong
    "\xF4\x90\x80\x80",       // above U+10FFFF
    "\xF0\x9F\x98\x80\xF0",   // astral, then a lone lead byte
    "\xED\xB2\x80",           // the text form of U+DC80 read back as bytes
};

TEST(OsNames, DecodeAsTheHost) {
    if (tv::testing::host_python().empty()) GTEST_SKIP() << "python3.13 not found";
    const auto expected = host_lines("fsdecode", kBytes);
    ASSERT_EQ(expected.size(), kBytes.size());
    for (size_t i = 0; i < kBytes.size(); ++i) EXPECT_EQ(hex(os_text(kBytes[i])), expected[i]) << "case " << i;
}

TEST(OsNames, DecodeThenEncodeGivesTheBytesBack) {
    for (const std::string &bytes : kBytes) EXPECT_EQ(hex(os_bytes(os_text(bytes))), hex(bytes));
}

// The real file system takes and gives names as text: a file whose name is
// the byte 0xFF is reached through U+DCFF, at any depth and below a root.
TEST(OsNames, RealFileSystemSpeaksText) {
    tv::fakes::TempRoot root;
    const std::string folder = root / "d\xED\xB2\x80";  // raw name "d\x80"
    auto &fs = *tv::files::real_fs();
    fs.make_dirs(folder);
    fs.write_atomic(folder + "/a\xED\xB3\xBF.py", "x = 1\n");
    EXPECT_EQ(fs.read_bytes(root / "d\x80/a\xFF.py"), "x = 1\n");  // the bytes the OS holds
    EXPECT_EQ(fs.list_dir(folder), std::vector<std::string>{"a\xED\xB3\xBF.py"});
    EXPECT_EQ(fs.stat(folder + "/a\xED\xB3\xBF.py").size, 6u);
    EXPECT_EQ(fs.read_below(root / "", "d\xED\xB2\x80/a\xED\xB3\xBF.py"), "x = 1\n");
    fs.write_below(root / "", "d\xED\xB2\x80/b\xED\xB3\xBF", "y");
    EXPECT_EQ(fs.read_bytes(root / "d\x80/b\xFF"), "y");

    // U+D800 stands for no byte: the host's encode error, and "missing" for stat.
    const std::string unencodable = folder + "/\xED\xA0\x80";
    EXPECT_THROW(fs.read_bytes(unencodable), tv::UnicodeEncodeError);
    EXPECT_THROW(fs.read_below(root / "", "\xED\xA0\x80"), tv::UnicodeEncodeError);
    EXPECT_EQ(fs.stat(unencodable).kind, tv::files::Kind::Missing);

    fs.remove_tree(folder);
    EXPECT_EQ(fs.stat(root / "d\x80").kind, tv::files::Kind::Missing);
}

}  // namespace
