#include "core/store/root_lock.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <unordered_map>
#include <vector>

#include "core/paths.hpp"

namespace tv::store {

namespace {

// How often a timed wait retries the file lock (flock has no timeout).
constexpr auto kFilePoll = std::chrono::milliseconds(2);

struct Registry {
    std::mutex m;
    std::unordered_map<std::string, std::weak_ptr<RootLock>> locks;
};

Registry &registry() {
    static auto *r = new Registry;  // lives for the process: stores may outlive static destruction
    return *r;
}

}  // namespace

std::shared_ptr<RootLock> RootLock::of(const std::string &root) {
    std::string key = paths::normpath(paths::abspath(root));
    Registry &r = registry();
    std::lock_guard g(r.m);
    std::weak_ptr<RootLock> &slot = r.locks[key];
    if (auto held = slot.lock()) return held;
    auto made = std::make_shared<RootLock>(key);
    slot = made;
    // Drop the entries of roots no store uses any more.
    if (r.locks.size() > 64 && r.locks.size() % 64 == 0)
        std::erase_if(r.locks, [](const auto &entry) { return entry.second.expired(); });
    return made;
}

RootLock::RootLock(std::string root) : root_(std::move(root)) {
    // A child made by fork shares the parent's open lock files, and with them
    // the parent's file locks; it starts with nothing held and opens its own.
    static const bool once = [] {
        pthread_atfork(nullptr, nullptr, [] {
            Registry &r = registry();
            new (&r.m) std::mutex;
            for (auto &[key, weak] : r.locks) {
                auto lock = weak.lock();
                if (!lock) continue;
                new (&lock->m_) std::mutex;
                new (&lock->released_) std::condition_variable;
                lock->owner_ = {};
                lock->depth_ = 0;
                lock->file_locked_ = false;
                if (lock->fd_ >= 0) ::close(lock->fd_);
                lock->fd_ = -1;
            }
        });
        return true;
    }();
    (void)once;
}

RootLock::~RootLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool RootLock::held_by_me() {
    std::lock_guard g(m_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

bool RootLock::acquire(bool wait, Clock::time_point deadline) {
    const auto me = std::this_thread::get_id();
    {
        std::unique_lock g(m_);
        if (depth_ > 0 && owner_ == me) {
            ++depth_;
            if (!file_locked_) lock_file(wait, deadline);  // the root appeared meanwhile
            return true;
        }
        auto free = [&] { return depth_ == 0; };
        if (!wait) {
            if (!free()) return false;
        } else if (deadline == Clock::time_point::max()) {
            released_.wait(g, free);
        } else if (!released_.wait_until(g, deadline, free)) {
            return false;
        }
        owner_ = me;
        depth_ = 1;
    }
    // The file lock is taken outside `m_`: threads that wait meanwhile wait
    // for the in-process part, which this thread owns.
    if (lock_file(wait, deadline)) return true;
    std::lock_guard g(m_);
    depth_ = 0;
    owner_ = {};
    released_.notify_one();
    return false;
}

bool RootLock::lock_file(bool wait, Clock::time_point deadline) {
    if (fd_ < 0) {
        int dir = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return true;  // no root yet: nothing on disk to share
        fd_ = ::openat(dir, kFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        ::close(dir);
        // A root we cannot write (read-only, or a link planted as the lock
        // file) is read under the in-process lock alone: no write of ours
        // can happen there either.
        if (fd_ < 0) return true;
    }
    for (;;) {
        int op = LOCK_EX;
        if (!wait || deadline != Clock::time_point::max()) op |= LOCK_NB;
        if (::flock(fd_, op) == 0) {
            file_locked_ = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;  // a file system without flock: as above
        if (!wait || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kFilePoll);
    }
}

void RootLock::lock() { acquire(true, Clock::time_point::max()); }

bool RootLock::try_lock() { return acquire(false, Clock::time_point::max()); }

bool RootLock::try_lock_for(std::chrono::duration<double> timeout) {
    auto step = std::chrono::duration_cast<Clock::duration>(timeout);
    return acquire(true, Clock::now() + step);
}

void RootLock::unlock() {
    std::lock_guard g(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--depth_ > 0) return;
    if (file_locked_) {
        ::flock(fd_, LOCK_UN);
        file_locked_ = false;
    }
    owner_ = {};
    released_.notify_one();
}

}  // namespace tv::store
