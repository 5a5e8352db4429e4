// The shared store layer: files below a root that follow no link, clean-up
// of dead writers' temporary files, the root lock, the streaming text hash.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/store/root.hpp"
#include "core/store/root_lock.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
namespace fsys = std::filesystem;

void put(const std::string &path, const std::string &text) {
    fsys::create_directories(fsys::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

template <class F>
std::string os_error_of(F &&f) {
    try {
        f();
    } catch (const files::OSError &e) {
        return e.what();
    }
    return "no error";
}

TEST(StoreRoot, LinksBelowTheRootAreRefusedAndNothingIsWrittenThroughThem) {
    fakes::TempRoot tmp;
    const std::string outside = tmp / "outside";
    fsys::create_directories(outside);
    put(outside + "/vectors.json", "{}");
    store::Root root(tmp / "root");
    root.make_dirs("agents/real");
    fsys::create_directory_symlink(outside, tmp / "root/agents/linked");
    fsys::create_symlink(outside + "/vectors.json", tmp / "root/agents/real/vectors.json");

    const std::string folder_link = "[Errno 40] Symbolic link in a store is not followed: '" + (tmp / "root/agents/linked") + "'";
    const std::string file_link = "[Errno 40] Symbolic link in a store is not followed: '" + (tmp / "root/agents/real/vectors.json") + "'";
    EXPECT_EQ(os_error_of([&] { root.write("agents/linked/vectors.json", "x"); }), folder_link);
    EXPECT_EQ(os_error_of([&] { root.read("agents/linked/vectors.json"); }), folder_link);
    EXPECT_EQ(os_error_of([&] { root.stat("agents/linked/vectors.json"); }), folder_link);
    EXPECT_EQ(os_error_of([&] { root.make_dirs("agents/linked/sub"); }), folder_link);
    EXPECT_EQ(os_error_of([&] { root.write("agents/real/vectors.json", "x"); }), file_link);
    EXPECT_EQ(os_error_of([&] { root.read("agents/real/vectors.json"); }), file_link);
    EXPECT_EQ(os_error_of([&] { root.stat("agents/real/vectors.json"); }), file_link);
    EXPECT_EQ(slurp(outside + "/vectors.json"), "{}");
    EXPECT_EQ(fsys::directory_iterator(outside)->path().filename(), "vectors.json");  // nothing made there

    // The root itself may be a link: the caller chose it.
    fsys::create_directory_symlink(tmp / "root", tmp / "alias");
    store::Root alias(tmp / "alias");
    alias.write("agents/real/other.json", "[]");
    EXPECT_EQ(slurp(tmp / "root/agents/real/other.json"), "[]");
}

// A text written in pieces lands whole or not at all: a failure while the
// pieces come leaves the old file and no temporary file behind.
TEST(StoreRoot, AWriteInPiecesThatFailsLeavesTheOldFile) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    root.make_dirs("agents/a");
    root.write("agents/a/f.json", "old");
    const std::string block(3 << 20, 'x');
    root.write_pieces("agents/a/f.json", [&](const files::TextPut &put) {
        put("[");
        put(block);
        put("]");
    });
    EXPECT_EQ(root.read("agents/a/f.json"), "[" + block + "]");
    EXPECT_THROW(root.write_pieces("agents/a/f.json",
                                   [&](const files::TextPut &put) {
                                       put(block);
                                       throw std::runtime_error("no more");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(root.read("agents/a/f.json"), "[" + block + "]");
    std::vector<std::string> names;
    for (const auto &entry : fsys::directory_iterator(tmp / "root/agents/a")) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"f.json"});
}

// A new version copies from the file it replaces only while no write of the
// engine came in between (its generation, whatever the file's stat says) and
// nothing else is seen to have changed it; bytes that are not the ones asked
// for (their checksum), or that the file cannot give, are not copied.
TEST(StoreRoot, ARevisedWriteCopiesOnlyFromTheFileItWasToldOf) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    root.make_dirs("agents/a");
    const std::string rel = "agents/a/f.json";
    std::lock_guard held(root.lock());
    const files::Stat first = root.write(rel, "old text");
    EXPECT_NE(first.generation, 0u);
    EXPECT_TRUE(files::same_file(first, root.stat(rel)));
    struct Outcome {
        bool offered = false, copied = false;
    };
    auto revise = [&](const files::Stat &replaced, uint64_t offset, uint64_t size, std::string_view bytes) {
        Outcome out;
        root.write_revised(rel, replaced, [&](const files::TextPut &put, files::ReplacedFile *from) {
            out.offered = from != nullptr;
            put("<");
            if (from) out.copied = from->copy(offset, size, files::text_check(bytes));
            put(">");
        });
        return out;
    };

    Outcome out = revise(first, 4, 4, "text");
    EXPECT_TRUE(out.offered && out.copied);
    EXPECT_EQ(root.read(rel), "<text>");
    EXPECT_FALSE(revise(first, 0, 1, "<").offered) << "the file named was replaced since";
    EXPECT_EQ(root.read(rel), "<>");
    EXPECT_FALSE(revise(files::Stat{}, 0, 1, "<").offered) << "no file named";

    files::Stat now = root.stat(rel);
    root.lock().record_write(rel);  // another writer, its file alike in every stat
    EXPECT_FALSE(files::same_file(now, root.stat(rel)));
    EXPECT_FALSE(revise(now, 0, 1, "<").offered) << "a write recorded since";

    now = root.stat(rel);
    out = revise(now, 0, 2, "<)");
    EXPECT_TRUE(out.offered && !out.copied) << "other bytes than those written";
    EXPECT_EQ(root.read(rel), "<>");
    now = root.stat(rel);
    out = revise(now, 1, 5, ">");
    EXPECT_TRUE(out.offered && !out.copied) << "past the end";
    EXPECT_EQ(root.read(rel), "<>");
}

TEST(StoreRoot, MoveAsideNamesAreNeverReused) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    root.make_dirs("agents/a");
    std::vector<std::string> targets;
    for (int i = 0; i < 3; ++i) {
        root.write("agents/a/list.json", "bad" + std::to_string(i));
        targets.push_back(root.move_aside("agents/a/list.json"));
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        EXPECT_EQ(slurp(targets[i]), "bad" + std::to_string(i));
        EXPECT_EQ(fsys::path(targets[i]).filename().string().rfind("list.json.corrupt-", 0), 0u) << targets[i];
    }
    EXPECT_NE(targets[0], targets[1]);
    EXPECT_NE(targets[1], targets[2]);
}

