// The key that names a root folder in the process's registry of locks
// (root_lock.hpp), however its path is spelled, also before it is made.
#pragma once

#include <sys/stat.h>

#include <string>

namespace tv::store {

// The key of the folder `base`/`below` (`base` absolute, `below` plain names
// or ""): its device and inode. Before it is made: those of the nearest
// folder above it that exists and the rest of the path below that folder, as
// the system will take the path once the folder is made: a link whose target
// is missing is followed as written (a relative target from the link's
// folder), and a ".." after a missing name takes that name off. So a link to
// a folder not made yet and the folder's own path have one key. No link in
// `below` is followed: a link there is known by its own inode. A path the
// system cannot take, or whose links loop, is its own key: "path " and the
// path normalised.
std::string folder_key(const std::string &base, const std::string &below);

// The key of the folder `st` was taken of: its device and inode.
std::string folder_key_of(const struct stat &st);

}  // namespace tv::store
