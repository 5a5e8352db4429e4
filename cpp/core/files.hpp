// All file access of the engine goes through `FileSystem`, so tests can swap
// in one that fails (full disk, unreadable file) and check that nothing is lost.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tv::files {

// An OS-level failure, with the host's OSError text:
// "[Errno 2] No such file or directory: 'x.py'".
struct OSError : std::runtime_error {
    OSError(int err, std::string path);
    int err;
    std::string path;
};

// Kind of thing at a path, as stat() (following links) sees it.
enum class Kind { Missing, Regular, Directory, Other };

struct Stat {
    Kind kind = Kind::Missing;
    uint64_t size = 0;
    double mtime = 0;   // seconds since the epoch
    uint64_t inode = 0;
    uint64_t device = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    // Whole file as bytes; throws OSError.
    virtual std::string read_bytes(const std::string &path) = 0;
    // Writes the whole file through a temporary file in the same folder, flushed
    // and renamed over the target; throws OSError and leaves the target intact.
    virtual void write_atomic(const std::string &path, std::string_view data) = 0;
    virtual Stat stat(const std::string &path) = 0;      // Missing on any error
    virtual void make_dirs(const std::string &path) = 0;  // os.makedirs(exist_ok=True)
    virtual void remove_file(const std::string &path) = 0;
    virtual void remove_tree(const std::string &path) = 0;  // shutil.rmtree
    virtual void rename(const std::string &from, const std::string &to) = 0;
    virtual std::vector<std::string> list_dir(const std::string &path) = 0;  // names, sorted
};

// The process-wide file system (the real one unless a test swapped it).
FileSystem &fs();
// Swaps the process-wide file system; returns the previous one. Tests only.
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
// std::invalid_argument with the host's UnicodeDecodeError text.
std::string read_text_strict(const std::string &path);

}  // namespace tv::files