TEST(StoreRoot, TemporaryFilesOfDeadWritersAreRemovedAndLiveOnesKept) {
    fakes::TempRoot tmp;
    store::Root root(tmp / "root");
    root.make_dirs("agents/a");
    // A process that has exited: its pid is free.
    pid_t dead = fork();
    if (dead == 0) _exit(0);
    waitpid(dead, nullptr, 0);
    const std::string left = tmp / ("root/agents/a/.x.json." + std::to_string(dead) + ".7.tmp");
    put(left, "half");
    // A writer that is alive and holds its temporary file locked.
    const std::string live = tmp / ("root/agents/a/.x.json." + std::to_string(getppid()) + ".8.tmp");
    put(live, "busy");
    int held = ::open(live.c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t holder = fork();
    if (holder == 0) {  // keeps the lock (inherited description) until told
        char c;
        (void)!read(pipe_fds[0], &c, 1);
        _exit(0);
    }
    ::close(held);
    // Not ours: a name of another shape is never touched.
    const std::string foreign = tmp / "root/agents/a/.notes.tmp";
    put(foreign, "keep");

    root.write("agents/a/x.json", "[]");
    EXPECT_FALSE(fsys::exists(left));
    EXPECT_TRUE(fsys::exists(live));
    EXPECT_TRUE(fsys::exists(foreign));
    EXPECT_EQ(slurp(tmp / "root/agents/a/x.json"), "[]");
    (void)!write(pipe_fds[1], "x", 1);
    waitpid(holder, nullptr, 0);
}

TEST(RootLock, OnePerRootReentrantAndExclusiveAcrossThreads) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "r");
    auto a = store::RootLock::of(tmp / "r");
    auto b = store::RootLock::of(tmp / "r/../r/.");
    EXPECT_EQ(a.get(), b.get());
    EXPECT_NE(a.get(), store::RootLock::of(tmp / "other").get());

    a->lock();
    a->lock();  // re-entrant: a second flock would block this thread against itself
    EXPECT_TRUE(fsys::exists(tmp / "r/.store.lock"));
    std::atomic<bool> got{false};
    std::thread other([&] { got = b->try_lock_for(std::chrono::milliseconds(50)); });
    other.join();
    EXPECT_FALSE(got);
    a->unlock();
    std::thread still([&] { got = b->try_lock(); });
    still.join();
    EXPECT_FALSE(got);
    a->unlock();

    // Threads adding under the lock lose nothing.
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                std::lock_guard g(*a);
                ++counter;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

// A root reached through a link, or with ".." after a link, is the same root:
// one lock, or a nested call through the other spelling would wait on the
// file lock its own thread holds. The same before the root is made.
TEST(RootLock, EverySpellingOfARootSharesItsLock) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "real/deep");
    fsys::create_directory_symlink(tmp / "real", tmp / "link");
    fsys::create_directory_symlink(tmp / "real/deep", tmp / "down");
    struct Case {
        const char *name;
        std::string plain, other;
    };
    const Case cases[] = {
        {"a link", tmp / "real/r", tmp / "link/r"},
        {"'..' after a link", tmp / "real/r", tmp / "down/../r"},
        {"a link to a missing root", tmp / "real/missing/r", tmp / "link/missing/r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = store::RootLock::of(c.plain);
        auto other = store::RootLock::of(c.other);
        EXPECT_EQ(plain.get(), other.get());
        store::Root root(c.other);
        plain->lock();
        EXPECT_TRUE(root.lock().try_lock());  // re-entrant through the other spelling
        root.lock().unlock();
        plain->unlock();
    }
    // Lexically the same, but not on the disk: "down/.." is "real", not the temporary folder.
    EXPECT_NE(store::RootLock::of(tmp / "down/../r").get(), store::RootLock::of(tmp / "r").get());
}

