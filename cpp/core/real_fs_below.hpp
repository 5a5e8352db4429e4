// The real file system's store-file calls (see FileSystem::read_below): every
// level below the root is opened with openat and O_NOFOLLOW, and the
// temporary files of atomic writes are named and locked so that those of a
// dead writer can be told from a live writer's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "core/files.hpp"

namespace tv::files::below {

std::string read(const Folder &root, const std::string &rel);
Stat write(const Folder &root, const std::string &rel, std::string_view data);
Stat write_pieces(const Folder &root, const std::string &rel, const TextPieces &produce);
Stat stat(const Folder &root, const std::string &rel);
void make_dirs(const Folder &root, const std::string &rel);
void remove(const Folder &root, const std::string &rel);
bool rename(const Folder &root, const std::string &rel, const std::string &new_name);
size_t clean_dead_temps(const Folder &root, const std::string &rel_dir);
// The same in `rel_dir` and its subfolders down to `depth` levels.
size_t clean_dead_temps_tree(const Folder &root, const std::string &rel_dir, int depth);

// The folder `rel` below `root` ("" for the root), each level opened without
// following a link; with `create`, missing levels are made. Throws OSError.
Fd open_folder(const Folder &root, const std::string &rel, bool create);

// Creates a temporary file for `base` in the folder `dirfd` (AT_FDCWD with
// `dir` for a plain path): ".<base>.<pid>.<counter>.tmp", opened for writing
// and holding an exclusive flock for as long as it is open, which is how
// clean-up tells a live writer's file from a dead one's. Returns the
// descriptor and sets `name` to the name made. Throws OSError for `path`.
int create_temp(int dirfd, const std::string &dir, const std::string &base, const std::string &path,
                std::string &name);

// Writes all of `data` to `fd`; throws OSError.
void write_all(int fd, std::string_view data);
// The whole regular file open at `fd`; anything else is OSError for `path`.
std::string read_all(int fd, const std::string &path);

// Hands the regular file open at `fd` to `take` in blocks.
void read_blocks(int fd, const std::string &path, size_t block,
                 const std::function<void(std::string_view)> &take);

// Stat of an open descriptor, as FileSystem::stat reports it.
Stat stat_of(int fd);

}  // namespace tv::files::below
