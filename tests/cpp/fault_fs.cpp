/*
 * Forwards every file-system call to the real one that PassThroughFs holds, and lets FaultyFs sit
 * in front of write_atomic and rename. FaultyFs first counts each write per path under its mutex,
 * then decides whether to throw ENOSPC, so a refused write still counts. Renames throw EACCES
 * while fail_renames is set.
 */
#include "fault_fs.hpp"

#include <cerrno>

namespace tv::fakes {

PassThroughFs::~PassThroughFs() = default;

std::string PassThroughFs::read_bytes(const std::string &path) { return real_->read_bytes(path); }

void PassThroughFs::write_atomic(const std::string &path, std::string_view data) {
    real_->write_atomic(path, data);
}

files::Stat PassThroughFs::stat(const std::string &path) { return real_->stat(path); }

void PassThroughFs::make_dirs(const std::string &path) { real_->make_dirs(path); }

void PassThroughFs::remove_file(const std::string &path) { real_->remove_file(path); }

void PassThroughFs::remove_tree(const std::string &path) { real_->remove_tree(path); }

void PassThroughFs::rename(const std::string &from, const std::string &to) { real_->rename(from, to); }

std::vector<std::string> PassThroughFs::list_dir(const std::string &path) { return real_->list_dir(path); }

int FaultyFs::writes_to(std::string_view suffix) const {
    std::lock_guard g(mu_);
    int n = 0;
    // Sums over every counted path that has the suffix, so "" matches every write; e.g. two writes
    // to a/x.json and one to b/x.json give writes_to(".json") == 3.
    for (const auto &[path, count] : writes_)
        if (path.ends_with(suffix)) n += count;
    return n;
}

void FaultyFs::forget_writes() {
    std::lock_guard g(mu_);
    writes_.clear();
}

void FaultyFs::write_atomic(const std::string &path, std::string_view data) {
    {
        std::lock_guard g(mu_);
        // Counted before the fault check so that a write which then throws is still recorded; the
        // lock guards only the map.
        ++writes_[path];
    }
    if (fail_writes || (!fail_suffix.empty() && path.ends_with(fail_suffix))) throw files::OSError(ENOSPC, path);
    real().write_atomic(path, data);
}

void FaultyFs::rename(const std::string &from, const std::string &to) {
    if (fail_renames) throw files::OSError(EACCES, from, to);
    real().rename(from, to);
}

}  // namespace tv::fakes
