// The shared store layer: files below a root that follow no link, clean-up
// of dead writers' temporary files, the root lock, the streaming text hash.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Two spellings of one root share its lock: a nested lock through the other
// spelling is re-entrant, where a second lock would wait on the file lock its
// own thread holds. Also once the root is made by the first lock, and once
// it is deleted and made again while the lock lives.
void expect_one_lock(const std::string &plain_path, const std::string &other_path) {
    auto plain = store::RootLock::of(plain_path);
    auto other = store::RootLock::of(other_path);
    EXPECT_EQ(plain.get(), other.get());
    store::Root root(other_path);
    plain->lock();
    EXPECT_TRUE(root.lock().try_lock());  // re-entrant through the other spelling
    root.lock().unlock();
    plain->unlock();
    EXPECT_EQ(store::RootLock::of(other_path).get(), plain.get()) << "once the root is made";
    // Made again while the old one is still there: a folder of another inode.
    fsys::rename(plain_path, plain_path + ".old");
    fsys::create_directories(plain_path);
    fsys::remove_all(plain_path + ".old");
    EXPECT_EQ(store::RootLock::of(other_path).get(), plain.get()) << "once the root is made again";
    EXPECT_EQ(store::RootLock::of(plain_path).get(), plain.get()) << "once the root is made again";
    plain->lock();
    EXPECT_TRUE(root.lock().try_lock());
    root.lock().unlock();
    plain->unlock();
}

// A root reached through a link, or with ".." after a link, is the same root.
// The same before the root is made, also where the link's target is what is
// not made yet: the path is taken as the system will take it once it is.
TEST(RootLock, EverySpellingOfARootSharesItsLock) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "real/deep");
    fsys::create_directories(tmp / "side");
    fsys::create_directory_symlink(tmp / "real", tmp / "link");
    fsys::create_directory_symlink(tmp / "real/deep", tmp / "down");
    // Links to folders not made yet.
    fsys::create_directory_symlink("data", tmp / "to-data");
    fsys::create_directory_symlink("data2", tmp / "to-data2");
    fsys::create_directory_symlink(tmp / "absolute", tmp / "to-absolute");
    fsys::create_directory_symlink("second", tmp / "first");
    fsys::create_directory_symlink("chained", tmp / "second");
    fsys::create_directory_symlink("../real/far", tmp / "side/far");  // relative to its own folder
    fsys::create_directory_symlink("side/far", tmp / "to-side");
    fsys::create_directory_symlink("real/gone", tmp / "to-gone");
    struct Case {
        const char *name;
        std::string plain, other;
    };
    const Case cases[] = {
        {"a link", tmp / "real/r", tmp / "link/r"},
        {"'..' after a link", tmp / "real/r2", tmp / "down/../r2"},
        {"a link to a missing root", tmp / "real/missing/r", tmp / "link/missing/r"},
        {"a link to a root not made yet", tmp / "data", tmp / "to-data"},
        {"a folder below a link to a folder not made yet", tmp / "data2/r", tmp / "to-data2/r"},
        {"an absolute link to a root not made yet", tmp / "absolute", tmp / "to-absolute"},
        {"a chain of links to a root not made yet", tmp / "chained", tmp / "first"},
        {"a link to a link relative to its own folder", tmp / "real/far", tmp / "to-side"},
        {"'..' after a link to a folder not made yet", tmp / "real/r3", tmp / "to-gone/../r3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        expect_one_lock(c.plain, c.other);
    }
    // Lexically the same, but not on the disk: "down/.." is "real", not the temporary folder.
    EXPECT_NE(store::RootLock::of(tmp / "down/../r").get(), store::RootLock::of(tmp / "r").get());
}

// Deletes the folder `gone` and makes folders `name`0, `name`1 ... beside it
// until one is given its inode number, which the file system hands out again
// at its own pace; "" if none was.
std::string folder_given_inode_of(const std::string &gone, const std::string &name) {
    struct stat was;
    if (::stat(gone.c_str(), &was) != 0) {
        ADD_FAILURE() << "no folder " << gone;
        return "";
    }
    fsys::remove(gone);
    for (int i = 0; i < 200; ++i) {
        const std::string next = (fsys::path(gone).parent_path() / (name + std::to_string(i))).string();
        fsys::create_directory(next);
        struct stat now;
        if (::stat(next.c_str(), &now) != 0) {
            ADD_FAILURE() << "no folder " << next;
            return "";
        }
        if (now.st_dev == was.st_dev && now.st_ino == was.st_ino) return next;
    }
    return "";
}

