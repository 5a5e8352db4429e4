#include "core/store/root.hpp"

#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/store/layout.hpp"
#include "core/store/open_change.hpp"

#include <utility>

namespace tv::store {

std::string agent_dir(std::string_view agent_id) {
    std::string name = paths::agent_folder_name(agent_id);
    return name.empty() ? std::string(kAgentsDir) : std::string(kAgentsDir) + "/" + name;
}

Root::Root(std::string_view path) : Root(paths::abspath(path), std::string()) {}

Root Root::below(std::string_view parent, std::string_view folder) {
    return Root(paths::abspath(parent), std::string(folder));
}

Root::Root(std::string base, std::string folder)
    : base_(std::move(base)),
      folder_(std::move(folder)),
      path_(folder_.empty() ? base_ : paths::join(base_, folder_)),
      lock_(std::make_shared<PathLock>(base_, folder_)) {
    clean_dead_temps();
}

std::string Root::inner(const std::string &rel) const {
    if (folder_.empty()) return rel;
    return rel.empty() ? folder_ : folder_ + "/" + rel;
}

// A hold works in the folder its lock opened; a call made without one (or
// where no folder could be opened) goes by the path.
template <class Call>
auto Root::at(const std::string &rel, Call &&call) const {
    if (const int fd = lock_->folder_fd_for_me(); fd >= 0) return call(files::Folder(path_, fd), rel);
    return call(files::Folder(base_), inner(rel));
}

std::string Root::full(std::string_view rel) const { return paths::join(path_, rel); }

std::string Root::read(const std::string &rel) const {
    return at(rel, [](const files::Folder &root, const std::string &path) { return files::fs().read_below(root, path); });
}

// A folder of a store holds a handful of files: looking for what dead
// writers left costs little beside a write and its syncs.
void Root::clean_dead_temps_beside(const std::string &rel) const {
    try {
        at(paths::dirname(rel), [](const files::Folder &root, const std::string &dir) {
            return files::fs().clean_dead_temps_below(root, dir);
        });
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        // Best effort: the write that follows reports what is wrong with the folder.
    }
}

// Each write is recorded before its file is replaced (write_ledger.hpp) and
// returns the written file's stat with its new generation.
files::Stat Root::write(const std::string &rel, std::string_view text) const {
    clean_dead_temps_beside(rel);
    const std::shared_ptr<RootLock> folder = lock_->folder();
    const uint64_t generation = folder->record_write(rel);
    files::Stat written = at(rel, [&](const files::Folder &root, const std::string &path) {
        return files::fs().write_below(root, path, text);
    });
    written.generation = generation;
    OpenChange::written(*folder, rel);
    return written;
}

files::Stat Root::write_pieces(const std::string &rel, const files::TextPieces &produce) const {
    clean_dead_temps_beside(rel);
    const std::shared_ptr<RootLock> folder = lock_->folder();
    const uint64_t generation = folder->record_write(rel);
    files::Stat written = at(rel, [&](const files::Folder &root, const std::string &path) {
        return files::fs().write_below_pieces(root, path, produce);
    });
    written.generation = generation;
    OpenChange::written(*folder, rel);
    return written;
}

files::Stat Root::stat(const std::string &rel) const {
    files::Stat st =
        at(rel, [](const files::Folder &root, const std::string &path) { return files::fs().stat_below(root, path); });
    st.generation = lock_->folder()->generation(rel);
    return st;
}

void Root::make_dirs(const std::string &rel) const {
    at(rel, [](const files::Folder &root, const std::string &path) {
        if (root.fd < 0) files::fs().make_dirs(root.path);
        if (!path.empty()) files::fs().make_dirs_below(root, path);
    });
}

void Root::remove(const std::string &rel) const {
    lock_->folder()->record_write(rel);
    at(rel, [](const files::Folder &root, const std::string &path) { files::fs().remove_below(root, path); });
}

std::vector<std::string> Root::list_dir(const std::string &rel) const {
    return at(rel, [](const files::Folder &root, const std::string &path) {
        return files::fs().list_dir_below(root, path);
    });
}

void Root::remove_tree(const std::string &rel) const {
    at(rel, [](const files::Folder &root, const std::string &path) { files::fs().remove_tree_below(root, path); });
}

std::string Root::move_aside(const std::string &rel) const {
    lock_->folder()->record_write(rel);
    const std::string base = paths::basename(rel) + ".corrupt-" + clock::now_strftime("%Y%m%d_%H%M%S");
    std::string name = base;
    auto rename_to = [&](const std::string &to) {
        return at(rel, [&](const files::Folder &root, const std::string &path) {
            return files::fs().rename_below(root, path, to);
        });
    };
    for (int n = 2; !rename_to(name); ++n) name = base + "-" + std::to_string(n);
    return paths::join(paths::dirname(full(rel)), name);
}

void Root::clean_dead_temps() const {
    if (!lock_->folder()->first_open()) return;
    // Store trees are shallow ("agents/<folder>/index", "objects/ab"): a few
    // levels cover every folder a store writes.
    constexpr int kDepth = 4;
    try {
        at("", [](const files::Folder &root, const std::string &dir) {
            return files::fs().clean_dead_temps_tree_below(root, dir, kDepth);
        });
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        // Best effort: a root that is missing or cannot be read keeps what it holds.
    }
}

}  // namespace tv::store
