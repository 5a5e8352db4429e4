#include "core/real_fs_below.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "core/block_writer.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fd.hpp"
#include "core/os_names.hpp"
#include "core/paths.hpp"

namespace tv::files::below {

namespace {

// A temporary file whose writer holds no lock on it, and whose process is
// gone, is left over. One older than this is also taken as left over: its
// process id may have been reused, or belong to another container.
constexpr time_t kStaleTempSeconds = 60;

[[noreturn]] void link_error(const std::string &path) {
    throw OSError::with_reason(ELOOP, "Symbolic link in a store is not followed", path);
}

bool is_link_at(int dirfd, const std::string &name) {
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The plain names in `rel`, as OS bytes.
std::vector<std::string> components(const std::string &rel) {
    const std::string os_rel = os_bytes(rel);
    if (rel.find('\0') != std::string::npos) throw ValueError("embedded null byte");
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= os_rel.size()) {
        size_t end = os_rel.find('/', start);
        if (end == std::string::npos) end = os_rel.size();
        std::string part = os_rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            throw ValueError("not a plain path below the store root: " + rel);
        parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

// The folder `root` + the first `depth` components (OS bytes), each level
// below the root opened without following a link; the root itself from its
// descriptor where it has one, else by its path. With `create`, missing
// levels are made. Throws OSError: the link error names the link, others `path`.
Fd open_levels(const Folder &root, const std::vector<std::string> &parts, size_t depth, bool create,
               const std::string &path) {
    Fd dir;
    if (root.fd >= 0) {
        dir = Fd(::fcntl(root.fd, F_DUPFD_CLOEXEC, 0));
    } else {
        const std::string os_root = os_bytes(root.path);
        if (root.path.find('\0') != std::string::npos) throw ValueError("embedded null byte");
        dir = Fd(::open(os_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (dir.get() < 0) throw OSError(errno, create ? root.path : path);
    std::string walked = root.path;
    for (size_t i = 0; i < depth; ++i) {
        walked = paths::join(walked, os_text(parts[i]));
        const char *name = parts[i].c_str();
        int fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            if (::mkdirat(dir.get(), name, 0777) != 0 && errno != EEXIST) throw OSError(errno, walked);
            fd = ::openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            const int err = errno;
            if (is_link_at(dir.get(), parts[i])) link_error(walked);
            throw OSError(err, create ? walked : path);
        }
        dir = Fd(fd);
    }
    return dir;
}

}  // namespace

Fd open_folder(const Folder &root, const std::string &rel, bool create) {
    const std::vector<std::string> parts = rel.empty() ? std::vector<std::string>{} : components(rel);
    return open_levels(root, parts, parts.size(), create, rel.empty() ? root.path : paths::join(root.path, rel));
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw OSError(errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

namespace {

// The size of the regular file open at `fd`; anything else is an OSError.
size_t regular_size(int fd, const std::string &path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw OSError(errno, path);
    if (S_ISDIR(st.st_mode)) throw OSError(EISDIR, path);
    if (!S_ISREG(st.st_mode)) throw OSError::with_reason(EINVAL, "Not a regular file", path);
    return static_cast<size_t>(st.st_size);
}

size_t read_some(int fd, char *into, size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, into, size);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw OSError(errno);
    }
}

}  // namespace

void read_blocks(int fd, const std::string &path, size_t block,
                 const std::function<void(std::string_view)> &take) {
    // A small file needs no block-sized buffer: allocating and clearing one
    // per file cost more than hashing a typical source file. One byte more
    // than the size lets the first read see the end; a file that grew
    // meanwhile is read on in the same buffer.
    const size_t size = regular_size(fd, path);
    const size_t length = std::max<size_t>(1, std::min(block, size + 1));
    auto buffer = std::make_unique_for_overwrite<char[]>(length);
    while (size_t n = read_some(fd, buffer.get(), length)) take(std::string_view(buffer.get(), n));
}

std::string read_all(int fd, const std::string &path) {
    const size_t size = regular_size(fd, path);
    std::string out;
    out.resize(size + 1);
    size_t used = 0;
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2 + 4096);  // the file grew
        const size_t n = read_some(fd, out.data() + used, out.size() - used);
        if (n == 0) break;
        used += n;
    }
    out.resize(used);
    return out;
}

namespace {

// The process id in a temporary name ".<base>.<pid>.<counter>.tmp", or -1
// when the name is not one of ours.
long temp_owner(std::string_view name) {
    constexpr std::string_view kTail = ".tmp";
    if (name.size() < 8 || name[0] != '.' || name.substr(name.size() - kTail.size()) != kTail) return -1;
    name.remove_suffix(kTail.size());
    auto number_before = [&](std::string_view s, size_t &dot) -> long {
        dot = s.rfind('.');
        if (dot == std::string_view::npos || dot + 1 == s.size()) return -1;
        long value = 0;
        auto [end, ec] = std::from_chars(s.data() + dot + 1, s.data() + s.size(), value);
        return ec == std::errc() && end == s.data() + s.size() ? value : -1;
    };
    size_t dot;
    if (number_before(name, dot) < 0) return -1;
    name = name.substr(0, dot);
    long pid = number_before(name, dot);
    return dot > 0 ? pid : -1;
}

bool process_gone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

}  // namespace

Stat stat_of(int fd) {
    Stat out;
    struct stat st;
    if (::fstat(fd, &st) != 0) return out;
    out.kind = S_ISREG(st.st_mode) ? Kind::Regular : S_ISDIR(st.st_mode) ? Kind::Directory : Kind::Other;
    out.size = static_cast<uint64_t>(st.st_size);
    out.mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    out.inode = static_cast<uint64_t>(st.st_ino);
    out.device = static_cast<uint64_t>(st.st_dev);
    out.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctime_ns = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return out;
}

int create_temp(int dirfd, const std::string &dir, const std::string &base, const std::string &path,
                std::string &name) {
    for (int attempt = 0;; ++attempt) {
        char tail[64];
        std::snprintf(tail, sizeof tail, ".%ld.%llu.tmp", static_cast<long>(::getpid()),
                      static_cast<unsigned long long>(clock::next_counter()));
        // Long names are cut so the temporary name stays within NAME_MAX.
        name.assign(1, '.');
        name.append(base, 0, 128);
        name += tail;
        const std::string opened = dirfd == AT_FDCWD && !dir.empty() ? paths::join(dir, name) : name;
        int fd = ::openat(dirfd, opened.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)::flock(fd, LOCK_EX | LOCK_NB);  // a new file: nobody else holds it
            name = opened;
            return fd;
        }
        if (errno != EEXIST || attempt == 100) throw OSError(errno, path);
    }
}

std::string read(const Folder &root, const std::string &rel) {
    const std::string path = paths::join(root.path, rel);
    auto parts = components(rel);
    Fd dir = open_levels(root, parts, parts.size() - 1, false, path);
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    Fd fd(::openat(dir.get(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (is_link_at(dir.get(), parts.back())) link_error(path);
        throw OSError(err, path);
    }
    return read_all(fd.get(), path);
}

Stat stat(const Folder &root, const std::string &rel) {
    const std::string path = paths::join(root.path, rel);
    auto parts = components(rel);
    Fd dir;
    try {
        dir = open_levels(root, parts, parts.size() - 1, false, path);
    } catch (const OSError &e) {
        if (e.err == ELOOP) throw;
        return Stat{};
    }
    Fd fd(::openat(dir.get(), parts.back().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return Stat{};
    Stat out = stat_of(fd.get());
    if (out.kind == Kind::Other && is_link_at(dir.get(), parts.back())) link_error(path);
    return out;
}

void make_dirs(const Folder &root, const std::string &rel) {
    auto parts = components(rel);
    open_levels(root, parts, parts.size(), true, paths::join(root.path, rel));
}

Stat write(const Folder &root, const std::string &rel, std::string_view data) {
    return write_pieces(root, rel, [&](const TextPut &put) { put(data); });
}

Stat write_pieces(const Folder &root, const std::string &rel, const TextPieces &produce) {
    const std::string path = paths::join(root.path, rel);
    auto parts = components(rel);
    Fd dir = open_levels(root, parts, parts.size() - 1, false, path);
    const std::string &name = parts.back();
    struct stat old;
    const bool present = ::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && S_ISLNK(old.st_mode)) link_error(path);
    Stat written;
    std::string temp;
    Fd fd(create_temp(dir.get(), "", name, path, temp));
    try {
        if (present && S_ISREG(old.st_mode)) (void)::fchmod(fd.get(), old.st_mode & 07777);
        BlockWriter out(fd.get());
        produce([&](std::string_view piece) { out.put(piece); });
        out.flush();
        if (::fsync(fd.get()) != 0) throw OSError(errno);
        // Kept open past the rename, which moves the change time: the stat
        // is of the file written, where a stat of the path could see another
        // writer's file.
        Fd kept(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (kept.get() < 0) throw OSError(errno);
        if (fd.close() != 0) throw OSError(errno);
        if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) throw OSError(errno, path);
        written = stat_of(kept.get());
    } catch (...) {
        ::unlinkat(dir.get(), temp.c_str(), 0);
        throw;
    }
    // The rename is durable only once the folder is.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) throw OSError(errno, path);
    return written;
}

void remove(const Folder &root, const std::string &rel) {
    const std::string path = paths::join(root.path, rel);
    auto parts = components(rel);
    Fd dir = open_levels(root, parts, parts.size() - 1, false, path);
    if (::unlinkat(dir.get(), parts.back().c_str(), 0) != 0) throw OSError(errno, path);
}

bool rename(const Folder &root, const std::string &rel, const std::string &new_name) {
    const std::string path = paths::join(root.path, rel);
    auto parts = components(rel);
    const auto new_parts = components(new_name);
    if (new_parts.size() != 1) throw ValueError("not a plain file name: " + new_name);
    Fd dir = open_levels(root, parts, parts.size() - 1, false, path);
    if (::renameat2(dir.get(), parts.back().c_str(), dir.get(), new_parts[0].c_str(), RENAME_NOREPLACE) == 0) {
        (void)::fsync(dir.get());
        return true;
    }
    if (errno == EEXIST) return false;
    throw OSError(errno, path, paths::join(paths::dirname(path), new_name));
}

namespace {

// Removes the dead writers' temporary files in the open folder `dir`; with
// `folders`, also lists its subfolders (no link among them).
size_t clean_folder(int dir, std::vector<std::string> *folders) {
    int copy = ::dup(dir);
    if (copy < 0) return 0;
    DIR *listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return 0;
    }
    std::vector<std::pair<std::string, long>> candidates;
    while (struct dirent *entry = ::readdir(listing)) {
        long pid = temp_owner(entry->d_name);
        if (pid > 0) candidates.emplace_back(entry->d_name, pid);
        if (!folders || pid > 0 || entry->d_name == std::string_view(".") || entry->d_name == std::string_view(".."))
            continue;
        bool is_dir = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) folders->emplace_back(entry->d_name);
    }
    ::closedir(listing);

    size_t removed = 0;
    const time_t now = std::time(nullptr);
    for (const auto &[name, pid] : candidates) {
        Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) continue;
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // A writer holds its temporary file locked for as long as it writes.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        if (!process_gone(pid) && now - st.st_mtim.tv_sec < kStaleTempSeconds) continue;
        if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    }
    return removed;
}

size_t clean_tree(int dir, int depth) {
    std::vector<std::string> folders;
    size_t removed = clean_folder(dir, depth > 0 ? &folders : nullptr);
    for (const std::string &name : folders) {
        Fd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() >= 0) removed += clean_tree(child.get(), depth - 1);
    }
    return removed;
}

}  // namespace

size_t clean_dead_temps(const Folder &root, const std::string &rel_dir) {
    std::vector<std::string> parts = rel_dir.empty() ? std::vector<std::string>{} : components(rel_dir);
    Fd dir = open_levels(root, parts, parts.size(), false, paths::join(root.path, rel_dir));
    return clean_folder(dir.get(), nullptr);
}

size_t clean_dead_temps_tree(const Folder &root, const std::string &rel_dir, int depth) {
    Fd dir = open_folder(root, rel_dir, false);
    return clean_tree(dir.get(), depth);
}

}  // namespace tv::files::below
