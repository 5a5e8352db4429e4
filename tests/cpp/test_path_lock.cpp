// A store's lock through its root path when the path is pointed at another
// folder while the store is open: each outermost lock takes the lock of the
// folder the path names then; a nested one stays where the thread is.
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
    EXPECT_EQ(through_link.base_for_me(), fsys::canonical(old_dir).string()) << "file calls start in the locked folder";
    through_link.unlock();
    relink(link, new_dir);
    through_link.lock();
    EXPECT_EQ(through_link.folder(), RootLock::of(new_dir));
    EXPECT_EQ(through_link.base_for_me(), fsys::canonical(new_dir).string());
    through_link.unlock();
    EXPECT_EQ(through_link.base_for_me(), link) << "the path as given outside the lock";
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
    EXPECT_EQ(through_link.base_for_me(), fsys::canonical(old_dir).string()) << "the change ends where it started";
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
