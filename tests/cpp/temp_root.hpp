// A fresh folder under the system's temporary folder, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace tv::fakes {

class TempRoot {
public:
    TempRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "tarvoline-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempRoot() { std::filesystem::remove_all(path_); }
    TempRoot(const TempRoot &) = delete;
    TempRoot &operator=(const TempRoot &) = delete;
    // A path inside the folder.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace tv::fakes
