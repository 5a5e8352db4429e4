/*
 * Builds the store layout below a root: the absolute paths of its parts, its folders, and its
 * config.json, which is read or written under the root's lock. Folder creation checks what is
 * already at the path, so a file there or a missing parent becomes an OSError.
 */
#include "core/store/layout.hpp"

#include <cerrno>
#include <mutex>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/store/doc_cache.hpp"

namespace tv::store {

Layout::Layout(const Root &disk)
    : root(disk.path()), agents(disk.full(kAgentsDir)), index(disk.full(kIndexDir)), config(disk.full(kConfigFile)) {}

void make_layout_dirs(const Root &disk) {
    files::fs().make_dirs(disk.path());
    make_folder(disk, kAgentsDir);
    make_folder(disk, kIndexDir);
}

void make_folder(const Root &disk, const std::string &rel) {
    files::Stat st = disk.stat(rel);
    if (st.kind == files::Kind::Directory) return;
    const std::string path = disk.full(rel);
    if (st.kind != files::Kind::Missing) throw files::OSError(EEXIST, path);
    const std::string parent = paths::dirname(rel);
    // An empty parent means `rel` sits directly in the root, so the root's own kind is checked
    // instead.
    if ((parent.empty() ? files::fs().stat(disk.path()) : disk.stat(parent)).kind != files::Kind::Directory)
        throw files::OSError(ENOENT, path);
    disk.make_dirs(rel);
}

Value load_config(const Root &disk, const std::function<Value()> &fresh) {
    std::lock_guard g(disk.lock());
    // The check and the writing of a fresh configuration happen under one hold of the lock.
    if (disk.stat(kConfigFile).kind != files::Kind::Missing) return read_json_file(disk, kConfigFile);
    Value config = fresh();
    save_config(disk, config);
    return config;
}

void save_config(const Root &disk, const Value &config) {
    std::lock_guard g(disk.lock());
    disk.write(kConfigFile, json::dumps(config, 2));
}

}  // namespace tv::store
