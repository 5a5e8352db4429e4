// The file system of the machine, with the host's os / shutil behaviour.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/fd.hpp"
#include "core/files.hpp"
#include "core/lifetime.hpp"
#include "core/os_names.hpp"
#include "core/paths.hpp"
#include "core/real_fs_below.hpp"

namespace tv::files {

namespace {

bool has_nul(const std::string &path) { return path.find('\0') != std::string::npos; }

void reject_nul(const std::string &path, const char *message) {
    if (has_nul(path)) throw ValueError(message);
}

// Where a write to `path` (OS bytes) lands: through a symbolic link to its
// target, as writing the file in place would.
std::string write_target(const std::string &path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return path;  // a dangling link is replaced by the file
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// One step of removing a tree, as the host's fd-based rmtree takes them.
struct TreeStep {
    enum Op { Lstat, Close, Rmdir } op;
    int dirfd;         // folder that holds `name` (AT_FDCWD at the top)
    std::string path;  // full path as text, for error texts
    std::string name;  // name relative to dirfd, as OS bytes
    bool top;
};

struct Entry {
    std::string name;
    unsigned char type;  // d_type; DT_UNKNOWN when the file system does not say
};

// Lists `fd`'s folder without "." and ".."; the descriptor stays open (the
// listing works on a copy). Names are the OS bytes. Throws the errno.
std::vector<Entry> folder_entries(int fd) {
    int copy = ::dup(fd);
    if (copy < 0) throw errno;
    DIR *dir = ::fdopendir(copy);
    if (!dir) {
        int err = errno;
        ::close(copy);
        throw err;
    }
    ::rewinddir(dir);  // the copy shares the position of `fd`
    std::vector<Entry> entries;
    for (;;) {
        errno = 0;
        struct dirent *entry = ::readdir(dir);
        if (!entry) break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        entries.push_back({entry->d_name, entry->d_type});
    }
    int err = errno;
    ::closedir(dir);
    if (err) throw err;
    return entries;
}

// Whether the entry is a folder itself (a link to one is not); `vanished`
// when it disappeared meanwhile.
bool is_folder_entry(int dirfd, const Entry &entry, bool &vanished) {
    vanished = false;
    if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
    struct stat st;
    if (::fstatat(dirfd, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        vanished = errno == ENOENT;
        return false;
    }
    return S_ISDIR(st.st_mode);
}

// One Lstat step: open the folder without following a link (a link at the
// top is refused, as by the host), queue its removal, unlink its other
// entries and queue its sub-folders. Throws the errno, 0 for the link.
void open_and_empty(const TreeStep &step, std::vector<TreeStep> &stack) {
    struct stat orig;
    if (::fstatat(step.dirfd, step.name.c_str(), &orig, AT_SYMLINK_NOFOLLOW) != 0) throw errno;
    int fd = ::openat(step.dirfd, step.name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw errno;
    struct stat now;
    const bool same = ::fstat(fd, &now) == 0 && now.st_dev == orig.st_dev && now.st_ino == orig.st_ino;
    if (same) stack.push_back({TreeStep::Rmdir, step.dirfd, step.path, step.name, step.top});
    stack.push_back({TreeStep::Close, fd, step.path, step.name, step.top});
    if (!same) throw 0;

    for (const Entry &entry : folder_entries(fd)) {
        bool vanished;
        if (is_folder_entry(fd, entry, vanished)) {
            stack.push_back({TreeStep::Lstat, fd, paths::join(step.path, os_text(entry.name)), entry.name, false});
            continue;
        }
        if (vanished) continue;
        if (::unlinkat(fd, entry.name.c_str(), 0) != 0 && errno != ENOENT) throw errno;
    }
}

// shutil.rmtree of the entry `name` (OS bytes) of the folder `dirfd`
// (AT_FDCWD: `name` is a path), `path` being its whole path as text.
void remove_tree_at(int dirfd, const std::string &path, std::string name) {
    std::vector<TreeStep> stack{{TreeStep::Lstat, dirfd, path, std::move(name), true}};
    try {
        while (!stack.empty()) {
            TreeStep step = std::move(stack.back());
            stack.pop_back();
            try {
                if (step.op == TreeStep::Close) {
                    ::close(step.dirfd);
                } else if (step.op == TreeStep::Rmdir) {
                    if (::unlinkat(step.dirfd, step.name.c_str(), AT_REMOVEDIR) != 0) throw errno;
                } else {
                    open_and_empty(step, stack);
                }
            } catch (int err) {
                // Anything below the top that vanished meanwhile is fine.
                if (err == ENOENT && !step.top) continue;
                throw OSError(err, step.path);
            }
        }
    } catch (...) {
        for (const TreeStep &step : stack)
            if (step.op == TreeStep::Close) ::close(step.dirfd);
        throw;
    }
}

// The names in the open folder `fd` (at `path`), sorted, as text.
std::vector<std::string> sorted_names(Fd fd, const std::string &path) {
    std::vector<std::string> names;
    try {
        for (const Entry &entry : folder_entries(fd.get())) names.push_back(os_text(entry.name));
    } catch (int err) {
        throw OSError(err, path);
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RealFileSystem final : public FileSystem {
public:
    std::string read_bytes(const std::string &path) override {
        const std::string os_path = os_bytes(path);
        reject_nul(path, "embedded null byte");
        // O_NONBLOCK: opening a FIFO must not wait for a writer.
        Fd fd(::open(os_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) throw OSError(errno, path);
        return below::read_all(fd.get(), path);
    }

    void read_blocks(const std::string &path, size_t block,
                     const std::function<void(std::string_view)> &take) override {
        const std::string os_path = os_bytes(path);
        reject_nul(path, "embedded null byte");
        Fd fd(::open(os_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) throw OSError(errno, path);
        below::read_blocks(fd.get(), path, block, take);
    }

    void write_atomic(const std::string &path, std::string_view data) override {
        const std::string os_path = os_bytes(path);
        reject_nul(path, "embedded null byte");
        const std::string target = write_target(os_path);
        const std::string base = paths::basename(target);
        if (base.empty()) throw OSError(EISDIR, path);
        const std::string dir = paths::dirname(target);

        struct stat old;
        const bool keep_mode = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
        std::string temp;
        Fd fd(below::create_temp(AT_FDCWD, dir, base, path, temp));
        try {
            if (keep_mode) (void)::fchmod(fd.get(), old.st_mode & 07777);
            below::write_all(fd.get(), data);
            if (::fsync(fd.get()) != 0) throw OSError(errno);
            if (fd.close() != 0) throw OSError(errno);
            if (::rename(temp.c_str(), target.c_str()) != 0) throw OSError(errno, path);
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        // The rename is durable only once the folder is.
        Fd folder(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) (void)::fsync(folder.get());
    }

    Stat stat(const std::string &path) override {
        // As os.path.exists: a path the OS cannot be given is missing.
        if (has_nul(path)) return Stat{};
        std::string os_path;
        try {
            os_path = os_bytes(path);
        } catch (const UnicodeEncodeError &) {
            return Stat{};
        }
        Fd fd(::open(os_path.c_str(), O_PATH | O_CLOEXEC));
        return fd.get() < 0 ? Stat{} : below::stat_of(fd.get());
    }

    // os.makedirs(path, exist_ok=True), its recursion unrolled: missing
    // parents first, an existing folder at any level is fine, and a tail of
    // "." creates nothing more at that level.
    void make_dirs(const std::string &path) override {
        os_bytes(path);  // the host encodes the whole path before anything else
        reject_nul(path, "mkdir: embedded null character in path");
        struct Level {
            std::string name;
            bool dot_tail;
        };
        std::vector<Level> levels;
        std::string name = path;
        for (;;) {
            auto [head, tail] = split(name);
            if (tail.empty()) std::tie(head, tail) = split(head);
            if (head.empty() || tail.empty() || exists_here(head)) break;
            levels.push_back({name, tail == "."});
            name = head;
        }
        int pending = mkdir_level(name);  // the innermost level
        for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
            if (pending && pending != EEXIST) break;
            pending = level->dot_tail ? 0 : mkdir_level(level->name);
            if (pending) name = level->name;
        }
        if (pending) throw OSError(pending, name);
    }

    void remove_file(const std::string &path) override {
        const std::string os_path = os_bytes(path);
        reject_nul(path, "remove: embedded null character in path");
        if (::unlink(os_path.c_str()) != 0) throw OSError(errno, path);
    }

    void remove_tree(const std::string &path) override {
        std::string os_path = os_bytes(path);
        reject_nul(path, "lstat: embedded null character in path");
        remove_tree_at(AT_FDCWD, path, std::move(os_path));
    }

    void rename(const std::string &from, const std::string &to) override {
        const std::string os_from = os_bytes(from);
        reject_nul(from, "rename: embedded null character in src");
        const std::string os_to = os_bytes(to);
        reject_nul(to, "rename: embedded null character in dst");
        if (::rename(os_from.c_str(), os_to.c_str()) != 0) throw OSError(errno, from, to);
    }

    std::string read_below(const Folder &root, const std::string &rel) override {
        return below::read(root, rel);
    }
    Stat write_below(const Folder &root, const std::string &rel, std::string_view data) override {
        return below::write(root, rel, data);
    }
    Stat write_below_pieces(const Folder &root, const std::string &rel, const TextPieces &produce) override {
        return below::write_pieces(root, rel, produce);
    }
    Stat stat_below(const Folder &root, const std::string &rel) override { return below::stat(root, rel); }
    void make_dirs_below(const Folder &root, const std::string &rel) override { below::make_dirs(root, rel); }
    void remove_below(const Folder &root, const std::string &rel) override { below::remove(root, rel); }
    bool rename_below(const Folder &root, const std::string &rel, const std::string &new_name) override {
        return below::rename(root, rel, new_name);
    }
    size_t clean_dead_temps_below(const Folder &root, const std::string &rel_dir) override {
        return below::clean_dead_temps(root, rel_dir);
    }
    std::vector<std::string> list_dir_below(const Folder &root, const std::string &rel) override {
        return sorted_names(below::open_folder(root, rel, false), paths::join(root.path, rel));
    }
    void remove_tree_below(const Folder &root, const std::string &rel) override {
        Fd dir = below::open_folder(root, paths::dirname(rel), false);
        remove_tree_at(dir.get(), paths::join(root.path, rel), os_bytes(paths::basename(rel)));
    }
    size_t clean_dead_temps_tree_below(const Folder &root, const std::string &rel_dir, int depth) override {
        return below::clean_dead_temps_tree(root, rel_dir, depth);
    }

    std::vector<std::string> list_dir(const std::string &path) override {
        const std::string os_path = os_bytes(path);
        reject_nul(path, "listdir: embedded null character in path");
        Fd fd(::open(os_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.get() < 0) throw OSError(errno, path);
        return sorted_names(std::move(fd), path);
    }

private:
    // posixpath.split
    static std::pair<std::string, std::string> split(const std::string &p) {
        size_t cut = p.rfind('/');
        cut = cut == std::string::npos ? 0 : cut + 1;
        std::string head = p.substr(0, cut);
        if (head.find_first_not_of('/') != std::string::npos)
            head.erase(head.find_last_not_of('/') + 1);
        return {head, p.substr(cut)};
    }

    static bool exists_here(const std::string &p) {
        struct stat st;
        return !has_nul(p) && ::stat(os_bytes(p).c_str(), &st) == 0;
    }

    // mkdir that accepts an existing folder; returns the errno otherwise.
    static int mkdir_level(const std::string &name) {
        const std::string os_name = os_bytes(name);
        if (::mkdir(os_name.c_str(), 0777) == 0) return 0;
        const int err = errno;
        struct stat st;
        if (::stat(os_name.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
        return err;
    }
};

}  // namespace

std::shared_ptr<FileSystem> real_fs() {
    static const auto &real = lifetime::immortal<const std::shared_ptr<FileSystem>>(std::make_shared<RealFileSystem>());
    return real;
}

}  // namespace tv::files
