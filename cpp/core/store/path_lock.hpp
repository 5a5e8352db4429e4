// The lock a store takes for its root path: the lock of the folder the path
// names now (root_lock.hpp), not of the one it named when the store was made.
// A link pointed elsewhere, or a folder moved, while a store is open must not
// leave a write in one folder under another folder's lock.
//
// Every outermost lock through a path checks, with the one stat of the lock
// file at the path that also finds the lock file still in its folder, that
// the path still leads to the lock's file; if not, the lock of the folder the
// path names now is taken instead (made, for a write, where that folder is
// missing). A busy lock is waited for only while the path still leads to
// it: a thread must not wait on, or be refused by, a folder its store's path
// no longer names. What a store cached from the old folder is trusted on the
// old folder's record of writes, which the new folder's lock does not hold,
// so it is read again. A lock the calling thread holds through this path is
// taken again as it is: a thread's nested calls stay in the folder they
// started in.
//
// While a thread holds it, its file calls start at the path only while that
// leads to the locked folder with no link on the way; through a link, they
// start at the folder's own path as the lock was taken, so a link pointed
// elsewhere halfway through a load-change-save cannot split it between two
// folders.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "core/lifetime.hpp"
#include "core/store/root_lock.hpp"

namespace tv::store {

class PathLock {
public:
    // The root folder `base` (absolute, not resolved), or the folder `below`
    // under it (see Root::below).
    PathLock(std::string base, std::string below);
    PathLock(const PathLock &) = delete;
    PathLock &operator=(const PathLock &) = delete;

    // As RootLock's, for the folder the path names at the time.
    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::duration<double> timeout);
    void lock_to_read();
    bool try_lock_to_read();
    void unlock();
    bool held_by_me();

    using ReadGuard = store::ReadGuard<PathLock>;

    // The folder's lock the calling thread holds through this path, or else
    // the one its last lock found.
    std::shared_ptr<RootLock> folder();
    // Where the calling thread's file calls below the root start (the
    // `base` of Root): the path's `base`, or while the thread holds the lock
    // through a link, the locked folder's own path. Valid while it holds it.
    const std::string &base_for_me();

    void after_fork_child() noexcept;

private:
    using Clock = std::chrono::steady_clock;
    struct Hold {
        std::thread::id thread;
        std::shared_ptr<RootLock> lock;
        size_t depth;
        std::string base;  // "" for `base_`
    };
    bool acquire(bool wait, Clock::time_point deadline, bool make_root);
    Hold *hold_of(std::thread::id thread);
    // The start of file calls for a hold of `lock`, "" for `base_`; false
    // when the path no longer leads to it.
    bool pinned_base(RootLock &lock, std::string &base) const;

    const std::string base_, below_;
    const std::string os_base_;    // as the system takes it; empty if it cannot
    const std::string lock_path_;  // likewise
    lifetime::Mutex m_;
    std::shared_ptr<RootLock> current_;
    std::list<Hold> holds_;  // one per thread; a hold's place never moves
    lifetime::ForkHook fork_hook_{this};
};

}  // namespace tv::store