// A root deleted while its lock lives may hand its inode number to a folder
// made next; that folder is another root, with a lock of its own, and the
// root made again has its old one.
TEST(RootLock, AFolderGivenADeletedRootsInodeIsAnotherRoot) {
    fakes::TempRoot tmp;
    const std::string gone = tmp / "gone";
    fsys::create_directory(gone);
    const auto gone_lock = store::RootLock::of(gone);
    const std::string reused = folder_given_inode_of(gone, "next");
    if (reused.empty()) GTEST_SKIP() << "this file system gave no folder the deleted root's inode number";
    const auto reused_lock = store::RootLock::of(reused);
    EXPECT_NE(reused_lock.get(), gone_lock.get());
    EXPECT_EQ(reused_lock->root(), reused);
    // Made again, the deleted root is its live lock's still.
    fsys::create_directory(gone);
    EXPECT_EQ(store::RootLock::of(gone).get(), gone_lock.get());
    EXPECT_EQ(store::RootLock::of(reused).get(), reused_lock.get());
}

// A key taken before its folder was deleted and the inode number given to
// another folder with a lock: looked up with that key, the folder asked for
// gets its own lock (the one it has, or a new one), never the other's.
TEST(RootLock, AKeyTakenBeforeTheFolderWentFindsNoOtherFoldersLock) {
    for (const bool has_lock : {false, true}) {
        SCOPED_TRACE(has_lock ? "the folder asked for has a lock" : "the folder asked for has no lock yet");
        fakes::TempRoot tmp;
        const std::string asked = tmp / "a";
        fsys::create_directory(asked);
        const auto own = has_lock ? store::RootLock::of(asked) : nullptr;
        const std::string key = store::RootLock::key_of(asked);
        const std::string reused = folder_given_inode_of(asked, "n");
        if (reused.empty()) GTEST_SKIP() << "this file system gave no folder the deleted root's inode number";
        const auto reused_lock = store::RootLock::of(reused);
        const auto found = store::RootLock::of(asked, "", key);
        EXPECT_EQ(found->root(), asked) << "asked for " << asked << ", got the lock of " << found->root();
        if (own) {
            EXPECT_EQ(found.get(), own.get());
        }
        EXPECT_EQ(store::RootLock::of(asked).get(), found.get());
    }
}

