// The lock of one store root, shared by every store object of the process
// that works under that root and, through an advisory file lock on
// "<root>/.store.lock", by every process. A store holds it across each whole
// load-change-save, so objects, threads and processes on one root never lose
// an update.
//
// Re-entrant per thread. The process keeps one open lock file per root: a
// second flock through a new descriptor of the same file would block the
// process against itself. Waiting never holds the GIL: callers from Python
// release it before they take the lock (see bind/edge/store.hpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tv::store {

class RootLock {
public:
    static constexpr const char *kFileName = ".store.lock";

    // The lock of the root folder `root` (made absolute and normalized, not
    // resolved): the same object for every caller in the process.
    static std::shared_ptr<RootLock> of(const std::string &root);

    const std::string &root() const { return root_; }

    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::duration<double> timeout);
    void unlock();

    // Whether the calling thread holds the lock.
    bool held_by_me();

    explicit RootLock(std::string root);
    ~RootLock();
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

private:
    using Clock = std::chrono::steady_clock;
    // Takes the in-process part, then the file lock; false at the deadline.
    bool acquire(bool wait, Clock::time_point deadline);
    // The file lock, once the calling thread owns the in-process part. A root
    // that does not exist yet (nothing on disk to share) is locked in the
    // process only; the file lock is taken at the next acquire once it does.
    bool lock_file(bool wait, Clock::time_point deadline);

    const std::string root_;
    std::mutex m_;
    std::condition_variable released_;
    std::thread::id owner_;
    size_t depth_ = 0;
    int fd_ = -1;
    bool file_locked_ = false;
};

}  // namespace tv::store
