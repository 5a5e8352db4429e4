// Parsed store files shared by every store object of the process.
//
// A document is reused only while the root's lock records no write of the
// file since it was read or written (files::same_file: its generation), and
// its size, times, inode and device are those seen then; anything else (a
// write by another process of the engine, an editor) makes the next load
// read the file again. Nothing is trusted outside the root's lock: callers
// hold it across each load-change-save, and a load without it reads the
// file. A document is handed out whole and comes back after the operation,
// so a failed save never leaves a changed document behind.
#pragma once

#include <string>

#include "core/files.hpp"
#include "core/lifetime.hpp"
#include "core/store/json_doc.hpp"
#include "core/store/root.hpp"
#include "core/value.hpp"

namespace tv::store {

struct Taken {
    bool exists = false;     // something was at the path
    bool container = false;  // it held an array or an object: `doc` is set
    JsonDoc doc;
    Value other;             // the parsed value otherwise (null, text, number)
    files::Stat stat;        // the file as read; kind Missing when not cacheable
};

// Reads and parses a store file as the host's json.load on a text-mode file
// does. Throws OSError, files::UnicodeDecodeError and json::ParseError.
Value read_json_file(const Root &root, const std::string &rel);

class DocCache {
public:
    static DocCache &shared();

    // The parsed file `rel` below the root (`exists` false when there is none).
    Taken take(const Root &root, const std::string &rel);
    // Returns an unchanged document that `take` handed out; the caller need
    // not hold the lock.
    void give_back(const Root &root, const std::string &rel, JsonDoc doc, const files::Stat &stat);
    // Writes the document whole (atomically) and keeps it.
    void save(const Root &root, const std::string &rel, JsonDoc doc);
    // Drops what is held for the files below the folder `prefix` (absolute).
    void forget_below(const std::string &prefix);
    // How many paths the cache keeps anything for.
    size_t paths();

    struct Impl;

private:
    DocCache();
    template <class T, class... Args>
    friend T &lifetime::immortal(Args &&...);
    Impl *impl_;
};

}  // namespace tv::store
