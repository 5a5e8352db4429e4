// Parsed store files shared by every store object of the process.
//
// A document is reused only while the file's size, modification time, inode
// and device are those seen when it was read or written; any other change
// (another process, an editor) makes the next load read the file again. A
// document is handed out whole and comes back after the operation, so a
// failed save never leaves a changed document behind.
#pragma once

#include <string>

#include "coding/sourcevault/json_doc.hpp"
#include "core/files.hpp"
#include "core/value.hpp"

namespace tv::coding::vault {

struct Taken {
    bool exists = false;     // something was at the path
    bool container = false;  // it held an array or an object: `doc` is set
    JsonDoc doc;
    Value other;             // the parsed value otherwise (null, text, number)
    files::Stat stat;        // the file as read; kind Missing when not cacheable
};

// Reads and parses a store file as the host's json.load on a text-mode file
// does. Throws OSError, files::UnicodeDecodeError and json::ParseError.
Value read_json_file(const std::string &path);

class DocCache {
public:
    static DocCache &shared();

    // The parsed file at `path` (`exists` false when there is none).
    Taken take(const std::string &path);
    // Returns an unchanged document that `take` handed out.
    void give_back(const std::string &path, JsonDoc doc, const files::Stat &stat);
    // Writes the document whole (temporary file and rename) and keeps it.
    void save(const std::string &path, JsonDoc doc);
    // Drops what is held for the files below the folder `prefix`.
    void forget_below(const std::string &prefix);

    struct Impl;

private:
    DocCache();
    Impl *impl_;
};

}  // namespace tv::coding::vault
