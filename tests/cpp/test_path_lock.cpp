// A store's lock through its root path when the path is pointed at another
// folder while the store is open: each outermost lock takes the lock of the
// folder the path names then; a nested one stays where the thread is.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/store/path_lock.hpp"
#include "core/store/root.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using store::PathLock;
using store::RootLock;
using fakes::TempRoot;
namespace fsys = std::filesystem;

// Whether the open folder `fd` is the folder at `path`.
bool is_folder(int fd, const std::string &path) {
    struct stat open, named;
    return fd >= 0 && ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

void relink(const std::string &link, const std::string &target) {
    fsys::create_directory_symlink(target, link + ".new");
    fsys::rename(link + ".new", link);
}

struct Relinked : testing::Test {
    TempRoot tmp;
    std::string old_dir = tmp / "old", new_dir = tmp / "new", link = tmp / "link";
    void SetUp() override {
        fsys::create_directories(old_dir);
        fsys::create_directories(new_dir);
        fsys::create_directory_symlink(old_dir, link);
    }
};

TEST_F(Relinked, EachLockTakesTheLockOfTheFolderThePathNamesThen) {
    PathLock plain(old_dir, "");
    plain.lock();  // the folder's plain path, found to have no link, is not the link's
    plain.unlock();
    PathLock through_link(link, "");
    through_link.lock();
    EXPECT_EQ(through_link.folder(), RootLock::of(old_dir));
    EXPECT_TRUE(is_folder(through_link.folder_fd_for_me(), old_dir)) << "file calls start in the locked folder";
    through_link.unlock();
    relink(link, new_dir);
    through_link.lock();
    EXPECT_EQ(through_link.folder(), RootLock::of(new_dir));
    EXPECT_TRUE(is_folder(through_link.folder_fd_for_me(), new_dir));
    through_link.unlock();
    EXPECT_EQ(through_link.folder_fd_for_me(), -1) << "outside the lock, file calls go by the path";
}

TEST_F(Relinked, ALockMadeThroughTheLinkFirstStaysWithItsFolder) {
    PathLock through_link(link, "");
    through_link.lock();  // opens the old folder's lock file
    through_link.unlock();
    PathLock plain(old_dir, "");
    EXPECT_EQ(plain.folder(), through_link.folder());
    relink(link, new_dir);
    // A write through one from inside the other's lock: two folders, two
    // locks, neither waiting on the file lock its own thread holds.
    through_link.lock();
    ASSERT_TRUE(plain.try_lock());
    EXPECT_NE(plain.folder(), through_link.folder());
    EXPECT_EQ(plain.folder(), RootLock::of(old_dir));
    EXPECT_EQ(through_link.folder(), RootLock::of(new_dir));
    plain.unlock();
    through_link.unlock();
}

TEST_F(Relinked, ANestedLockStaysOnTheLockItsThreadHolds) {
    PathLock through_link(link, "");
    through_link.lock();
    const auto held = through_link.folder();
    relink(link, new_dir);
    ASSERT_TRUE(through_link.try_lock());
    EXPECT_EQ(through_link.folder(), held);
    EXPECT_TRUE(is_folder(through_link.folder_fd_for_me(), old_dir)) << "the change ends where it started";
    through_link.unlock();
    EXPECT_TRUE(through_link.held_by_me());
    through_link.unlock();
    EXPECT_FALSE(through_link.held_by_me());
    through_link.lock();
    EXPECT_EQ(through_link.folder(), RootLock::of(new_dir)) << "the next outermost lock";
    through_link.unlock();
}

// The folder a link named is held by another thread for as long as the test
// runs; once the link names another folder, a lock through it neither waits
// for that holder nor is refused because of it, whichever way it is taken.
TEST_F(Relinked, ABusyFolderThePathNoLongerNamesIsNotWaitedFor) {
    const std::vector<std::pair<const char *, std::function<bool(PathLock &)>>> ways = {
        {"try_lock", [](PathLock &l) { return l.try_lock(); }},
        {"try_lock_to_read", [](PathLock &l) { return l.try_lock_to_read(); }},
        {"try_lock_for", [](PathLock &l) { return l.try_lock_for(std::chrono::seconds(30)); }},
        {"lock", [](PathLock &l) { l.lock(); return true; }},
    };
    for (const auto &[name, take] : ways) {
        SCOPED_TRACE(name);
        relink(link, old_dir);
        PathLock through_link(link, "");
        through_link.lock();  // its last lock found the old folder's
        through_link.unlock();
        std::promise<void> held, done;
        std::thread holder([&, release = done.get_future()] {
            PathLock plain(old_dir, "");
            plain.lock();
            held.set_value();
            release.wait();
            plain.unlock();
        });
        held.get_future().wait();
        relink(link, new_dir);
        auto took = std::async(std::launch::async, [&]() -> std::shared_ptr<RootLock> {
            if (!take(through_link)) return nullptr;
            auto folder = through_link.folder();
            through_link.unlock();
            return folder;
        });
        const bool finished = took.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        done.set_value();  // lets a waiting lock go on, so that a failure still ends
        holder.join();
        EXPECT_TRUE(finished) << "waited for the folder the link named before";
        EXPECT_EQ(took.get(), RootLock::of(new_dir)) << "refused, or took another folder's lock";
    }
}

TEST(PathLockMoved, AFolderMovedAwayIsMadeAgainAndTheLockFollowsThePath) {
    TempRoot tmp;
    const std::string a = tmp / "a", b = tmp / "b";
    fsys::create_directories(a);
    store::Root root(a);
    root.lock().lock();
    const auto before = root.folder_lock();
    root.lock().unlock();
    fsys::rename(a, b);
    EXPECT_EQ(RootLock::of(b), before) << "the lock stays with its folder";
    root.lock().lock();  // a write: the folder is made again
    EXPECT_TRUE(fsys::is_directory(a));
    EXPECT_NE(root.folder_lock(), before);
    EXPECT_EQ(root.folder_lock(), RootLock::of(a));
    root.lock().unlock();
}

}  // namespace

