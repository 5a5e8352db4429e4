#include "fault_fs.hpp"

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

}  // namespace tv::fakes
