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

std::string Root::full(std::string_view rel) const { return paths::join(path_, rel); }

std::string Root::read(const std::string &rel) const { return files::fs().read_below(lock_->base_for_me(), inner(rel)); }

// A folder of a store holds a handful of files: looking for what dead
// writers left costs little beside a write and its syncs.
void Root::clean_dead_temps_beside(const std::string &rel) const {
    try {
        files::fs().clean_dead_temps_below(lock_->base_for_me(), inner(paths::dirname(rel)));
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
    files::Stat written = files::fs().write_below(lock_->base_for_me(), inner(rel), text);
    written.generation = generation;
    OpenChange::written(*folder, rel);
    return written;
}

files::Stat Root::write_pieces(const std::string &rel, const files::TextPieces &produce) const {
    clean_dead_temps_beside(rel);
    const std::shared_ptr<RootLock> folder = lock_->folder();
    const uint64_t generation = folder->record_write(rel);
    files::Stat written = files::fs().write_below_pieces(lock_->base_for_me(), inner(rel), produce);
    written.generation = generation;
    OpenChange::written(*folder, rel);
    return written;
}

files::Stat Root::stat(const std::string &rel) const {
    files::Stat st = files::fs().stat_below(lock_->base_for_me(), inner(rel));
    st.generation = lock_->folder()->generation(rel);
    return st;
}

void Root::make_dirs(const std::string &rel) const {
    const std::string &base = lock_->base_for_me();
    files::fs().make_dirs(base);
    files::fs().make_dirs_below(base, inner(rel));
}

void Root::remove(const std::string &rel) const {
    lock_->folder()->record_write(rel);
    files::fs().remove_below(lock_->base_for_me(), inner(rel));
}

std::string Root::move_aside(const std::string &rel) const {
    lock_->folder()->record_write(rel);
    const std::string base = paths::basename(rel) + ".corrupt-" + clock::now_strftime("%Y%m%d_%H%M%S");
    std::string name = base;
    const std::string &at = lock_->base_for_me();
    for (int n = 2; !files::fs().rename_below(at, inner(rel), name); ++n) name = base + "-" + std::to_string(n);
    return paths::join(paths::dirname(full(rel)), name);
}

void Root::clean_dead_temps() const {
    if (!lock_->folder()->first_open()) return;
    // Store trees are shallow ("agents/<folder>/index", "objects/ab"): a few
    // levels cover every folder a store writes.
    constexpr int kDepth = 4;
    try {
        files::fs().clean_dead_temps_tree_below(lock_->base_for_me(), inner(""), kDepth);
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        // Best effort: a root that is missing or cannot be read keeps what it holds.
    }
}

}  // namespace tv::store
