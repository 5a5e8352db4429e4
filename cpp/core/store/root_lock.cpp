#include "core/store/root_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/fd.hpp"
#include "core/os_names.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/real_fs_below.hpp"
#include "core/store/write_ledger.hpp"

namespace tv::store {

namespace {

// How often a timed wait retries the file lock (flock has no timeout).
constexpr auto kFilePoll = std::chrono::milliseconds(2);

struct Registry {
    lifetime::Mutex m;
    std::unordered_map<std::string, std::weak_ptr<RootLock>> locks;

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

// The folder `abs` as the system finds it: the real path of the longest part
// of it that exists, then the rest as written. Every spelling of one folder
// (through a link, with "..") gives one key, before the folder is made and
// after. A path the system cannot take is its own key.
std::string folder_key(const std::string &abs) {
    std::string at;
    try {
        at = files::os_bytes(abs);
    } catch (const std::exception &) {
        return paths::normpath(abs);
    }
    if (at.find('\0') != std::string::npos) return paths::normpath(abs);
    std::string rest;
    for (;;) {
        if (char *real = ::realpath(at.c_str(), nullptr)) {
            std::string found(real);
            std::free(real);
            return rest.empty() ? found : paths::normpath(paths::join(found, rest));
        }
        if (errno != ENOENT && errno != ENOTDIR) return paths::normpath(abs);
        const std::string parent = paths::dirname(at);
        if (parent.empty() || parent == at) return paths::normpath(abs);
        const std::string name = paths::basename(at);
        rest = rest.empty() ? name : paths::join(name, rest);
        at = parent;
    }
}

}  // namespace

std::shared_ptr<RootLock> RootLock::of(const std::string &root, const std::string &below) {
    const std::string base = paths::abspath(root);
    const std::string spelled = paths::normpath(base);
    const std::string name = below.empty() ? spelled : paths::join(spelled, below);
    const std::string folder = folder_key(base);
    const std::string key = below.empty() ? folder : paths::join(folder, below);
    Registry &r = registry();
    std::lock_guard g(r.m);
    std::weak_ptr<RootLock> &slot = r.locks[key];
    if (auto held = slot.lock()) return held;
    auto made = std::make_shared<RootLock>(name, base, below);
    slot = made;
    // Drop the entries of roots no store uses any more.
    if (r.locks.size() > 64 && r.locks.size() % 64 == 0)
        std::erase_if(r.locks, [](const auto &entry) { return entry.second.expired(); });
    return made;
}

RootLock::RootLock(std::string root, std::string base, std::string below)
    : root_(std::move(root)), base_(std::move(base)), below_(std::move(below)) {}

void RootLock::after_fork_child() noexcept {
    m_.held_at_fork();
    owner_ = {};
    depth_ = 0;
    file_locked_ = false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

RootLock::~RootLock() {
    if (fd_ >= 0) ::close(fd_);
}

bool RootLock::held_by_me() {
    std::lock_guard g(m_);
    return depth_ > 0 && owner_ == std::this_thread::get_id();
}

bool RootLock::acquire(bool wait, Clock::time_point deadline, bool make_root) {
    const auto me = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> g(m_);
        if (depth_ > 0 && owner_ == me) {
            if (!file_locked_) lock_file(wait, deadline, make_root);  // the root appeared meanwhile
            ++depth_;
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
    bool locked = false;
    try {
        locked = lock_file(wait, deadline, make_root);
    } catch (...) {
        release_in_process();
        throw;
    }
    if (!locked) release_in_process();
    return locked;
}

void RootLock::release_in_process() {
    std::lock_guard g(m_);
    depth_ = 0;
    owner_ = {};
    released_.notify_one();
}

int RootLock::open_lock_file(bool make_root, bool &writable) const {
    files::Fd dir;
    try {
        if (make_root) files::real_fs()->make_dirs(base_);
        dir = files::below::open_folder(base_, below_, make_root);
    } catch (const files::OSError &e) {
        if (e.err == EACCES || e.err == EROFS || e.err == EPERM) return -1;
        if (!make_root && e.err == ENOENT) return -1;
        throw;
    } catch (const ValueError &) {
        return -1;  // a path the OS cannot take: every file call on it fails with the host's error
    } catch (const UnicodeEncodeError &) {
        return -1;
    }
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
            return -1;
        if (err == ELOOP) throw files::OSError::with_reason(ELOOP, "Symbolic link in a store is not followed", path);
        throw files::OSError(err, path);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw files::OSError::with_reason(EINVAL, "Not a regular file", path);
    }
    return fd;
}

bool RootLock::lock_file(bool wait, Clock::time_point deadline, bool make_root) {
    if (fd_ < 0) {
        fd_ = open_lock_file(make_root, fd_writable_);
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
        if (errno != EWOULDBLOCK) return true;  // a file system without flock: nothing to share it with
        if (!wait || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kFilePoll);
    }
}

bool RootLock::ledger_is_mine() {
    std::lock_guard g(m_);
    return depth_ > 0 && owner_ == std::this_thread::get_id() && file_locked_;
}

uint64_t RootLock::generation(std::string_view rel) {
    if (!ledger_is_mine()) return ledger::kUnknown;
    return ledger::generation(fd_, rel);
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
        throw files::OSError(EACCES, paths::join(root_, kFileName));
    }
    const uint64_t made = ledger::record_write(fd_, rel);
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
        ::flock(fd_, LOCK_UN);
        file_locked_ = false;
    }
    owner_ = {};
    released_.notify_one();
}

}  // namespace tv::store
