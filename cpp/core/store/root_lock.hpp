// The lock of one store root, shared by every store object of the process
// that works under that root and, through an advisory file lock on
// "<root>/.store.lock", by every process. A store holds it across each whole
// load-change-save, so objects, threads and processes on one root never lose
// an update.
//
// Re-entrant per thread. The process keeps one lock per root folder, known by
// its device and inode however its path is spelled (a link, "..", a bind
// mount; before the folder is made, by where such a path leads), and one open
// lock file for it: a second flock through a new
// descriptor of the same file would block the process against itself. Once
// its lock file is open, a lock stays with that folder (an open descriptor of
// it) wherever the folder is moved and whatever a link to it is pointed at
// later, until the folder is deleted; a store reaches it through a PathLock
// (path_lock.hpp), which follows its own path. After each file lock the file
// locked is checked to be the one in the folder still (another program may
// delete it or put another in its place); if not, the folder's file is opened
// and locked instead. Waiting never holds the GIL: callers from Python
// release it before they take the lock (see bind/edge/store.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/lifetime.hpp"
#include "core/store/write_ledger.hpp"

namespace tv::store {

// Holds a lock to read, as std::lock_guard holds it to write.
template <class Lock>
class ReadGuard {
public:
    explicit ReadGuard(Lock &lock) : lock_(lock) { lock_.lock_to_read(); }
    ~ReadGuard() { lock_.unlock(); }
    ReadGuard(const ReadGuard &) = delete;
    ReadGuard &operator=(const ReadGuard &) = delete;

private:
    Lock &lock_;
};

class RootLock : public std::enable_shared_from_this<RootLock> {
public:
    static constexpr const char *kFileName = ".store.lock";

    // The lock of the root folder `root` (made absolute, not resolved): the
    // same object for every caller in the process that names the same folder,
    // before it is made, once it is, and once it is made again, also while
    // other threads or processes make it, and also through a link whose
    // target is not made yet (root_lock_key.hpp). With `below`, the root is
    // the folder `below` under `root` (see Root::below), and no link is
    // followed there.
    static std::shared_ptr<RootLock> of(const std::string &root, const std::string &below = "");
    // The two steps of `of`: the registry's key of the folder as it is now,
    // and the lock found with a key taken some time before. The folder may
    // have been made, deleted or made again in between, and its inode number
    // given to another folder: the key is only where the lookup starts, the
    // folder is asked for its key again under the registry's mutex, and any
    // key finds the folder's own lock.
    static std::string key_of(const std::string &root, const std::string &below = "");
    static std::shared_ptr<RootLock> of(const std::string &root, const std::string &below, std::string key);

    const std::string &root() const { return root_; }

    // For a load-change-save: makes the root first when it is missing.
    void lock();
    bool try_lock();
    bool try_lock_for(std::chrono::duration<double> timeout);
    // For a read that writes nothing: a missing root stays missing (there is
    // nothing to read), and is locked in the process only.
    void lock_to_read();
    // The same without waiting: false when another thread or process holds it.
    bool try_lock_to_read();
    void unlock();

    using ReadGuard = store::ReadGuard<RootLock>;

    // Whether the calling thread holds the lock.
    bool held_by_me();

    // The generation of the file `rel` below the root (write_ledger.hpp):
    // known only while the calling thread holds the lock across processes,
    // ledger::kUnknown otherwise.
    uint64_t generation(std::string_view rel);
    // Records a write of `rel` that the calling thread is about to make and
    // returns the file's new generation (ledger::kUnknown where the lock does
    // not reach other processes). Throws OSError when the record cannot be
    // written (a lock file this process may not write, in a root it may):
    // a write no other process would hear of is not made.
    uint64_t record_write(std::string_view rel);
    // True for the first caller only: the root's one-time work on opening.
    bool first_open() { return !opened_.exchange(true); }

    RootLock(std::string root, std::string base, std::string below);
    ~RootLock();
    RootLock(const RootLock &) = delete;
    RootLock &operator=(const RootLock &) = delete;

    // A child made by fork shares the parent's open lock files, and with them
    // the parent's file locks; it starts with nothing held and opens its own.
    void after_fork_child() noexcept;

