// The move-aside policy for store files that cannot be read: such a file
// reads as empty, and the store remembers it as it was; when the store then
// replaces it and it is still there unchanged, it is first renamed out of the
// way (Root::move_aside), so nothing a user might recover is overwritten. A
// file that changed meanwhile (another writer mended it) is not moved.
#pragma once

#include <string>
#include <unordered_map>

#include "core/files.hpp"
#include "core/store/root.hpp"

namespace tv::store {

class UnreadableFiles {
public:
    // Remembers the file `rel` as it is now.
    void mark(const Root &root, const std::string &rel);
    void forget(const std::string &rel) { marked_.erase(rel); }
    // Moves `rel` aside when it was marked and is unchanged since; returns
    // the new absolute path, or "" when nothing was moved. Throws OSError
    // when the move fails: the caller must then not replace the file.
    std::string move_aside_if_marked(const Root &root, const std::string &rel);

private:
    std::unordered_map<std::string, files::Stat> marked_;
};

}  // namespace tv::store
