#include "core/store/root.hpp"

#include "core/clock.hpp"
#include "core/paths.hpp"

#include <utility>
#include <vector>

namespace tv::store {

std::string agent_dir(std::string_view agent_id) {
    std::string name = paths::agent_folder_name(agent_id);
    return name.empty() ? std::string("agents") : "agents/" + name;
}

Root::Root(std::string_view path) : Root(paths::abspath(path), std::string()) {}

Root Root::below(std::string_view parent, std::string_view folder) {
    return Root(paths::abspath(parent), std::string(folder));
}

Root::Root(std::string base, std::string folder)
    : base_(std::move(base)),
      folder_(std::move(folder)),
      path_(folder_.empty() ? base_ : paths::join(base_, folder_)),
      lock_(RootLock::of(base_, folder_)) {
    clean_dead_temps();
}

std::string Root::inner(const std::string &rel) const {
    if (folder_.empty()) return rel;
    return rel.empty() ? folder_ : folder_ + "/" + rel;
}

std::string Root::full(std::string_view rel) const { return paths::join(path_, rel); }

std::string Root::read(const std::string &rel) const { return files::fs().read_below(base_, inner(rel)); }

void Root::write(const std::string &rel, std::string_view text) const {
    // A folder of a store holds a handful of files: looking for what dead
    // writers left costs little beside the write and its syncs.
    try {
        files::fs().clean_dead_temps_below(base_, inner(paths::dirname(rel)));
    } catch (const std::exception &) {
        // Best effort: the write below reports what is wrong with the folder.
    }
    files::fs().write_below(base_, inner(rel), text);
}

files::Stat Root::stat(const std::string &rel) const { return files::fs().stat_below(base_, inner(rel)); }

void Root::make_dirs(const std::string &rel) const {
    files::fs().make_dirs(base_);
    files::fs().make_dirs_below(base_, inner(rel));
}

void Root::remove(const std::string &rel) const { files::fs().remove_below(base_, inner(rel)); }

std::string Root::move_aside(const std::string &rel) const {
    const std::string base = paths::basename(rel) + ".corrupt-" + clock::now_strftime("%Y%m%d_%H%M%S");
    std::string name = base;
    for (int n = 2; !files::fs().rename_below(base_, inner(rel), name); ++n) name = base + "-" + std::to_string(n);
    return paths::join(paths::dirname(full(rel)), name);
}

void Root::clean_dead_temps() const {
    if (!lock_->first_open()) return;
    // Store trees are shallow ("agents/<folder>/index", "objects/ab"): a few
    // levels cover every folder a store writes.
    constexpr int kDepth = 4;
    std::vector<std::pair<std::string, int>> pending{{std::string(), 0}};
    while (!pending.empty()) {
        auto [rel, depth] = std::move(pending.back());
        pending.pop_back();
        // Best effort throughout: a folder we cannot read keeps what it holds.
        std::vector<std::string> names;
        try {
            files::fs().clean_dead_temps_below(base_, inner(rel));
            if (depth < kDepth) names = files::fs().list_dir(full(rel));
        } catch (const std::exception &) {
            continue;
        }
        for (const std::string &name : names) {
            const std::string child = rel.empty() ? name : rel + "/" + name;
            try {
                if (stat(child).kind == files::Kind::Directory) pending.emplace_back(child, depth + 1);
            } catch (const std::exception &) {
                // a link: not ours to walk into
            }
        }
    }
}

}  // namespace tv::store