    // The folder the lock file is open in, for the thread that holds the
    // lock: where a hold's file calls start. -1 where no lock file is open (a
    // root that cannot be written, or a read of a missing one).
    int folder_fd_for_owner() const { return file_.fd >= 0 ? folder_.get() : -1; }

private:
    friend class PathLock;
    using Clock = std::chrono::steady_clock;
    // How a caller names the folder (PathLock): the path of its lock file as
    // the system takes it ("" where it cannot), and the path to open, made
    // first for a write, where this lock has no folder open.
    struct Spelling {
        const std::string &lock_path;
        const std::string &base;
        const std::string &below;
    };
    // The lock file's path `at` names, or null where the system cannot take
    // its path (nothing to compare).
    static const std::string *lock_path_of(const Spelling *at);
    // How a lock was taken for a path (PathLock): not at all (the deadline
    // or the next look passed), with the lock file at the path this lock's
    // own, or with another file or none there, the path naming another
    // folder now (also where this lock found the folder the path names held
    // by another lock of the process, which is that folder's one lock).
    enum class Took { no, here, elsewhere };
    // Takes the in-process part, then the file lock; false at the deadline.
    bool acquire(bool wait, Clock::time_point deadline, bool make_root = true);
    // The same, telling whether `at`'s lock file is this lock's file. A lock
    // this thread holds already is taken again whatever `at` names: the
    // caller leaves it when it is not its own. A wait for another thread of
    // the process gives up at `look_again`, and so does a timed wait for
    // another process, so the caller can look where its path leads now.
    Took acquire_at(const Spelling *at, bool wait, Clock::time_point deadline, bool make_root,
                    Clock::time_point look_again = Clock::time_point::max());
    void release_in_process();
    // The file lock, once the calling thread owns the in-process part. The
    // root is made first if it is missing: its first writer must already be
    // locked against other processes, and making folders is safe unlocked.
    // Only a root that cannot be made or written (nothing of ours can be
    // written there either) is locked in the process alone; a lock file that
    // cannot serve (a folder or a link in its place) is an OSError.
    Took lock_file(bool wait, Clock::time_point deadline, Clock::time_point look_again, bool make_root,
                   const Spelling *at);
    // The folder to open the lock file in: the one this lock's file was in
    // while it is still there (not deleted), else the one the caller's path
    // (or this lock's own) names now, made first with `make_root`; -1 where
    // it cannot be opened. `own` tells which.
    files::Fd folder_to_open(bool make_root, const Spelling *at, bool &own) const;
    // Opens the lock file in `dir`, a folder newly opened by path, and makes
    // it this lock's folder, filed under the folder's key; with `only_lock`,
    // not where another lock of the process has that folder open: then
    // false, and nothing is opened (a caller without a path to look at again
    // has no other lock to take).
    bool claim_folder(files::Fd dir, bool only_lock);
    // The open lock file in `dir`, fd -1 where the root cannot be written (or,
    // without `make_root`, does not exist); `writable` tells how it was opened.
    ledger::File open_lock_file(const files::Fd &dir, bool &writable) const;
    // Whether the open lock file is the file at `path` (as the system takes
    // it), or no file is there where none is open; a path that cannot be
    // looked at for a reason other than a missing name counts as naming it,
    // the open file being all there is to go by.
    bool is_my_file(const std::string &path) const;
    // Whether the open lock file is still the one in its folder.
    bool still_in_folder() const;
    void close_lock_file();
    // The lock of the folder `base`/`below` in the registry, `key` taken
    // from it at any time before, or "" to take it under the registry's mutex.
    static std::shared_ptr<RootLock> registered(const std::string &base, const std::string &below, std::string key);
    // The key of the root folder in the process's registry of locks.
    std::string folder_key() const;
    // Whether this lock has its folder open, the folder not deleted.
    bool has_folder_open() const;
    // Whether the calling thread holds the file lock, so the ledger is its own.
    bool ledger_is_mine();

    const std::string root_;
    const std::string base_, below_;
    lifetime::Mutex m_;
    lifetime::ConditionVariable released_;
    std::thread::id owner_;
    size_t depth_ = 0;
    ledger::File file_;
    // The folder `file_` was opened in; changed by the owner under `folder_m_`,
    // which `folder_key` takes to read it from any thread.
    files::Fd folder_;
    mutable lifetime::Mutex folder_m_;
    bool fd_writable_ = false;
    bool file_locked_ = false;
    std::atomic<bool> opened_{false};
    lifetime::ForkHook fork_hook_{this};
};

}  // namespace tv::store
