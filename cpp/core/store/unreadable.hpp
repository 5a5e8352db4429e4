// The move-aside policy for store files that cannot be read: such a file
// reads as empty, and the store remembers it as it was; when the store then
// replaces it and it is still there unchanged, it is first renamed out of the
// way (Root::move_aside), so nothing a user might recover is overwritten. A
// file that changed meanwhile (another writer mended it) is not moved.
//
// For the object files read through take_object and read_object, unreadable
// means the content is at fault, whatever the fault: bytes that are not
// UTF-8, text that is not JSON (truncated, empty, nested or an integer
// beyond what the host reads), or JSON other than the object such a file
// holds (null, a list, a number, a string). A file the file system cannot
// hand over (no permission, a link, a folder) is an error: moving it would
// mend nothing.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "core/files.hpp"
#include "core/store/doc_cache.hpp"
#include "core/store/root.hpp"
#include "core/value.hpp"

namespace tv::store {

class UnreadableFiles {
public:
    // The object file `rel` parsed through the shared document cache. A
    // missing file gives `exists` false; so does an unreadable one, which is
    // marked. Errors of the file system propagate.
    Taken take_object(const Root &root, const std::string &rel);
    // As take_object, without the cache: the parsed object, or nullopt when
    // the file is missing or unreadable (and then marked).
    std::optional<Value> read_object(const Root &root, const std::string &rel);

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
