// How the memory store touches its files: the root's lock, reading a store
// file and writing one whole. Kept in one place so the store can move onto
// the engine's shared store layer without touching its operations.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/value.hpp"

namespace tv::memory::store_files {

// The lock of one root, shared by every store object of the process on that
// root (keyed by the absolute root path). Taken re-entrantly.
std::shared_ptr<std::recursive_mutex> root_lock(const std::string &root);

// json.load of a UTF-8 text file; throws OSError, UnicodeDecodeError and the
// JSON codec's errors.
Value read_json(const std::string &path);
// The host's json.dump(value, indent=2) text, written whole through a
// temporary file and a rename; a failure leaves the old file intact.
void write_json(const std::string &path, const Value &value);
// The same for text made beforehand (a default file).
void write_text(const std::string &path, const std::string &text);

// mkdir without parents; an existing folder is no error.
void make_dir(const std::string &path);

}  // namespace tv::memory::store_files