// A process that may write the root but not its lock file could not record
// its writes for the others: its writes are refused, its reads go on.
TEST(RootLock, AWriteThatCannotBeRecordedIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: runs as root only";
    fakes::TempRoot tmp;
    const std::string folder = tmp / "shared";
    {
        store::Root root(folder);
        std::lock_guard held(root.lock());
        root.write("f.json", "[1]");
    }
    ASSERT_EQ(::chmod(fsys::path(folder).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((folder + "/f.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((folder + "/.store.lock").c_str(), 0644), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        store::Root root(folder);
        std::lock_guard held(root.lock());
        if (root.read("f.json") != "[1]") ::_exit(3);
        const std::string error = os_error_of([&] { root.write("f.json", "[2]"); });
        ::_exit(error == "[Errno 13] Permission denied: '" + folder + "/.store.lock'" ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(folder + "/f.json"), "[1]");
}

TEST(RootLock, ExcludesAnotherProcess) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "r");
    auto lock = store::RootLock::of(tmp / "r");
    lock->lock();
    pid_t child = fork();
    if (child == 0) {
        // A forked child starts with nothing held and takes its own file lock.
        auto mine = store::RootLock::of(tmp / "r");
        _exit(mine->try_lock_for(std::chrono::milliseconds(100)) ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);  // blocked by this process
    lock->unlock();
    child = fork();
    if (child == 0) _exit(store::RootLock::of(tmp / "r")->try_lock_for(std::chrono::seconds(5)) ? 1 : 0);
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(RootLock, AMissingRootIsMadeToLockAWriteButNotARead) {
    fakes::TempRoot tmp;
    auto lock = store::RootLock::of(tmp / "new/r");
    {
        store::RootLock::ReadGuard reading(*lock);
        EXPECT_FALSE(fsys::exists(tmp / "new"));
    }
    // Locked across processes from the first write on: the lock file is there.
    lock->lock();
    EXPECT_TRUE(fsys::is_regular_file(tmp / "new/r/.store.lock"));
    pid_t child = fork();
    if (child == 0) _exit(store::RootLock::of(tmp / "new/r")->try_lock_for(std::chrono::milliseconds(100)) ? 1 : 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    lock->unlock();
}

TEST(RootLock, ALockFileThatCannotServeIsAnErrorAndLeavesTheLockFree) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "dir/.store.lock");
    fsys::create_directories(tmp / "link");
    fsys::create_symlink(tmp / "nowhere", tmp / "link/.store.lock");
    fsys::create_directories(tmp / "fifo");
    ASSERT_EQ(::mkfifo((tmp / "fifo/.store.lock").c_str(), 0600), 0);
    for (const char *name : {"dir", "link", "fifo"}) {
        auto lock = store::RootLock::of(tmp / name);
        EXPECT_NE(os_error_of([&] { lock->lock(); }).find(tmp / name + "/.store.lock"), std::string::npos) << name;
        EXPECT_FALSE(lock->held_by_me()) << name;
    }
}

TEST(StoreRoot, AStoresOwnFolderBelowAnotherRootFollowsNoLink) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "outside");
    fsys::create_directories(tmp / "root");
    fsys::create_symlink(tmp / "outside", tmp / "root/.own");
    store::Root own = store::Root::below(tmp / "root", ".own");
    EXPECT_EQ(own.path(), tmp / "root/.own");
    EXPECT_NE(os_error_of([&] { own.write("f", "x"); }).find("Symbolic link in a store is not followed"),
              std::string::npos);
    EXPECT_TRUE(fsys::is_empty(tmp / "outside"));
}

TEST(TextHash, StreamingGivesTheHashOfTheWholeDecodedText) {
    fakes::TempRoot tmp;
    const size_t block = size_t(1) << 20;
    // Sequences that a block boundary could split, put across it.
    const std::vector<std::string> pieces = {"\r\n", "\r", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                             "\xe1\x41", "\xf0\x9f", "\xed\xa0\x80", "\xff\r\n"};
    for (const std::string &piece : pieces) {
        for (size_t shift = 0; shift <= piece.size(); ++shift) {
            std::string text(block - piece.size() + shift, 'a');
            text += piece;
            text += "tail\r";
            put(tmp / "f.txt", text);
            const std::string whole = ids::sha256_hex(files::read_text_replace(tmp / "f.txt"));
            EXPECT_EQ(files::text_sha256_replace(tmp / "f.txt"), whole)
                << "piece " << piece.size() << " shift " << shift;
            // The same of the bytes already read, cut in the same blocks.
            EXPECT_EQ(files::text_sha256_replace_bytes(text), whole) << "piece " << piece.size() << " shift " << shift;
        }
    }
    put(tmp / "empty", "");
    EXPECT_EQ(files::text_sha256_replace(tmp / "empty"), ids::sha256_hex(""));
    EXPECT_EQ(files::text_sha256_replace_bytes(""), ids::sha256_hex(""));
}

}  // namespace
