#include "core/store/path_lock.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "core/os_names.hpp"
#include "core/paths.hpp"

namespace tv::store {

namespace {

// How often a lock is taken again when the path is pointed elsewhere between
// the check of the path and the look at where it leads; then the lock last
// found is kept, its hold working in its own folder all the same.
constexpr int kRelinkedTries = 64;

// How long a wait for a busy lock goes on before it looks again where the
// path leads: another folder's lock is the one to take then.
constexpr auto kLookAgain = std::chrono::milliseconds(20);

std::string os_path_or_empty(const std::string &path) {
    try {
        return files::os_bytes(path);
    } catch (const std::exception &) {
        return {};  // never opened: every file call on it fails with the host's error
    }
}

}  // namespace

PathLock::PathLock(std::string base, std::string below)
    : base_(std::move(base)),
      below_(std::move(below)),
      lock_path_(os_path_or_empty(paths::join(below_.empty() ? base_ : paths::join(base_, below_), RootLock::kFileName))),
      current_(RootLock::of(base_, below_)) {}

void PathLock::after_fork_child() noexcept {
    // Nothing is held in the child (RootLock::after_fork_child); what a
    // thread gone with the fork was changing is forgotten, never read.
    if (m_.held_at_fork()) {
        lifetime::renew(current_);
        lifetime::renew(held_);
    } else {
        held_.reset();
    }
    owner_ = {};
    depth_ = 0;
}

// The store's own hold is taken after the folder's lock, never held while a
// thread waits for one: a thread that holds the folder's lock through
// another store (a store calling another on the same root) must find the
// hold free, not taken by a thread that waits for that folder's lock.
bool PathLock::acquire(bool wait, Clock::time_point deadline, bool make_root) {
    const auto me = std::this_thread::get_id();
    std::shared_ptr<RootLock> lock;
    auto free = [&] { return depth_ == 0; };
    {
        std::lock_guard g(m_);
        if (depth_ > 0 && owner_ == me) lock = held_;
    }
    if (lock) {
        lock->acquire(wait, deadline, make_root);  // re-entrant: never waits for another
        std::lock_guard g(m_);
        ++depth_;
        return true;
    }
    for (;;) {
        {
            // Another thread of the store holds it: its hold ends first,
            // whatever folder the path names meanwhile.
            std::unique_lock<std::mutex> g(m_);
            if (!wait) {
                if (!free()) return false;
            } else if (deadline == Clock::time_point::max()) {
                released_.wait(g, free);
            } else if (!released_.wait_until(g, deadline, free)) {
                return false;
            }
        }
        lock = take_folder(wait, deadline, make_root);
        if (!lock) return false;
        std::lock_guard g(m_);
        if (free()) {
            owner_ = me;
            depth_ = 1;
            held_ = std::move(lock);
            return true;
        }
        // Another thread of the store took it meanwhile, in another folder.
        lock->unlock();
    }
}

std::shared_ptr<RootLock> PathLock::take_folder(bool wait, Clock::time_point deadline, bool make_root) {
    const RootLock::Spelling at{lock_path_, base_, below_};
    auto switch_to = [this](std::shared_ptr<RootLock> now) {
        std::lock_guard g(m_);
        current_ = std::move(now);
    };
    for (int relinks = 0;;) {
        std::shared_ptr<RootLock> lock;
        {
            std::lock_guard g(m_);
            if (!current_) current_ = RootLock::of(base_, below_);
            lock = current_;
        }
        RootLock::Took took = lock->acquire_at(&at, false, deadline, make_root);
        if (took == RootLock::Took::no) {
            // Busy: the path may name another folder now, whose lock is the
            // one to take or wait for, not the busy one it named.
            std::shared_ptr<RootLock> now = RootLock::of(base_, below_);
            if (now != lock && relinks < kRelinkedTries) {
                ++relinks;
                switch_to(std::move(now));
                continue;
            }
            if (!wait) return nullptr;
            took = lock->acquire_at(&at, true, deadline, make_root, Clock::now() + kLookAgain);
            if (took == RootLock::Took::no) {
                if (Clock::now() >= deadline) return nullptr;
                continue;  // look where the path leads again
            }
        }
        if (took == RootLock::Took::elsewhere && relinks < kRelinkedTries) {
            std::shared_ptr<RootLock> now;
            try {
                now = RootLock::of(base_, below_);
            } catch (...) {
                lock->unlock();
                throw;
            }
            if (now != lock) {
                lock->unlock();
                ++relinks;
                switch_to(std::move(now));
                continue;
            }
        }
        return lock;
    }
}

void PathLock::unlock() {
    std::shared_ptr<RootLock> lock;
    bool last = false;
    {
        std::lock_guard g(m_);
        if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
        lock = held_;
        last = depth_ == 1;
        if (!last) --depth_;
    }
    if (lock) lock->unlock();
    if (!last) return;
    std::lock_guard g(m_);
    held_.reset();
    depth_ = 0;
    owner_ = {};
    // Every waiter looks: one woken alone may go on to wait for a folder's
    // lock that another waiter holds through another store, and only that
    // other waiter can take the hold now.
    released_.notify_all();
}

bool PathLock::held_by_me() {
    std::lock_guard g(m_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

std::shared_ptr<RootLock> PathLock::folder() {
    std::lock_guard g(m_);
    if (depth_ > 0 && owner_ == std::this_thread::get_id() && held_) return held_;
    if (!current_) current_ = RootLock::of(base_, below_);
    return current_;
}

int PathLock::folder_fd_for_me() {
    std::lock_guard g(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id() || !held_) return -1;
    return held_->folder_fd_for_owner();
}

void PathLock::lock() { acquire(true, Clock::time_point::max(), true); }

bool PathLock::try_lock() { return acquire(false, Clock::time_point::max(), true); }

void PathLock::lock_to_read() { acquire(true, Clock::time_point::max(), false); }

bool PathLock::try_lock_to_read() { return acquire(false, Clock::time_point::max(), false); }

bool PathLock::try_lock_for(std::chrono::duration<double> timeout) {
    return acquire(true, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), true);
}

}  // namespace tv::store
