// POSIX path rules of the host's os.path / pathlib, never resolved on disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv::paths {

std::string normpath(std::string_view p);     // os.path.normpath
std::string abspath(std::string_view p);      // Path(p).absolute(): "." dropped, ".." kept
std::string basename(std::string_view p);     // os.path.basename
std::string dirname(std::string_view p);      // os.path.dirname
std::pair<std::string, std::string> splitext(std::string_view p);  // os.path.splitext
std::string join(std::string_view a, std::string_view b);  // os.path.join of two parts
std::string cwd();

// The parts of a virtual path (a folder view's, never one on disk): `path`
// without leading and trailing "/", cut at every "/" (empty parts kept).
std::vector<std::string> virtual_segments(std::string_view path);

// The agent folder name: every character that is not a letter, a numeric
// character, "-" or "_" becomes "_" (one "_" per code point).
std::string agent_folder_name(std::string_view agent_id);

// root + "/" + name when `name` is one plain path component (not empty, not
// "." or "..", no "/" or NUL); nullopt otherwise. Every place where outside
// input becomes a file name goes through this.
std::optional<std::string> child_within(std::string_view root, std::string_view name);

}  // namespace tv::paths
