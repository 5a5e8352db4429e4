// File access and text decoding checked against the host's os, shutil and
// codecs (python3.13).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/block_writer.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "fault_fs.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv::files;
using Names = std::vector<std::string>;

// ---- error texts -------------------------------------------------------------

TEST(OSErrorText, MatchesTheHostsStr) {
    // Each row pairs an OSError built by the code under test with the exact text the host's str()
    // gives for the same error.
    struct Row {
        OSError error;
        const char *text;
    };
    // Quoting follows the host's repr: single quotes by default, double quotes when the name holds
    // only a single quote ("it's"), and an escaped \' when it holds both kinds. A second path adds
    // " -> 'b'". Error number 0 prints None for both number and reason. with_reason replaces the
    // strerror text.
    const Row rows[] = {
        {OSError(ENOENT, "x.py"), "[Errno 2] No such file or directory: 'x.py'"},
        {OSError(EISDIR, "d"), "[Errno 21] Is a directory: 'd'"},
        {OSError(ENOENT, "it's"), "[Errno 2] No such file or directory: \"it's\""},
        {OSError(ENOENT, "it's \"q\""), "[Errno 2] No such file or directory: 'it\\'s \"q\"'"},
        // Control, non-printable and surrogate characters escaped, printable
        // non-ASCII kept: open("a\tb\n\x7f\x85\u200b\udc80é😀\\").
        {OSError(ENOENT, "a\tb\n\x7f\xc2\x85\xe2\x80\x8b\xed\xb2\x80\xc3\xa9\xf0\x9f\x98\x80\\"),
         "[Errno 2] No such file or directory: 'a\\tb\\n\\x7f\\x85\\u200b\\udc80\xc3\xa9\xf0\x9f\x98\x80\\\\'"},
        {OSError(ENOENT, "\r\x01"), "[Errno 2] No such file or directory: '\\r\\x01'"},
        {OSError(ENOENT, "\xff"), "[Errno 2] No such file or directory: '\\udcff'"},  // undecodable byte
        {OSError(ENOENT, "nope", "b"), "[Errno 2] No such file or directory: 'nope' -> 'b'"},
        {OSError(ENOENT), "[Errno 2] No such file or directory"},
        {OSError(0, "dl"), "[Errno None] None: 'dl'"},
        {OSError::with_reason(EINVAL, "Not a regular file", "p"), "[Errno 22] Not a regular file: 'p'"},
    };
    for (const Row &r : rows) EXPECT_STREQ(r.error.what(), r.text);
    // Besides what(), the parts stay readable on their own: reason holds the strerror text, and
    // has_path2 records that a second path was given.
    const OSError e(ENOENT, "a", "b");
    EXPECT_EQ(e.err, ENOENT);
    EXPECT_EQ(e.reason, "No such file or directory");
    EXPECT_EQ(e.path, "a");
    EXPECT_EQ(e.path2, "b");
    EXPECT_TRUE(e.has_path2);
}

// ---- decoding ----------------------------------------------------------------

