/*
 * Implements how the store touches disk: a per-root recursive mutex from a process-wide registry,
 * JSON reads through the shared store layer, whole-file atomic writes and one-level directory
 * creation.
 */
#include "memory/recallbank/store_files.hpp"

#include <cerrno>
#include <map>

#include "core/store/doc_cache.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace tv::memory::store_files {

// Roots are keyed by their normalized path, so spellings that normalize alike share one mutex.
// Entries are never removed, and registry_mutex guards only the map, not the roots.
std::shared_ptr<std::recursive_mutex> root_lock(const std::string &root) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::shared_ptr<std::recursive_mutex>> registry;
    std::lock_guard g(registry_mutex);
    auto &lock = registry[paths::normpath(root)];
    if (!lock) lock = std::make_shared<std::recursive_mutex>();
    return lock;
}

Value read_json(const std::string &path) {
    return store::read_json_file(store::Root(paths::dirname(path)), paths::basename(path));
}

void write_json(const std::string &path, const Value &value) {
    // The whole text is made before the file is touched, so a value that
    // cannot be written leaves the file as it was.
    write_text(path, json::dumps(value, 2));
}

void write_text(const std::string &path, const std::string &text) { files::fs().write_atomic(path, text); }

// An existing folder returns at once and any other existing kind raises EEXIST. A missing parent
// raises ENOENT, so make_dirs is reached only with the parent already a directory.
void make_dir(const std::string &path) {
    files::Stat st = files::fs().stat(path);
    if (st.kind == files::Kind::Directory) return;
    if (st.kind != files::Kind::Missing) throw files::OSError(EEXIST, path);
    if (!files::is_dir(paths::dirname(path))) throw files::OSError(ENOENT, path);
    files::fs().make_dirs(path);
}

}  // namespace tv::memory::store_files
