// The lock a store takes for its root path: the lock of the folder the path
// names when a hold starts (root_lock.hpp), not of the one it named when the
// store was made. A link pointed elsewhere, or a folder moved, while a store
// is open must not leave a write in one folder under another folder's lock.
//
// A hold works in a folder. Each outermost lock through a path checks, with
// the one stat of the lock file at the path that also finds the lock file
// still in its folder, that the path still leads to the lock's file; if not,
// the lock of the folder the path names now is taken instead (made, for a
// write, where that folder is missing). Every file call of the hold then
// starts at that folder's open descriptor, never at the path's text, so
// nothing done to the path during the hold (a link pointed elsewhere, a plain
// path made a link, two folders swapped, the folder replaced) can move part
// of it. The next hold looks at the path again.
//
// The store's own threads take it one at a time, whatever its path names: a
// thread waits for another thread of the same store, never switching to
// another folder's lock beside it. A lock held by another store (or process)
// is waited for only while the path still names its folder: a wait looks
// where the path leads again from time to time, and a thread is not refused
// by a folder its store's path no longer names. What a store cached from the
// old folder is trusted on the old folder's record of writes, which the new
// folder's lock does not hold, so it is read again. A thread's nested locks
// through the same path stay on the lock its hold took.
#pragma once

#include <chrono>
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
    // Lets go of what the calling thread's matching lock took; nothing for a
    // thread that holds none.
    void unlock();
    bool held_by_me();

    using ReadGuard = store::ReadGuard<PathLock>;

    // The folder's lock the calling thread holds through this path, or else
    // the one the last hold found.
    std::shared_ptr<RootLock> folder();
    // The open folder the calling thread's hold works in: where its file
    // calls start. -1 where it holds none, or its folder's lock has no folder
    // open (a root that cannot be written, a read of a missing one): file
    // calls then go by the path.
    int folder_fd_for_me();

    void after_fork_child() noexcept;

private:
    using Clock = std::chrono::steady_clock;
    bool acquire(bool wait, Clock::time_point deadline, bool make_root);
    // The lock of the folder the path names, for an outermost hold.
    std::shared_ptr<RootLock> take_folder(bool wait, Clock::time_point deadline, bool make_root);

    const std::string base_, below_;
    const std::string lock_path_;  // as the system takes it; empty if it cannot
    lifetime::Mutex m_;
    lifetime::ConditionVariable released_;
    // The store's own hold: its thread, depth and the folder's lock it took.
    std::thread::id owner_;
    size_t depth_ = 0;
    std::shared_ptr<RootLock> held_;
    std::shared_ptr<RootLock> current_;  // the folder's lock the last hold found
    lifetime::ForkHook fork_hook_{this};
};

}  // namespace tv::store
