#include "core/store/path_lock.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/os_names.hpp"
#include "core/paths.hpp"

namespace tv::store {

namespace {

// How often a lock is taken again when a link is pointed elsewhere between
// the check of the path and the look at where it leads; then the path alone
// is used, as before any check.
constexpr int kRelinkedTries = 64;

std::string os_path_or_empty(const std::string &path) {
    try {
        return files::os_bytes(path);
    } catch (const std::exception &) {
        return {};  // never opened: every file call on it fails with the host's error
    }
}

// Whether the kernel finds the folder `path` (as the system takes it) with no
// link on the way: one call, where walking the path for its real one costs a
// call per part. False where it cannot say (an older kernel, a missing path).
bool found_without_links(const std::string &path) {
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

}  // namespace

PathLock::PathLock(std::string base, std::string below)
    : base_(std::move(base)),
      below_(std::move(below)),
      os_base_(os_path_or_empty(base_)),
      lock_path_(os_path_or_empty(paths::join(below_.empty() ? base_ : paths::join(base_, below_), RootLock::kFileName))),
      current_(RootLock::of(base_, below_)) {}

void PathLock::after_fork_child() noexcept {
    // Nothing is held in the child (RootLock::after_fork_child); what a
    // thread gone with the fork was changing is forgotten, never read.
    if (m_.held_at_fork()) lifetime::renew(current_);
    lifetime::renew(holds_);
}

PathLock::Hold *PathLock::hold_of(std::thread::id thread) {
    for (Hold &hold : holds_)
        if (hold.thread == thread) return &hold;
    return nullptr;
}

bool PathLock::pinned_base(RootLock &lock, std::string &base) const {
    base.clear();
    if (os_base_.empty() || lock_path_.empty()) return true;
    // Found once per folder and path: a path is seldom made a link while a
    // store on it is open, and a look each time would cost every lock a walk
    // of the path.
    std::vector<std::string> &plain = lock.plain_paths_;
    if (std::find(plain.begin(), plain.end(), os_base_) != plain.end()) return true;
    auto found_plain = [&] {
        constexpr size_t kKept = 8;  // spellings of one folder's path: seldom more than one
        if (plain.size() == kKept) plain.erase(plain.begin());
        plain.push_back(os_base_);
        return true;
    };
    if (found_without_links(os_base_)) return found_plain();
    char *resolved = ::realpath(os_base_.c_str(), nullptr);
    if (!resolved) return true;  // missing, or out of reach: no folder there to split a change with
    std::string real(resolved);
    std::free(resolved);
    if (real == os_base_) return found_plain();
    std::string at = real;
    if (!below_.empty()) at += "/" + os_path_or_empty(below_);
    at += "/";
    at += RootLock::kFileName;
    if (!lock.is_my_file(at)) return false;
    base = files::os_text(real);
    return true;
}

bool PathLock::acquire(bool wait, Clock::time_point deadline, bool make_root) {
    const auto me = std::this_thread::get_id();
    std::shared_ptr<RootLock> lock;
    {
        std::lock_guard g(m_);
        if (Hold *hold = hold_of(me)) lock = hold->lock;
    }
    if (lock) {
        lock->acquire(wait, deadline, make_root);  // re-entrant: never waits for another
        std::lock_guard g(m_);
        ++hold_of(me)->depth;
        return true;
    }
    for (int tries = 0;; ++tries) {
        {
            std::lock_guard g(m_);
            if (!current_) current_ = RootLock::of(base_, below_);
            lock = current_;
        }
        const std::string *at = lock_path_.empty() ? nullptr : &lock_path_;
        RootLock::Took took = lock->acquire_at(at, false, deadline, make_root);
        if (took == RootLock::Took::no) {
            // Busy: the path may name another folder now, whose lock is
            // the one to take or wait for, not the busy one it named.
            std::shared_ptr<RootLock> now = RootLock::of(base_, below_);
            if (now != lock && tries < kRelinkedTries) {
                std::lock_guard g(m_);
                current_ = std::move(now);
                continue;
            }
            if (wait) took = lock->acquire_at(at, true, deadline, make_root);
            if (took == RootLock::Took::no) return false;
        }
        std::string base;
        try {
            if (took == RootLock::Took::elsewhere) {
                std::shared_ptr<RootLock> now = RootLock::of(base_, below_);
                if (now != lock) {
                    lock->unlock();
                    std::lock_guard g(m_);
                    current_ = std::move(now);
                    continue;
                }
            }
            if (!pinned_base(*lock, base) && tries < kRelinkedTries) {
                lock->unlock();
                continue;
            }
        } catch (...) {
            lock->unlock();
            throw;
        }
        std::lock_guard g(m_);
        holds_.push_back(Hold{me, std::move(lock), 1, std::move(base)});
        return true;
    }
}

void PathLock::unlock() {
    const auto me = std::this_thread::get_id();
    std::shared_ptr<RootLock> lock;
    {
        std::lock_guard g(m_);
        for (auto hold = holds_.begin(); hold != holds_.end(); ++hold) {
            if (hold->thread != me) continue;
            lock = hold->lock;
            if (--hold->depth == 0) holds_.erase(hold);
            break;
        }
    }
    if (lock) lock->unlock();
}

bool PathLock::held_by_me() {
    std::shared_ptr<RootLock> lock;
    {
        std::lock_guard g(m_);
        if (Hold *hold = hold_of(std::this_thread::get_id())) lock = hold->lock;
    }
    return lock && lock->held_by_me();
}

std::shared_ptr<RootLock> PathLock::folder() {
    std::lock_guard g(m_);
    if (Hold *hold = hold_of(std::this_thread::get_id())) return hold->lock;
    if (!current_) current_ = RootLock::of(base_, below_);
    return current_;
}

const std::string &PathLock::base_for_me() {
    std::lock_guard g(m_);
    const Hold *hold = hold_of(std::this_thread::get_id());
    return hold && !hold->base.empty() ? hold->base : base_;
}

void PathLock::lock() { acquire(true, Clock::time_point::max(), true); }

bool PathLock::try_lock() { return acquire(false, Clock::time_point::max(), true); }

void PathLock::lock_to_read() { acquire(true, Clock::time_point::max(), false); }

bool PathLock::try_lock_to_read() { return acquire(false, Clock::time_point::max(), false); }

bool PathLock::try_lock_for(std::chrono::duration<double> timeout) {
    return acquire(true, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout), true);
}

}  // namespace tv::store