// A folder mounted again elsewhere (mount --bind), read-only if asked;
// unmounted when done.
class BindMount {
public:
    BindMount(const std::string &folder, const std::string &at, bool read_only = false) : at_(at) {
        fsys::create_directories(at);
        if (::mount(folder.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            why_not_ = std::strerror(errno);
        } else if (read_only &&
                   ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
            why_not_ = std::strerror(errno);
            ::umount2(at.c_str(), MNT_DETACH);
        }
    }
    ~BindMount() {
        if (why_not_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // Empty when mounted.
    const std::string &why_not() const { return why_not_; }

private:
    std::string at_, why_not_;
};

// The same through a bind mount of the root, or of a folder above a root not
// made yet: the mount is another path to the same folder, not another folder.
TEST(RootLock, EverySpellingOfARootSharesItsLockThroughABindMount) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "real/r");
    BindMount root_mount(tmp / "real/r", tmp / "bound");
    BindMount above_mount(tmp / "real", tmp / "above");
    if (!root_mount.why_not().empty()) GTEST_SKIP() << "mount --bind failed: " << root_mount.why_not();
    ASSERT_TRUE(above_mount.why_not().empty()) << above_mount.why_not();
    {
        SCOPED_TRACE("a bind mount of the root");
        auto plain = store::RootLock::of(tmp / "real/r");
        auto other = store::RootLock::of(tmp / "bound");
        EXPECT_EQ(plain.get(), other.get());
        plain->lock();
        EXPECT_TRUE(other->try_lock());
        other->unlock();
        plain->unlock();
    }
    SCOPED_TRACE("a bind mount above a missing root");
    expect_one_lock(tmp / "real/missing/r", tmp / "above/missing/r");
}

// What `step` answers, run in a child process as the user `user`.
std::string answer_as(uid_t user, const std::function<std::string()> &step) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(2);
        const std::string said = step();
        (void)!::write(out[1], said.data(), said.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? said : "the child failed";
}

// The file "f.json" of the root `folder` read, then written, under its lock:
// "<text read>|<the write's error>".
std::string read_then_write(const std::string &folder) {
    store::Root root(folder);
    std::lock_guard held(root.lock());
    return root.read("f.json") + "|" + os_error_of([&] { root.write("f.json", "[2]"); });
}

// A root holding "f.json" (its lock file made on the way), open to every user.
void shared_root(const std::string &folder) {
    {
        store::Root root(folder);
        std::lock_guard held(root.lock());
        root.write("f.json", "[1]");
    }
    ASSERT_EQ(::chmod(fsys::path(folder).parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((folder + "/f.json").c_str(), 0644), 0);
    ASSERT_EQ(::chmod((folder + "/.store.lock").c_str(), 0644), 0);
}

// A root on a read-only file system, with its lock file or without one:
// reads go on, and a write says the file system is read-only, to the root's
// owner and to another user alike.
TEST(RootLock, AWriteOnAReadOnlyFileSystemSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "a read-only bind mount needs root";
    fakes::TempRoot tmp;
    const std::string folder = tmp / "src";
    shared_root(folder);
    fsys::create_directories(folder + "/bare");
    put(folder + "/bare/f.json", "[1]");
    ASSERT_EQ(::chmod((folder + "/bare").c_str(), 0777), 0);
    BindMount read_only(folder, tmp / "ro", true);
    ASSERT_TRUE(read_only.why_not().empty()) << read_only.why_not();
    for (const uid_t user : {uid_t(0), uid_t(65534)}) {
        for (const std::string &at : {tmp / "ro", tmp / "ro/bare"}) {
            SCOPED_TRACE("user " + std::to_string(user) + " at " + at);
            EXPECT_EQ(answer_as(user, [&] { return read_then_write(at); }),
                      "[1]|[Errno 30] Read-only file system: '" + at + "/f.json'");
        }
    }
    EXPECT_EQ(slurp(folder + "/f.json"), "[1]");
}

// A process that may write the root but not its lock file could not record
// its writes for the others: its writes are refused, its reads go on.
TEST(RootLock, AWriteThatCannotBeRecordedIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a second user: runs as root only";
    fakes::TempRoot tmp;
    const std::string folder = tmp / "shared";
    shared_root(folder);
    EXPECT_EQ(answer_as(65534, [&] { return read_then_write(folder); }),
              "[1]|[Errno 13] Permission denied: '" + folder + "/.store.lock'");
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

// Each error names the lock file and says what is in its place.
TEST(RootLock, ALockFileThatCannotServeIsAnErrorAndLeavesTheLockFree) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "dir/.store.lock");
    fsys::create_directories(tmp / "link");
    fsys::create_symlink(tmp / "nowhere", tmp / "link/.store.lock");
    fsys::create_directories(tmp / "file link");
    put(tmp / "target", "");
    fsys::create_symlink(tmp / "target", tmp / "file link/.store.lock");
    fsys::create_directories(tmp / "fifo");
    ASSERT_EQ(::mkfifo((tmp / "fifo/.store.lock").c_str(), 0600), 0);
    const std::pair<const char *, const char *> cases[] = {
        {"dir", "[Errno 21] The store's lock file is a folder"},
        {"link", "[Errno 40] The store's lock file is a symbolic link, which a store does not follow"},
        {"file link", "[Errno 40] The store's lock file is a symbolic link, which a store does not follow"},
        {"fifo", "[Errno 22] The store's lock file is not a regular file"},
    };
    for (const auto &[name, message] : cases) {
        auto lock = store::RootLock::of(tmp / name);
        EXPECT_EQ(os_error_of([&] { lock->lock(); }), std::string(message) + ": '" + tmp / name + "/.store.lock'")
            << name;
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
