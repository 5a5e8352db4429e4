// A file system for tests that passes every call to the real one; a test
// derives from it and overrides only the calls it makes fail or counts.
#pragma once

#include <memory>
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

}  // namespace tv::fakes
