#include "core/store/root_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/fd.hpp"
#include "core/os_names.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/real_fs_below.hpp"
#include "core/store/root_lock_key.hpp"
#include "core/store/write_ledger.hpp"

namespace tv::store {

namespace {

// How often a timed wait retries the file lock (flock has no timeout).
constexpr auto kFilePoll = std::chrono::milliseconds(2);

struct Registry {
    lifetime::Mutex m;
    // Every live lock once, under the key its folder had when it was last
    // found. A key may have several: a deleted root's lock keeps the key of
    // the folder that was given its inode number.
    std::unordered_multimap<std::string, std::weak_ptr<RootLock>> locks;

    // What a thread gone with the fork was changing is forgotten: each lock
    // made again is one object for all its users from then on.
    void after_fork_child() noexcept {
        if (m.held_at_fork()) lifetime::renew(locks);
    }
    lifetime::ForkHook fork_hook{this};
};

Registry &registry() {
    static Registry &r = lifetime::immortal<Registry>();  // stores may run during exit
    return r;
}

}  // namespace

std::shared_ptr<RootLock> RootLock::of(const std::string &root, const std::string &below) {
    return registered(paths::abspath(root), below, {});
}

std::string RootLock::key_of(const std::string &root, const std::string &below) {
    return store::folder_key(paths::abspath(root), below);
}

std::shared_ptr<RootLock> RootLock::of(const std::string &root, const std::string &below, std::string key) {
    return registered(paths::abspath(root), below, std::move(key));
}

std::shared_ptr<RootLock> RootLock::registered(const std::string &base, const std::string &below, std::string key) {
    Registry &r = registry();
    std::lock_guard g(r.m);
    // A deleted folder's lock may keep the key of the folder that was given
    // its inode number: a lock is a key's only while its folder still is.
    // A lock known by its path (its folder deleted, or not opened yet) may
    // name the folder another lock has open: the open one is the folder's.
    auto live_under = [&r](const std::string &k) -> std::shared_ptr<RootLock> {
        std::shared_ptr<RootLock> by_path;
        for (auto [at, end] = r.locks.equal_range(k); at != end; ++at) {
            auto lock = at->second.lock();
            if (!lock || lock->folder_key() != k) continue;
            if (lock->has_folder_open()) return lock;
            if (!by_path) by_path = std::move(lock);
        }
        return by_path;
    };
    // A key taken before the mutex may be stale as well: the folder asked
    // for may have been deleted since and its inode number given to a folder
    // with a lock of its own, which that key finds. So the folder is asked
    // for its key under the mutex, and only that key is trusted.
    const bool taken_before = !key.empty();
    if (!taken_before) key = store::folder_key(base, below);
    std::shared_ptr<RootLock> held = live_under(key);
    if (taken_before) {
        if (std::string asked = store::folder_key(base, below); asked != key) {
            key = std::move(asked);
            held = live_under(key);
        }
    }
    if (held) return held;
    // The key may be newer than the key a lock was registered under: a lock
    // registered before its folder was made, or made again, is known by the
    // folder as it was then. So every lock is asked what its folder is now,
    // and the answers count only if this folder stayed as the key says
    // meanwhile; if not, again with the new key. Entries no store uses any
    // more go.
    for (;;) {
        std::shared_ptr<RootLock> found;
        auto found_at = r.locks.end();
        for (auto entry = r.locks.begin(); entry != r.locks.end();) {
            auto lock = entry->second.lock();
            if (!lock) {
                entry = r.locks.erase(entry);
                continue;
            }
            if ((!found || !found->has_folder_open()) && lock->folder_key() == key) {
                found = std::move(lock);
                found_at = entry;
            }
            ++entry;
        }
        std::string now = store::folder_key(base, below);
        if (now != key) {
            key = std::move(now);
            continue;
        }
        if (found) {
            r.locks.erase(found_at);
        } else {
            const std::string spelled = paths::normpath(base);
            found = std::make_shared<RootLock>(below.empty() ? spelled : paths::join(spelled, below), base, below);
        }
        r.locks.emplace(std::move(key), found);
        return found;
    }
}

namespace {

bool same_lock(const std::weak_ptr<RootLock> &a, const std::weak_ptr<RootLock> &b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

const std::string *RootLock::lock_path_of(const Spelling *at) {
    return at && !at->lock_path.empty() ? &at->lock_path : nullptr;
}

bool RootLock::has_folder_open() const {
    std::lock_guard g(folder_m_);
    struct stat st;
    return folder_.get() >= 0 && ::fstat(folder_.get(), &st) == 0 && st.st_nlink > 0;
}

// Under the registry's mutex, so two locks that open one folder at once
// cannot both take it; the lock that does is filed under the folder's key,
// where the next lock to open it looks.
bool RootLock::claim_folder(files::Fd dir, bool only_lock) {
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) throw files::OSError(errno, root_);
    const std::string key = folder_key_of(st);
    Registry &r = registry();
    std::lock_guard g(r.m);
    const std::weak_ptr<RootLock> me = weak_from_this();
    bool filed = false;
    for (auto [at, end] = r.locks.equal_range(key); at != end; ++at) {
        if (same_lock(at->second, me)) {
            filed = true;
            continue;
        }
        auto lock = at->second.lock();
        if (only_lock && lock && lock->has_folder_open() && lock->folder_key() == key) return false;
    }
    file_ = open_lock_file(dir, fd_writable_);
    if (file_.fd < 0) return true;
    {
        std::lock_guard f(folder_m_);
        folder_ = std::move(dir);
    }
    // Filed once, so a lookup that misses walks each lock once: a lock made
    // before its folder was is filed under the key of where the path led.
    if (!filed) {
        std::erase_if(r.locks, [&](const auto &entry) { return same_lock(entry.second, me); });
        r.locks.emplace(key, me);
    }
    return true;
}

// A lock whose file is open is its folder's, wherever the folder is now; one
// deleted since is known by its path again, as its inode number may be given
// to another folder.
std::string RootLock::folder_key() const {
    {
        std::lock_guard g(folder_m_);
        struct stat st;
        if (folder_.get() >= 0 && ::fstat(folder_.get(), &st) == 0 && st.st_nlink > 0) return folder_key_of(st);
    }
    return store::folder_key(base_, below_);
}

RootLock::RootLock(std::string root, std::string base, std::string below)
    : root_(std::move(root)), base_(std::move(base)), below_(std::move(below)) {}

// The child keeps the folder: its lock file is opened there again.
void RootLock::after_fork_child() noexcept {
    m_.held_at_fork();
    folder_m_.held_at_fork();
    owner_ = {};
    depth_ = 0;
    file_locked_ = false;
    if (file_.fd >= 0) ::close(file_.fd);
    file_ = {};
}

RootLock::~RootLock() {
    if (file_.fd >= 0) ::close(file_.fd);
}

bool RootLock::held_by_me() {
    std::lock_guard g(m_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

bool RootLock::acquire(bool wait, Clock::time_point deadline, bool make_root) {
    return acquire_at(nullptr, wait, deadline, make_root) != Took::no;
}

RootLock::Took RootLock::acquire_at(const Spelling *at, bool wait, Clock::time_point deadline, bool make_root,
                                    Clock::time_point look_again) {
    const auto me = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> g(m_);
        if (depth_ > 0 && owner_ == me) {
            Took took = Took::here;
            if (!file_locked_) {
                took = lock_file(wait, deadline, look_again, make_root, at);  // the root appeared meanwhile
            } else if (const std::string *path = lock_path_of(at); path && !is_my_file(*path)) {
                took = Took::elsewhere;
            }
            ++depth_;
            return took == Took::no ? Took::here : took;
        }
        auto free = [&] { return depth_ == 0; };
        const Clock::time_point until = std::min(deadline, look_again);
        if (!wait) {
            if (!free()) return Took::no;
        } else if (until == Clock::time_point::max()) {
            released_.wait(g, free);
        } else if (!released_.wait_until(g, until, free)) {
            return Took::no;
        }
        owner_ = me;
        depth_ = 1;
    }
    // The file lock is taken outside `m_`: threads that wait meanwhile wait
    // for the in-process part, which this thread owns.
    Took took = Took::no;
    try {
        took = lock_file(wait, deadline, look_again, make_root, at);
    } catch (...) {
        release_in_process();
        throw;
    }
    if (took == Took::no) release_in_process();
    return took;
}

void RootLock::release_in_process() {
    std::lock_guard g(m_);
    depth_ = 0;
    owner_ = {};
    released_.notify_one();
}

files::Fd RootLock::folder_to_open(bool make_root, const Spelling *at, bool &own) const {
    own = true;
    {
        std::lock_guard g(folder_m_);
        struct stat st;
        if (folder_.get() >= 0 && ::fstat(folder_.get(), &st) == 0 && st.st_nlink > 0)
            return files::Fd(::fcntl(folder_.get(), F_DUPFD_CLOEXEC, 0));
    }
    own = false;
    // The caller's own path: an error names the store that failed, and a
    // store's folder is made where its path leads, not where the path of
    // another store on the same folder (a link, now dangling) leads.
    const std::string &base = at ? at->base : base_;
    const std::string &below = at ? at->below : below_;
    try {
        if (make_root) files::real_fs()->make_dirs(base);
        return files::below::open_folder(base, below, make_root);
    } catch (const files::OSError &e) {
        if (e.err == EACCES || e.err == EROFS || e.err == EPERM) return files::Fd();
        if (!make_root && e.err == ENOENT) return files::Fd();
        throw;
    } catch (const ValueError &) {
        return files::Fd();  // a path the OS cannot take: every file call on it fails with the host's error
    } catch (const UnicodeEncodeError &) {
        return files::Fd();
    }
}

ledger::File RootLock::open_lock_file(const files::Fd &dir, bool &writable) const {
    if (dir.get() < 0) return {};
    const std::string path = paths::join(root_, kFileName);
    // O_NONBLOCK: a FIFO planted in its place must not hang the open.
    constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::openat(dir.get(), kFileName, O_RDWR | O_CREAT | kFlags, 0666);
    writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::openat(dir.get(), kFileName, O_RDONLY | kFlags);  // flock needs no write access
    if (fd < 0) {
        const int err = errno;
        // A folder we cannot write in holds no file of ours that could change.
        if ((err == EACCES || err == EROFS || err == ENOENT) && ::faccessat(dir.get(), ".", W_OK, AT_EACCESS) != 0)
            return {};
        if (err == ELOOP)
            throw files::OSError::with_reason(ELOOP, "The store's lock file is a symbolic link, which a store does not follow",
                                              path);
        if (err == EISDIR) throw files::OSError::with_reason(EISDIR, "The store's lock file is a folder", path);
        throw files::OSError(err, path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        if (folder) throw files::OSError::with_reason(EISDIR, "The store's lock file is a folder", path);
        throw files::OSError::with_reason(EINVAL, "The store's lock file is not a regular file", path);
    }
    return {fd, st.st_dev, st.st_ino};
}

bool RootLock::is_my_file(const std::string &path) const {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return file_.fd < 0;  // none there, as none open
        return true;
    }
    return file_.fd >= 0 && st.st_dev == file_.device && st.st_ino == file_.inode;
}

bool RootLock::still_in_folder() const {
    struct stat st;
    // Gone, or another file there; a name that cannot be looked at for
    // another reason leaves the open file all there is to go by.
    if (::fstatat(folder_.get(), kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT && errno != ENOTDIR;
    return st.st_dev == file_.device && st.st_ino == file_.inode;
}

void RootLock::close_lock_file() {
    ::flock(file_.fd, LOCK_UN);
    ::close(file_.fd);
    file_ = {};
}

// The record of writes needs nothing of the file it leaves: what this process
// saw of a record is kept by the record's id (write_ledger.hpp). With `at`,
// the one stat that finds the file there also finds it still in its folder.
RootLock::Took RootLock::lock_file(bool wait, Clock::time_point deadline, Clock::time_point look_again, bool make_root,
                                   const Spelling *at) {
    const std::string *path = lock_path_of(at);
    for (;;) {
        if (file_.fd < 0) {
            bool own = false;
            files::Fd dir = folder_to_open(make_root, at, own);
            if (own || dir.get() < 0) {
                file_ = open_lock_file(dir, fd_writable_);
                if (file_.fd >= 0) {
                    std::lock_guard g(folder_m_);
                    folder_ = std::move(dir);
                }
            } else if (!claim_folder(std::move(dir), at != nullptr)) {
                return Took::elsewhere;  // the folder's lock is another: the caller takes that one
            }
            if (file_.fd < 0) return path && !is_my_file(*path) ? Took::elsewhere : Took::here;
        }
        int op = LOCK_EX;
        if (!wait || deadline != Clock::time_point::max()) op |= LOCK_NB;
        bool locked = true;
        if (::flock(file_.fd, op) != 0) {
            if (errno == EINTR) continue;
            if (errno == EWOULDBLOCK) {
                if (!wait || Clock::now() >= std::min(deadline, look_again)) return Took::no;
                std::this_thread::sleep_for(kFilePoll);
                continue;
            }
            locked = false;  // a file system without flock: nothing to share it with
        }
        // Deleted, or another file put in its place: whoever opens the
        // folder's file now locks that one, and so must this process.
        if (path && is_my_file(*path)) {
            file_locked_ = locked;
            return Took::here;
        }
        if (!locked || still_in_folder()) {
            file_locked_ = locked;
            return path ? Took::elsewhere : Took::here;
        }
        close_lock_file();
    }
}

bool RootLock::ledger_is_mine() {
    std::lock_guard g(m_);
    return depth_ > 0 && owner_ == std::this_thread::get_id() && file_locked_;
}

uint64_t RootLock::generation(std::string_view rel) {
    if (!ledger_is_mine()) return ledger::kUnknown;
    return ledger::generation(file_, rel);
}

uint64_t RootLock::record_write(std::string_view rel) {
    // Not locked across processes: a root nobody else can lock (one that
    // cannot be written, a file system without file locks), or a write made
    // outside the lock, which trusts nothing it writes.
    if (!ledger_is_mine()) return ledger::kUnknown;
    // A lock file this process may not write: where the root cannot be
    // written either, the write fails by itself; elsewhere it is refused, as
    // the other processes would never hear of it.
    if (!fd_writable_) {
        if (::faccessat(AT_FDCWD, files::os_bytes(root_).c_str(), W_OK, AT_EACCESS) != 0) return ledger::kUnknown;
        struct statvfs fs;
        const bool read_only = ::fstatvfs(file_.fd, &fs) == 0 && (fs.f_flag & ST_RDONLY);
        throw files::OSError(read_only ? EROFS : EACCES, paths::join(root_, kFileName));
    }
    const uint64_t made = ledger::record_write(file_, rel);
    if (made == ledger::kUnknown) throw files::OSError(errno, paths::join(root_, kFileName));
    return made;
}

void RootLock::lock() { acquire(true, Clock::time_point::max()); }

bool RootLock::try_lock() { return acquire(false, Clock::time_point::max()); }

void RootLock::lock_to_read() { acquire(true, Clock::time_point::max(), false); }

bool RootLock::try_lock_to_read() { return acquire(false, Clock::time_point::max(), false); }

bool RootLock::try_lock_for(std::chrono::duration<double> timeout) {
    auto step = std::chrono::duration_cast<Clock::duration>(timeout);
    return acquire(true, Clock::now() + step);
}

void RootLock::unlock() {
    std::lock_guard g(m_);
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return;
    if (--depth_ > 0) return;
    if (file_locked_) {
        ::flock(file_.fd, LOCK_UN);
        file_locked_ = false;
    }
    owner_ = {};
    released_.notify_one();
}

}  // namespace tv::store