TEST(Decode, Utf8ReplaceAndStrictMatchTheHostsCodec) {
    // bytes, bytes.decode("utf-8", "replace"), str(UnicodeDecodeError) or null
    struct Row {
        // replaced is the "replace" decoding. A null error means strict decoding must succeed and
        // hand the input back unchanged.
        std::string bytes, replaced;
        const char *error;
    };
    // Per the rows, a truncated but otherwise valid prefix (E2 82, F1 80 80, F0 9F 98) becomes a
    // single U+FFFD (EF BF BD). Overlong forms, encoded surrogates and values past U+10FFFF become
    // one replacement per byte. In the last row the broken E1 80 is replaced once, and the
    // following valid E1 80 80 is kept.
    const Row rows[] = {
        {"", "", nullptr},
        {"plain", "plain", nullptr},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
        {"\xe2\x82", "\xef\xbf\xbd", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
        {"\xe2\x82x", "\xef\xbf\xbdx", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
        {"\xf0\x80\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
        {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
        {"\xf1\x80\x80", "\xef\xbf\xbd", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
        {"a\xff" "b", "a\xef\xbf\xbd" "b", "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte"},
        {"\xef\xbb\xbfhi", "\xef\xbb\xbfhi", nullptr},  // the BOM stays
        {"\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd",
         "'utf-8' codec can't decode byte 0xe0 in position 0: invalid continuation byte"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", nullptr},
        {"\xf0\x9f\x98", "\xef\xbf\xbd", "'utf-8' codec can't decode bytes in position 0-2: unexpected end of data"},
        {"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd", "'utf-8' codec can't decode byte 0x80 in position 0: invalid start byte"},
        {"\xc2", "\xef\xbf\xbd", "'utf-8' codec can't decode byte 0xc2 in position 0: unexpected end of data"},
        {"\xe0", "\xef\xbf\xbd", "'utf-8' codec can't decode byte 0xe0 in position 0: unexpected end of data"},
        {"\xf0\x80", "\xef\xbf\xbd\xef\xbf\xbd",
         "'utf-8' codec can't decode byte 0xf0 in position 0: invalid continuation byte"},
        {"\xed\x9f\xbf", "\xed\x9f\xbf", nullptr},
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", nullptr},
        {"12345678\xff" "12345678", "12345678\xef\xbf\xbd" "12345678",
         "'utf-8' codec can't decode byte 0xff in position 8: invalid start byte"},
        {"\xf5\x80", "\xef\xbf\xbd\xef\xbf\xbd", "'utf-8' codec can't decode byte 0xf5 in position 0: invalid start byte"},
        {"\xe1\x80\xe1\x80\x80", "\xef\xbf\xbd\xe1\x80\x80",
         "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
    };
    // The replace decoding is checked first for every row. Strict decoding must then either return
    // the bytes unchanged or throw.
    for (const Row &r : rows) {
        EXPECT_EQ(decode_utf8_replace(r.bytes), r.replaced) << testing::PrintToString(r.bytes);
        if (!r.error) {
            EXPECT_EQ(decode_utf8_strict(r.bytes), r.bytes);
            continue;
        }
        // ADD_FAILURE runs only when strict decoding returned instead of throwing. An exception of
        // another type is not caught here and fails the test.
        try {
            decode_utf8_strict(r.bytes);
            ADD_FAILURE() << "no error for " << testing::PrintToString(r.bytes);
        } catch (const UnicodeDecodeError &e) {
            EXPECT_STREQ(e.what(), r.error);
            EXPECT_EQ(e.object, r.bytes);  // the edge rebuilds the host's exception from it
            // The reported range is never empty: "\xe2\x82" gives start 0 and end 2, which the
            // message shows as positions 0-1.
            EXPECT_LT(e.start, e.end);
        }
    }
}

TEST(Decode, UniversalNewlines) {
    // "\r\n" becomes one "\n" and a lone "\r" becomes "\n". So "\r\r\n\n" gives three newlines: a
    // lone \r, then the \r\n pair, then the plain \n.
    const std::pair<std::string, std::string> rows[] = {
        {"a\r\nb\rc\n", "a\nb\nc\n"}, {"\r\r\n\n", "\n\n\n"}, {"\r", "\n"}, {"x", "x"}, {"\r\n\r", "\n\n"},
    };
    for (const auto &[in, out] : rows) EXPECT_EQ(universal_newlines(in), out);
}

// ---- the real file system ----------------------------------------------------

// Each test runs in a fresh folder of its own (so relative names give the
// host's texts), with the real file system installed.
class RealFs : public ::testing::Test {
protected:
    void SetUp() override {
        // Saves the working directory and makes a fresh folder from the template, which mkdtemp
        // fills in place. It then changes into that folder, so relative names appear unchanged in
        // error texts. set_fs(nullptr) puts the real file system back for each test.
        old_cwd_ = std::filesystem::current_path();
        char tmpl[] = "/tmp/tv_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
        set_fs(nullptr);
    }
    // The old directory is restored before remove_all, so the process is never left sitting in a
    // folder that has just been deleted.
    void TearDown() override {
        std::filesystem::current_path(old_cwd_);
        std::filesystem::remove_all(dir_);
    }
    // Writes the bytes in binary mode, so NULs and line ends stay as given. Because put is a void
    // helper, the ASSERT only returns from put, not from the test.
    static void put(const std::string &path, const std::string &data) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr) << path;
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    // Gives the what() of an OSError thrown by f, or "no error" when f returns normally. Any other
    // exception type propagates into the test.
    template <class F>
    static std::string os_error_of(F &&f) {
        try {
            f();
        } catch (const OSError &e) {
            return e.what();
        }
        return "no error";
    }
    // Same as os_error_of, but catches tv::ValueError, which the file calls raise for names
    // holding a NUL byte.
    template <class F>
    static std::string value_error_of(F &&f) {
        try {
            f();
        } catch (const tv::ValueError &e) {
            return e.what();
        }
        return "no error";
    }
    std::filesystem::path old_cwd_;
    std::string dir_;
};

TEST_F(RealFs, ReadBytesAndTextReads) {
    // The 13 bytes are a BOM, a CRLF, a lone CR, an invalid 0xff and an embedded NUL. The explicit
    // length keeps the NUL and the "z" after it.
    put("t.txt", std::string("\xef\xbb\xbf" "a\r\nb\rc\xff\n\0z", 13));
    FileSystem &real = *real_fs();
    EXPECT_EQ(real.read_bytes("t.txt").size(), 13u);
    // The BOM and NUL are kept. The two line ends each become "\n" (13 - 1 = 12 bytes). The 0xff
    // becomes the three-byte U+FFFD (12 - 1 + 3 = 14).
    EXPECT_EQ(read_text_replace("t.txt"), std::string("\xef\xbb\xbf" "a\nb\nc\xef\xbf\xbd\n\0z", 14));
    EXPECT_EQ(real.read_bytes(dir_ + "/t.txt"), real.read_bytes("t.txt"));
    put("ok.txt", "x\r\ny");
    EXPECT_EQ(read_text_strict("ok.txt"), "x\ny");
    // Strict reading reports position 9 in the raw bytes, before newline translation: the 3-byte
    // BOM plus "a\r\nb\rc" (6 bytes) puts 0xff at index 9.
    try {
        read_text_strict("t.txt");
        ADD_FAILURE() << "strict read accepted invalid UTF-8";
    } catch (const UnicodeDecodeError &e) {
        EXPECT_STREQ(e.what(), "'utf-8' codec can't decode byte 0xff in position 9: invalid start byte");
    }
    put("empty", "");
    EXPECT_EQ(real.read_bytes("empty"), "");
}

// With no writer, opening the fifo for reading would block, and /dev/zero never ends. So the test
// only finishes if read_bytes refuses both as EINVAL "Not a regular file" without reading them. A
// name holding a NUL raises ValueError instead of an OSError.
TEST_F(RealFs, ReadBytesRefusesWhatIsNoRegularFileWithoutBlocking) {
    ASSERT_EQ(mkdir("d", 0777), 0);
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    FileSystem &real = *real_fs();
    EXPECT_EQ(os_error_of([&] { real.read_bytes("x.py"); }), "[Errno 2] No such file or directory: 'x.py'");
    EXPECT_EQ(os_error_of([&] { real.read_bytes("d"); }), "[Errno 21] Is a directory: 'd'");
    EXPECT_EQ(os_error_of([&] { real.read_bytes("fifo"); }), "[Errno 22] Not a regular file: 'fifo'");
    EXPECT_EQ(os_error_of([&] { real.read_bytes("/dev/zero"); }), "[Errno 22] Not a regular file: '/dev/zero'");
    EXPECT_EQ(value_error_of([&] { real.read_bytes(std::string("a\0b", 3)); }), "embedded null byte");
}

TEST_F(RealFs, StatFollowsLinksAndIsMissingOnAnyError) {
    put("f", "12345");
    ASSERT_EQ(mkdir("d", 0777), 0);
    ASSERT_EQ(symlink("d", "dl"), 0);
    ASSERT_EQ(symlink("gone", "dangling"), 0);
    ASSERT_EQ(mkfifo("fifo", 0666), 0);
    // os.stat("f").st_mtime after os.utime(ns=(0, 1700000000123456789))
    const struct timespec times[2] = {{0, 0}, {1700000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, "f", times, 0), 0);

    FileSystem &real = *real_fs();
    const Stat f = real.stat("f");
    EXPECT_EQ(f.kind, Kind::Regular);
    EXPECT_EQ(f.size, 5u);
    EXPECT_EQ(f.mtime, 1700000000.1234567);
    struct stat st;
    ASSERT_EQ(::stat("f", &st), 0);
    EXPECT_EQ(f.inode, st.st_ino);
    EXPECT_EQ(f.device, st.st_dev);

    // "dl" follows its link to a folder. A dangling link, a missing name, a path through a regular
    // file, a name with a NUL and the empty name all come back as Missing rather than throwing.
    const std::pair<std::string, Kind> kinds[] = {
        {"d", Kind::Directory},         {"dl", Kind::Directory},         {"fifo", Kind::Other},
        {"dangling", Kind::Missing},    {"nope", Kind::Missing},         {"f/x", Kind::Missing},
        {std::string("f\0x", 3), Kind::Missing}, {"", Kind::Missing},
    };
    for (const auto &[path, kind] : kinds) EXPECT_EQ(real.stat(path).kind, kind) << path;
    EXPECT_TRUE(exists("f") && is_file("f") && !is_dir("f"));
    EXPECT_TRUE(exists("dl") && is_dir("dl") && !is_file("dl"));
    EXPECT_FALSE(exists(std::string("f\0", 2)));  // a C stat() would see "f"
}

TEST_F(RealFs, WriteAtomicReplacesWholeFilesAndLeavesNoTemporaries) {
    FileSystem &real = *real_fs();
    real.write_atomic("a.json", "{}");
    EXPECT_EQ(real.read_bytes("a.json"), "{}");
    // The mode is changed before the second write, so the check below shows the replacement took
    // over the old file's permissions rather than a default.
    ASSERT_EQ(chmod("a.json", 0640), 0);
    real.write_atomic("a.json", std::string(100000, 'x'));
    EXPECT_EQ(real.read_bytes("a.json"), std::string(100000, 'x'));
    struct stat st;
    ASSERT_EQ(::stat("a.json", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the old file's permissions stay

    // Through a link, as writing in place would; the link stays a link.
    ASSERT_EQ(symlink("a.json", "link.json"), 0);
    // The write goes through the link to a.json. lstat then confirms the link itself was not
    // replaced by a regular file.
    real.write_atomic("link.json", "new");
    EXPECT_EQ(real.read_bytes("a.json"), "new");
    ASSERT_EQ(lstat("link.json", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));

    const std::string long_name(250, 'n');  // the temporary name must still fit
    real.write_atomic(long_name, "long");
    EXPECT_EQ(real.read_bytes(long_name), "long");
    // list_dir returns sorted names, so an exact match also proves no temporary file was left
    // beside any target.
    EXPECT_EQ(real.list_dir("."), (Names{"a.json", "link.json", long_name}));
}

TEST_F(RealFs, WriteAtomicFailuresLeaveTheTargetAndNoTemporary) {
    FileSystem &real = *real_fs();
    // The error names the target, not the temporary file that could not be created in the missing
    // folder.
    EXPECT_EQ(os_error_of([&] { real.write_atomic("missing/a.json", "x"); }),
              "[Errno 2] No such file or directory: 'missing/a.json'");
    ASSERT_EQ(mkdir("d", 0777), 0);
    // The rename over a folder fails after the data was written.
    EXPECT_EQ(os_error_of([&] { real.write_atomic("d", "x"); }), "[Errno 21] Is a directory: 'd'");
    // The trailing slash is kept as given in the error text.
    EXPECT_EQ(os_error_of([&] { real.write_atomic("d/", "x"); }), "[Errno 21] Is a directory: 'd/'");
    EXPECT_EQ(value_error_of([&] { real.write_atomic(std::string("a\0b", 3), "x"); }), "embedded null byte");
    // After the three failures the folder holds only d, and d is empty, so no temporary survived
    // any of them.
    EXPECT_EQ(real.list_dir("."), Names{"d"});
    EXPECT_EQ(real.list_dir("d"), Names{});
}

TEST_F(RealFs, WriteFailingMidwayKeepsTheOldFile) {
    FileSystem &real = *real_fs();
    real.write_atomic("store.json", "old content");
    // A file size limit makes the write itself fail part-way, like a full disk.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // SIGXFSZ is ignored because its default action would kill the process once a write passes
    // RLIMIT_FSIZE. With the signal ignored, the write fails with EFBIG (errno 27) instead.
    struct sigaction ignore {}, old_action;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
    struct rlimit small = old_limit;
    // Only the soft limit drops, to 4096 bytes, below the 10000-byte write, so the data stops
    // part-way.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string text = os_error_of([&] { real.write_atomic("store.json", std::string(10000, 'n')); });
    // The limit and signal action are restored right after the call and before any check, so later
    // writes in the process are not capped.
    setrlimit(RLIMIT_FSIZE, &old_limit);
    sigaction(SIGXFSZ, &old_action, nullptr);

    // This error carries no path, so the text ends after the reason.
    EXPECT_EQ(text, "[Errno 27] File too large");
    EXPECT_EQ(real.read_bytes("store.json"), "old content");
    EXPECT_EQ(real.list_dir("."), Names{"store.json"});
}

// Repeating a path, an existing folder, a link to one, a path with "." and a trailing slash, and
// an absolute path all succeed, as with exist_ok.
TEST_F(RealFs, MakeDirsIsMakedirsExistOk) {
    FileSystem &real = *real_fs();
    put("f", "x");
    ASSERT_EQ(mkdir("d", 0777), 0);
    ASSERT_EQ(symlink("d", "dl"), 0);
    real.make_dirs("a/b/c");
    real.make_dirs("a/b/c");
    real.make_dirs("d");
    real.make_dirs("dl");
    real.make_dirs("p/./q/");
    real.make_dirs(dir_ + "/abs/x");
    for (const char *dir : {"a/b/c", "p/q", "abs/x"}) EXPECT_TRUE(is_dir(dir)) << dir;
    // A regular file at the full path gives EEXIST. A path through a file names the first part
    // that failed ('f/x'), not the whole path. The empty name gives ENOENT.
    const std::pair<std::string, std::string> errors[] = {
        {"f", "[Errno 17] File exists: 'f'"},
        {"f/x/y", "[Errno 20] Not a directory: 'f/x'"},
        {"", "[Errno 2] No such file or directory: ''"},
    };
    for (const auto &[path, text] : errors) EXPECT_EQ(os_error_of([&] { real.make_dirs(path); }), text) << path;
    EXPECT_EQ(value_error_of([&] { real.make_dirs(std::string("n\0/m", 4)); }),
              "mkdir: embedded null character in path");
}

TEST_F(RealFs, RemoveTreeNeverLeavesTheTree) {
    FileSystem &real = *real_fs();
    ASSERT_EQ(mkdir("outside", 0777), 0);
    put("outside/keep", "k");
    real.make_dirs("t/a/b/c");
    put("t/f", "1");
    put("t/a/b/c/g", "2");
    ASSERT_EQ(symlink("../outside", "t/a/link"), 0);          // a link to a folder: unlinked
    ASSERT_EQ(symlink("../../outside/keep", "t/a/flink"), 0);  // a link to a file: unlinked
    ASSERT_EQ(mkfifo("t/a/fifo", 0666), 0);
    // The links inside are removed as links and never followed, so the file outside the tree keeps
    // its content.
    real.remove_tree("t");
    EXPECT_FALSE(exists("t"));
    EXPECT_EQ(real.read_bytes("outside/keep"), "k");

    put("f", "x");
    ASSERT_EQ(symlink("outside", "dl"), 0);
    ASSERT_EQ(symlink("f", "lnk"), 0);
    // A link at the top is refused with error number 0, which formats as "[Errno None] None:", as
    // in the OSError rows.
    const std::pair<std::string, std::string> errors[] = {
        {"nope", "[Errno 2] No such file or directory: 'nope'"},
        {"f", "[Errno 20] Not a directory: 'f'"},
        {"dl", "[Errno None] None: 'dl'"},  // the host refuses a link at the top
        {"lnk", "[Errno None] None: 'lnk'"},
    };
    for (const auto &[path, text] : errors) EXPECT_EQ(os_error_of([&] { real.remove_tree(path); }), text) << path;
    // None of the refused calls touched the link targets.
    EXPECT_EQ(real.list_dir("outside"), Names{"keep"});
    EXPECT_EQ(value_error_of([&] { real.remove_tree(std::string("a\0", 2)); }),
              "lstat: embedded null character in path");
}

TEST_F(RealFs, RemoveRenameAndListMatchTheHost) {
    FileSystem &real = *real_fs();
    for (const char *name : {"b", "a", "é", "Z", ".hidden"}) put(name, name);
    ASSERT_EQ(mkdir("d", 0777), 0);
    // The order is by bytes: '.' < 'Z' < lowercase letters < "é", whose first byte 0xC3 is above
    // all ASCII.
    EXPECT_EQ(real.list_dir("."), (Names{".hidden", "Z", "a", "b", "d", "é"}));
    real.rename("a", "renamed");
    EXPECT_EQ(real.read_bytes("renamed"), "a");
    real.remove_file("renamed");
    EXPECT_FALSE(exists("renamed"));

    // Errors from rename name both paths, joined by " -> ". The other calls name one path.
    const std::pair<std::function<void()>, std::string> errors[] = {
        {[&] { real.remove_file("nope"); }, "[Errno 2] No such file or directory: 'nope'"},
        {[&] { real.remove_file("d"); }, "[Errno 21] Is a directory: 'd'"},
        {[&] { real.rename("nope", "b"); }, "[Errno 2] No such file or directory: 'nope' -> 'b'"},
        {[&] { real.rename("b", "d"); }, "[Errno 21] Is a directory: 'b' -> 'd'"},
        {[&] { real.list_dir("nope"); }, "[Errno 2] No such file or directory: 'nope'"},
        {[&] { real.list_dir("b"); }, "[Errno 20] Not a directory: 'b'"},
        {[&] { real.list_dir(""); }, "[Errno 2] No such file or directory: ''"},
    };
    for (const auto &[call, text] : errors) EXPECT_EQ(os_error_of(call), text);
    // Each NUL error names the call and, for rename, which argument held the NUL.
    const std::pair<std::function<void()>, std::string> nul_errors[] = {
        {[&] { real.remove_file(std::string("b\0", 2)); }, "remove: embedded null character in path"},
        {[&] { real.rename(std::string("b\0", 2), "c"); }, "rename: embedded null character in src"},
        {[&] { real.rename("b", std::string("c\0", 2)); }, "rename: embedded null character in dst"},
        {[&] { real.list_dir(std::string(".\0", 2)); }, "listdir: embedded null character in path"},
    };
    for (const auto &[call, text] : nul_errors) EXPECT_EQ(value_error_of(call), text);
}

// ---- swapping the process-wide file system -----------------------------------

// Passes everything to the real file system, but fails every write as a full
// disk would, and can fake one file.
class FullDisk : public tv::fakes::PassThroughFs {
public:
    // Only "fake.txt" is invented; its six bytes contain a CRLF. Every other read goes to the real
    // file system.
    std::string read_bytes(const std::string &p) override {
        return p == "fake.txt" ? std::string("fa\r\nke") : real().read_bytes(p);
    }
    // Every write fails with ENOSPC and carries no path, so the message ends after the reason.
    void write_atomic(const std::string &, std::string_view) override { throw OSError(ENOSPC); }
    Stat stat(const std::string &p) override {
        // A Regular stat of size 6, matching the fake content, lets is_file see a file that is not
        // on disk.
        if (p == "fake.txt") return Stat{Kind::Regular, 6, 0, 0, 0};
        return real().stat(p);
    }
};

TEST_F(RealFs, SwappedFileSystemServesEveryHelper) {
    // set_fs hands back the file system that was installed before; in this fixture that is the
    // real one.
    auto previous = set_fs(std::make_shared<FullDisk>());
    EXPECT_EQ(previous, real_fs());
    EXPECT_TRUE(is_file("fake.txt"));
    // The free helper reads through the swapped file system and still turns the CRLF into "\n".
    EXPECT_EQ(read_text_replace("fake.txt"), "fa\nke");
    EXPECT_EQ(os_error_of([] { fs().write_atomic("x", "data"); }), "[Errno 28] No space left on device");
    // exists goes through FullDisk's stat, which passes to the real file system, where "x" was
    // never written.
    EXPECT_FALSE(exists("x"));
    set_fs(nullptr);  // back to the real one
    EXPECT_EQ(&fs(), real_fs().get());
    // Once the real file system is back, the invented file is no longer seen.
    EXPECT_FALSE(is_file("fake.txt"));
}

TEST_F(RealFs, SwappingWhileOtherThreadsUseTheFileSystem) {
    put("f", "x");
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    // Both file systems answer true for "f", because FullDisk passes stat through. So any false
    // from a reader would mean a call saw a half-swapped file system.
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop) EXPECT_TRUE(is_file("f"));
        });
    // Even rounds install FullDisk and odd rounds restore the real one, so the last round (199)
    // leaves the real one in place.
    for (int i = 0; i < 200; ++i) set_fs(i % 2 ? nullptr : std::make_shared<FullDisk>());
    stop = true;
    for (auto &t : readers) t.join();
    set_fs(nullptr);
}

// ---- block writer -------------------------------------------------------------

// Pieces of every length around the block and the direct-write bounds keep
// their order, whether gathered in the block or written where they stand.
TEST(BlockWriter, WritesPiecesOfEveryLengthInOrder) {
    tv::fakes::TempRoot tmp;
    // The lengths sit just below, at and just above 64 KiB and 1 MiB, with tiny pieces and a 0
    // between them. Each piece is filled with its own letter ('a' + index), so pieces written out
    // of order change the bytes.
    const size_t lengths[] = {1, (64 << 10) - 1, 64 << 10, 3, (64 << 10) + 1, 1 << 20, 2, (1 << 20) + 5,
                              (1 << 20) - 1, (1 << 20) - 1, 0, 7};
    const std::string target = tmp / "target";
    int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    BlockWriter out(fd);
    std::string expected;
    for (size_t i = 0; i < std::size(lengths); ++i) {
        const std::string piece(lengths[i], static_cast<char>('a' + i));
        out.put(piece);
        expected += piece;
    }
    // Data still gathered in the block is written only by flush, so it must come before the
    // descriptor is closed.
    out.flush();
    ::close(fd);
    const std::string written = real_fs()->read_bytes(target);
    ASSERT_EQ(written.size(), expected.size());
    // EXPECT_TRUE over == keeps a failure from printing two strings several megabytes long.
    EXPECT_TRUE(written == expected);
}


}  // namespace
