// Roots named through links whose targets are not made yet: links that loop,
// and the store's own folder below another root, where no link is followed.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/store/root_lock.hpp"
#include "temp_root.hpp"

namespace {

using namespace tv;
using store::RootLock;
namespace fsys = std::filesystem;

// Links that loop, found by the system or only once a folder on the way is
// made, lead nowhere: such a root is known by its path, and asking again
// gives the same lock.
TEST(RootLockLinks, LinksThatLoopKeyARootByItsPath) {
    fakes::TempRoot tmp;
    fsys::create_directory_symlink("l2", tmp / "l1");
    fsys::create_directory_symlink("l1", tmp / "l2");
    fsys::create_directory_symlink("self", tmp / "self");
    fsys::create_directory_symlink("x/../back", tmp / "back");  // x is not made
    struct Case {
        const char *name;
        std::string root;
    };
    const Case cases[] = {
        {"two links to each other", tmp / "l1"},
        {"a folder below them", tmp / "l1/r"},
        {"a link to itself", tmp / "self"},
        {"a link back to itself through a folder not made yet", tmp / "back"},
        {"a folder below that", tmp / "back/r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RootLock::key_of(c.root), "path " + c.root);
        const auto lock = RootLock::of(c.root);
        EXPECT_EQ(RootLock::of(c.root).get(), lock.get());
        EXPECT_EQ(lock->root(), c.root);
    }
}

// A store's own folder below another root (Root::below): the root above is
// followed through a link whose target is not made yet like any root, the
// folder below it never.
TEST(RootLockLinks, AFolderBelowARootFollowsOnlyTheRootsLinks) {
    fakes::TempRoot tmp;
    fsys::create_directories(tmp / "real/there");
    fsys::create_directory_symlink("data", tmp / "to-data");
    fsys::create_directory_symlink("../elsewhere", tmp / "real/to-elsewhere");
    fsys::create_directory_symlink("there", tmp / "real/to-there");

    const auto below_link = RootLock::of(tmp / "to-data", "f");
    EXPECT_EQ(RootLock::of(tmp / "data", "f").get(), below_link.get());
    EXPECT_EQ(RootLock::of(tmp / "data/f").get(), below_link.get());
    fsys::create_directories(tmp / "data/f");
    EXPECT_EQ(RootLock::of(tmp / "data", "f").get(), below_link.get()) << "once it is made";

    EXPECT_NE(RootLock::of(tmp / "real", "to-elsewhere").get(), RootLock::of(tmp / "elsewhere").get());
    EXPECT_NE(RootLock::of(tmp / "real", "to-there").get(), RootLock::of(tmp / "real/there").get());
}

}  // namespace
