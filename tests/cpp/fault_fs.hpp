// File systems for tests: one that passes every call to the real one, which a
// test derives from to override only the calls it makes fail or counts, and
// one with the faults the store tests share.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"

namespace tv::fakes {

class PassThroughFs : public files::FileSystem {
public:
    ~PassThroughFs() override;
    std::string read_bytes(const std::string &path) override;
    void write_atomic(const std::string &path, std::string_view data) override;
    files::Stat stat(const std::string &path) override;
    void make_dirs(const std::string &path) override;
    void remove_file(const std::string &path) override;
    void remove_tree(const std::string &path) override;
    void rename(const std::string &from, const std::string &to) override;
    std::vector<std::string> list_dir(const std::string &path) override;

protected:
    files::FileSystem &real() { return *real_; }

private:
    std::shared_ptr<files::FileSystem> real_ = files::real_fs();
};

// The real file system with faults on demand: a write fails as a full disk
// would while `fail_writes` is set or when its path ends in `fail_suffix`
// (when not empty); a rename fails (EACCES) while `fail_renames` is set.
// Every write asked for is counted, a failed one too.
class FaultyFs : public PassThroughFs {
public:
    std::string fail_suffix;
    bool fail_writes = false;
    bool fail_renames = false;

    // The writes counted of the files whose path ends in `suffix`.
    int writes_to(std::string_view suffix) const;
    void forget_writes();

    void write_atomic(const std::string &path, std::string_view data) override;
    void rename(const std::string &from, const std::string &to) override;

private:
    mutable std::mutex mu_;  // writes may come from several threads
    std::map<std::string, int> writes_;
};

}  // namespace tv::fakes
