#include "core/store/root.hpp"

#include "core/clock.hpp"
#include "core/paths.hpp"

namespace tv::store {

std::string agent_dir(std::string_view agent_id) {
    std::string name = paths::agent_folder_name(agent_id);
    return name.empty() ? std::string("agents") : "agents/" + name;
}

Root::Root(std::string_view path) : path_(paths::abspath(path)), lock_(RootLock::of(path_)) {}

std::string Root::full(std::string_view rel) const { return paths::join(path_, rel); }

std::string Root::read(const std::string &rel) const { return files::fs().read_below(path_, rel); }

void Root::write(const std::string &rel, std::string_view text) const {
    // A folder of a store holds a handful of files: looking for what dead
    // writers left costs little beside the write and its syncs.
    try {
        files::fs().clean_dead_temps_below(path_, paths::dirname(rel));
    } catch (const std::exception &) {
        // Best effort: the write below reports what is wrong with the folder.
    }
    files::fs().write_below(path_, rel, text);
}

files::Stat Root::stat(const std::string &rel) const { return files::fs().stat_below(path_, rel); }

void Root::make_dirs(const std::string &rel) const {
    files::fs().make_dirs(path_);
    files::fs().make_dirs_below(path_, rel);
}

void Root::remove(const std::string &rel) const { files::fs().remove_below(path_, rel); }

std::string Root::move_aside(const std::string &rel) const {
    const std::string base = paths::basename(rel) + ".corrupt-" + clock::now_strftime("%Y%m%d_%H%M%S");
    std::string name = base;
    for (int n = 2; !files::fs().rename_below(path_, rel, name); ++n) name = base + "-" + std::to_string(n);
    return paths::join(paths::dirname(full(rel)), name);
}

}  // namespace tv::store