namespace holds {

// Each change to the store's path `a` while a hold is open, and where the
// folder the hold started in is found afterwards.
struct Change {
    const char *name;
    std::function<void(const std::string &tmp)> setup, change;
    std::string started_in;
};

const std::vector<Change> &changes() {
    static const std::vector<Change> table = {
        {"a link pointed elsewhere",
         [](const std::string &t) {
             fsys::create_directories(t + "/x");
             fsys::create_directories(t + "/y");
             fsys::create_directory_symlink(t + "/x", t + "/a");
         },
         [](const std::string &t) { relink(t + "/a", t + "/y"); }, "x"},
        {"a plain path made a link",
         [](const std::string &t) {
             fsys::create_directories(t + "/a");
             fsys::create_directories(t + "/y");
         },
         [](const std::string &t) {
             fsys::rename(t + "/a", t + "/x");
             fsys::create_directory_symlink(t + "/y", t + "/a");
         },
         "x"},
        {"two folders swapped",
         [](const std::string &t) {
             fsys::create_directories(t + "/a");
             fsys::create_directories(t + "/b");
         },
         [](const std::string &t) {
             ASSERT_EQ(::renameat2(AT_FDCWD, (t + "/a").c_str(), AT_FDCWD, (t + "/b").c_str(), RENAME_EXCHANGE), 0);
         },
         "b"},
        {"the folder replaced",
         [](const std::string &t) { fsys::create_directories(t + "/a"); },
         [](const std::string &t) {
             fsys::rename(t + "/a", t + "/x");
             fsys::create_directories(t + "/a");
         },
         "x"},
    };
    return table;
}

std::vector<std::string> names_in(const std::string &folder) {
    std::vector<std::string> names;
    for (const auto &entry : fsys::directory_iterator(folder))
        if (entry.path().filename() != RootLock::kFileName) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Holds, EveryFileCallOfAHoldWorksInTheFolderItStartedInAndTheNextHoldLooksAgain) {
    for (const Change &c : changes()) {
        SCOPED_TRACE(c.name);
        TempRoot tmp;
        const std::string t = tmp / "", a = tmp / "a";
        c.setup(t);
        store::Root root(a);
        {
            std::lock_guard hold(root.lock());
            root.write("one", "1");
            c.change(t);
            root.write("two", "2");
            root.make_dirs("sub");
            root.write("sub/three", "3");
            EXPECT_EQ(root.read("one"), "1");
            EXPECT_EQ(root.list_dir(""), (std::vector<std::string>{RootLock::kFileName, "one", "sub", "two"}));
            root.remove_tree("sub");
        }
        EXPECT_EQ(names_in(tmp / c.started_in), (std::vector<std::string>{"one", "two"}));
        EXPECT_EQ(names_in(a), std::vector<std::string>{});
        {
            std::lock_guard hold(root.lock());
            root.write("four", "4");
        }
        EXPECT_EQ(names_in(a), std::vector<std::string>{"four"});
    }
}

// A thread of a store waits for another thread of the same store, though
// the path names another folder, free, meanwhile; each lets go of what it took.
TEST(Holds, AStoresThreadsTakeItOneAtATimeWhateverItsPathNames) {
    TempRoot tmp;
    const std::string a = tmp / "a";
    fsys::create_directories(a);
    PathLock store(a, "");
    store.lock();
    const auto first = store.folder();
    fsys::rename(a, tmp / "a.old");
    fsys::create_directories(a);
    EXPECT_FALSE(std::async(std::launch::async, [&] { return store.try_lock(); }).get());
    auto second = std::async(std::launch::async, [&] {
        store.lock();
        auto folder = store.folder();
        store.unlock();
        return folder;
    });
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "did not wait";
    EXPECT_EQ(store.folder(), first) << "the holder's hold moved";
    store.unlock();
    EXPECT_FALSE(store.held_by_me());
    EXPECT_FALSE(first->held_by_me());
    EXPECT_EQ(second.get(), RootLock::of(a)) << "the next hold looks at the path again";
}

// A path made to name a folder whose lock is open already (its own folder
// deleted) takes that lock, not a second one of the same file, which would
// wait on its own thread.
TEST(Holds, APathMadeToNameALockedFolderSharesItsLock) {
    TempRoot tmp;
    const std::string a = tmp / "a", b = tmp / "b";
    fsys::create_directories(a);
    fsys::create_directories(b);
    PathLock on_b(b, "");
    on_b.lock();
    on_b.unlock();
    PathLock on_a(a, "");
    on_a.lock();
    on_a.unlock();
    fsys::remove_all(b);
    fsys::create_directory_symlink(a, b);
    auto nested = std::async(std::launch::async, [&] {
        on_b.lock();
        const bool inner = on_a.try_lock();
        if (inner) on_a.unlock();
        const bool same = on_b.folder() == on_a.folder();
        on_b.unlock();
        return inner && same;
    });
    ASSERT_EQ(nested.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "waits on its own thread";
    EXPECT_TRUE(nested.get());
}

}  // namespace holds

namespace holds {

// Threads that take the store's lock inside another store's lock on the same
// folder, beside threads that take it alone: a thread that holds the folder
// through the other store must be woken when the store's lock is free, or it
// and those waiting for the folder wait for each other.
TEST(Holds, AStoreTakenInsideAnotherStoresLockOnItsFolderIsNeverLeftWaiting) {
    TempRoot tmp;
    const std::string a = tmp / "a";
    fsys::create_directories(a);
    // Shared with detached threads: threads left waiting must not hold the test up.
    auto store = std::make_shared<PathLock>(a, ""), outer = std::make_shared<PathLock>(a, "");
    auto done = std::make_shared<std::atomic<int>>(0);
    constexpr int kRounds = 3000, kThreads = 4;
    for (int k = 0; k < kThreads; ++k) {
        const bool inside = k % 2;
        std::thread([=] {
            for (int i = 0; i < kRounds; ++i) {
                if (inside) outer->lock();
                store->lock_to_read();
                store->unlock();
                if (inside) outer->unlock();
            }
            ++*done;
        }).detach();
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (*done < kThreads && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(*done, kThreads) << "threads wait for each other";
}

}  // namespace holds
