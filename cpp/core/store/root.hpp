// A store's root folder: where the per-agent stores keep their files, and the
// one way they reach them.
//
// Every file and folder below the root is named by a relative path of plain
// components ("agents/<folder>/vectors.json") and opened without following a
// symbolic link, so a link planted where a store file or agent folder belongs
// is an error (OSError, errno ELOOP) and nothing is read or written through
// it. Writes are atomic (temporary file, flush, rename, folder sync); each
// write first removes the temporary files that writers which died in that
// folder left, and opening a root removes those of its whole tree. A file found unreadable is moved aside
// under one naming scheme before it is replaced. Each write is told to the
// thread's open changes (open_change.hpp): a change's save ends it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/store/path_lock.hpp"
#include "core/store/root_lock.hpp"

namespace tv::store {

// The folder of an agent's files relative to the root: "agents/<name>" (the
// agent folder name of `agent_id`), or "agents" when that name is empty.
std::string agent_dir(std::string_view agent_id);

class Root {
public:
    // `path` is made absolute (not resolved); the root itself may be a link.
    explicit Root(std::string_view path);
    // The root is the folder `folder` under `parent`: a store's own folder
    // inside another store's root, which the no-link rule covers too.
    static Root below(std::string_view parent, std::string_view folder);

    const std::string &path() const { return path_; }
    // The absolute path of `rel`.
    std::string full(std::string_view rel) const;
    // The root's lock: the lock of the folder the path names, shared by
    // every store on that folder in the process (path_lock.hpp).
    PathLock &lock() const { return *lock_; }
    const std::shared_ptr<PathLock> &lock_handle() const { return lock_; }
    // The folder's lock the calling thread works under (PathLock::folder).
    std::shared_ptr<RootLock> folder_lock() const { return lock_->folder(); }

    std::string read(const std::string &rel) const;
    // Writes return the written file's stat, its generation included. A
    // write's generation is known, and a stat's too, only while the calling
    // thread holds the root's lock (write_ledger.hpp); what is seen outside
    // it is never trusted.
    files::Stat write(const std::string &rel, std::string_view text) const;
    // The same for a text handed over in pieces (files::TextPieces), written
    // as they come.
    files::Stat write_pieces(const std::string &rel, const files::TextPieces &produce) const;
    files::Stat stat(const std::string &rel) const;
    // Creates the root and the missing folders of `rel`.
    void make_dirs(const std::string &rel) const;
    void remove(const std::string &rel) const;
    // The names in the folder `rel`, sorted.
    std::vector<std::string> list_dir(const std::string &rel) const;
    // Removes the folder `rel` with all it holds (never the root).
    void remove_tree(const std::string &rel) const;
    // Renames the file `rel`, found unreadable, to "<name>.corrupt-<YYYYmmdd_HHMMSS>"
    // in its folder ("-2", "-3" ... added while the name is taken); returns
    // the new absolute path. Throws OSError.
    std::string move_aside(const std::string &rel) const;

private:
    // Removes the temporary files that dead writers left anywhere below the
    // root (a folder that is not written again would keep them for good).
    // Best effort; done once per root and process, when a store opens it.
    void clean_dead_temps() const;
    Root(std::string base, std::string folder);
    void clean_dead_temps_beside(const std::string &rel) const;
    // `rel` as the file layer takes it: below `base_`.
    std::string inner(const std::string &rel) const;
    // `call(folder, rel)` with the folder a file call below the root starts
    // at: the calling thread's hold's open folder, or else the path.
    template <class Call>
    auto at(const std::string &rel, Call &&call) const;

    std::string base_;    // where no-link checking starts when no hold has a folder open
    std::string folder_;  // "" or the root's own folder under `base_`
    std::string path_;
    std::shared_ptr<PathLock> lock_;
};

}  // namespace tv::store
