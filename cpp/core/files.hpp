// All file access of the engine goes through `FileSystem`, so tests can swap
// in one that fails (full disk, unreadable file) and check that nothing is lost.
//
// A path holding a NUL byte never reaches the OS: operations that would fail
// throw tv::ValueError with the host's text ("embedded null byte", "stat:
// embedded null character in path", ...), `stat` reports Missing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace tv::files {

// Kind of thing at a path, as stat() (following links) sees it.
enum class Kind { Missing, Regular, Directory, Other };

struct Stat {
    Kind kind = Kind::Missing;
    uint64_t size = 0;
    double mtime = 0;   // seconds since the epoch, as os.stat().st_mtime
    uint64_t inode = 0;
    uint64_t device = 0;
    // Nanosecond times, so a rewrite within one clock tick of the seconds
    // still shows; the change time also moves on an in-place edit that puts
    // the modification time back.
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    // What the root's lock records of the engine's writes of the file
    // (store/write_ledger.hpp); 0 when unknown: a plain stat, or one taken
    // without the lock.
    uint64_t generation = 0;
};

// Whether two stats describe one unchanged store file: the same known
// generation, so the engine wrote no new version in between, and the same
// size, times, inode and device, so nothing else is seen to have either.
// Times alone prove nothing: they may move only once a second.
bool same_file(const Stat &a, const Stat &b);

// A file's text handed over in pieces: `produce(put)` calls `put` with each
// piece in order, so a large text need never be held whole.
using TextPut = std::function<void(std::string_view)>;
using TextPieces = std::function<void(const TextPut &put)>;

// The folder that a store file is named below: its path as given (named in
// errors, and all a file system that works by path goes by) and, where one is
// open, its descriptor, where the real file system starts each call instead,
// so that what the path names meanwhile does not matter. The path is
// referred to, not copied: a Folder lives for one call.
struct Folder {
    Folder(const std::string &path, int fd = -1) : path(path), fd(fd) {}  // NOLINT: a path is a folder
    const std::string &path;
    int fd;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Whole file as bytes; throws OSError. Refuses anything but a regular
    // file (a directory as the host does, EISDIR; a FIFO or device with
    // "Not a regular file") instead of blocking on it.
    virtual std::string read_bytes(const std::string &path) = 0;
    // Writes the whole file through a temporary file in the same folder, flushed
    // and renamed over the target; throws OSError and leaves the target intact.
    // The target's permission bits are kept; a symbolic link is written through.
    virtual void write_atomic(const std::string &path, std::string_view data) = 0;
    virtual Stat stat(const std::string &path) = 0;      // Missing on any error
    virtual void make_dirs(const std::string &path) = 0;  // os.makedirs(exist_ok=True)
    virtual void remove_file(const std::string &path) = 0;  // os.remove
    // shutil.rmtree: refuses a symbolic link as the top, never follows links inside.
    virtual void remove_tree(const std::string &path) = 0;
    virtual void rename(const std::string &from, const std::string &to) = 0;  // os.rename
    virtual std::vector<std::string> list_dir(const std::string &path) = 0;  // names, sorted
    // Hands the file to `take` in pieces of at most `block` bytes, in order,
    // refusing what read_bytes refuses; memory stays bounded by the block.
    // The default reads the whole file (for test file systems).
    virtual void read_blocks(const std::string &path, size_t block,
                             const std::function<void(std::string_view)> &take);

    // --- Store files ---------------------------------------------------------
    // `rel` is a relative path of plain components below the folder `root`.
    // `root` itself is taken as given (its descriptor where it has one); no
    // component below it is followed when
    // it is a symbolic link: meeting one throws OSError(ELOOP) with the reason
    // "Symbolic link in a store is not followed" and writes nothing. The real
    // file system opens each level with openat and O_NOFOLLOW; the defaults
    // below go through the plain calls above, for test file systems.
    virtual std::string read_below(const Folder &root, const std::string &rel);
    // write_atomic below the root; the folder is synced after the rename.
    // Each write returns the stat of the file it wrote, taken from the file it
    // wrote before it was renamed into place (the real file system's; the
    // defaults stat the path afterwards).
    virtual Stat write_below(const Folder &root, const std::string &rel, std::string_view data);
    // write_below of the text that `produce` hands over in pieces. The real
    // file system writes them as they come; the default gathers the whole
    // text and calls write_below.
    virtual Stat write_below_pieces(const Folder &root, const std::string &rel, const TextPieces &produce);
    // Missing when nothing is there; a link anywhere on the way throws.
    virtual Stat stat_below(const Folder &root, const std::string &rel);
    // Creates the missing folders of `rel` (the root must exist).
    virtual void make_dirs_below(const Folder &root, const std::string &rel);
    virtual void remove_below(const Folder &root, const std::string &rel);
    // Renames `rel` to `new_name` in the same folder, never replacing a file
    // that exists there: false (and nothing renamed) when `new_name` is taken.
    virtual bool rename_below(const Folder &root, const std::string &rel, const std::string &new_name);
    // The names in the folder `rel`, sorted; a link anywhere on the way throws.
    virtual std::vector<std::string> list_dir_below(const Folder &root, const std::string &rel);
    // remove_tree of `rel` (not the root itself).
    virtual void remove_tree_below(const Folder &root, const std::string &rel);
    // Removes the temporary files that writers of the folder `rel_dir` left
    // when they died (a live writer's file is kept); returns how many went.
    virtual size_t clean_dead_temps_below(const Folder &root, const std::string &rel_dir);
    // The same in `rel_dir` and its subfolders, down to `depth` levels.
    virtual size_t clean_dead_temps_tree_below(const Folder &root, const std::string &rel_dir, int depth);
};

// The process-wide file system (the real one unless a test swapped it). The
// reference stays valid for the life of the process, even after a swap.
FileSystem &fs();
// Swaps the process-wide file system (null restores the real one); returns
// the previous one. Tests only.
std::shared_ptr<FileSystem> set_fs(std::shared_ptr<FileSystem> replacement);
std::shared_ptr<FileSystem> real_fs();

// os.path.exists: false on any error, also for a path with an embedded NUL.
bool exists(const std::string &path);
bool is_file(const std::string &path);
bool is_dir(const std::string &path);

// open(path, encoding="utf-8", errors="replace").read(): invalid bytes become
// U+FFFD per maximal subpart, "\r\n" and "\r" become "\n", a BOM is kept.
std::string read_text_replace(const std::string &path);
// The same decoding applied to bytes already read.
std::string decode_utf8_replace(std::string_view bytes);
std::string universal_newlines(std::string_view text);
// open(path, encoding="utf-8").read() but strict: invalid UTF-8 throws
// UnicodeDecodeError (a std::invalid_argument) with the host's text.
std::string read_text_strict(const std::string &path);
// hashlib.sha256(read_text_replace(path).encode()).hexdigest(), reading the
// file in blocks: memory stays bounded whatever the file's size.
std::string text_sha256_replace(const std::string &path);
// The same hash of a file holding `bytes`, already read.
std::string text_sha256_replace_bytes(std::string_view bytes);
// bytes.decode("utf-8") (strict, no new-line translation): returns the bytes
// unchanged or throws UnicodeDecodeError.
std::string decode_utf8_strict(std::string_view bytes);

}  // namespace tv::files
