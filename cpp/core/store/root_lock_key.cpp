#include "core/store/root_lock_key.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os_names.hpp"
#include "core/paths.hpp"

namespace tv::store {

namespace {

// The links one lookup follows at most, as Linux does (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

using Parts = std::vector<std::string>;

// Adds the names of `path` between slashes, leaving out "" and ".".
void add_parts(Parts &parts, std::string_view path) {
    while (!path.empty()) {
        const size_t end = std::min(path.find('/'), path.size());
        const std::string_view name = path.substr(0, end);
        if (!name.empty() && name != ".") parts.emplace_back(name);
        path.remove_prefix(std::min(end + 1, path.size()));
    }
}

// parts[from, to) joined by "/", from the system's root when `from` is 0.
std::string joined(const Parts &parts, size_t from, size_t to) {
    std::string out = from == 0 ? "/" : "";
    for (size_t i = from; i < to; ++i) {
        if (i > from) out += '/';
        out += parts[i];
    }
    return out;
}

// The target of the link at `at`; nullopt with errno set when it cannot be read.
std::optional<std::string> link_target(const std::string &at) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(at.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Takes off each missing name that a ".." follows in parts[from, end), all of
// which are missing; true if any was.
bool drop_names_before_dotdot(Parts &parts, size_t from) {
    Parts rest;
    bool dropped = false;
    for (size_t i = from; i < parts.size(); ++i) {
        if (parts[i] == ".." && !rest.empty() && rest.back() != "..") {
            rest.pop_back();
            dropped = true;
        } else {
            rest.push_back(std::move(parts[i]));
        }
    }
    parts.resize(from);
    for (auto &name : rest) parts.push_back(std::move(name));
    return dropped;
}

// The key of the absolute path `path` (the system's bytes) that is missing
// or a link, whose last `plain` names are never followed as links; nullopt
// for a path that has no key on the disk. `missing`: the whole path was just
// found missing. One lstat per level walked up, one stat and a readlink per
// link followed.
std::optional<std::string> key_through_links(const std::string &path, size_t plain, bool missing) {
    Parts parts;
    add_parts(parts, path);
    for (int links = 0;;) {
        // The nearest level that exists, from the whole path up.
        size_t n = parts.size() - (missing && !parts.empty() ? 1 : 0);
        missing = false;
        struct stat st;
        while (::lstat(joined(parts, 0, n).c_str(), &st) != 0) {
            if ((errno != ENOENT && errno != ENOTDIR) || n == 0) return std::nullopt;
            --n;
        }
        // A link there (not in `below`) stands for where it points.
        if (S_ISLNK(st.st_mode) && n + plain <= parts.size()) {
            const std::string at = joined(parts, 0, n);
            struct stat target;
            if (::stat(at.c_str(), &target) == 0) {
                st = target;
            } else {
                if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;  // a loop the system found, ...
                if (++links > kMaxLinks) return std::nullopt;                  // ... or one it would find
                const std::optional<std::string> to = link_target(at);
                if (!to) {
                    if (errno == EINVAL || errno == ENOENT) continue;  // no longer a link: look again
                    return std::nullopt;
                }
                Parts through(parts.begin(), parts.begin() + (to->starts_with('/') ? 0 : n - 1));
                add_parts(through, *to);
                through.insert(through.end(), parts.begin() + n, parts.end());
                parts = std::move(through);
                continue;
            }
        }
        if (n == parts.size()) return folder_key_of(st);
        // parts[n, end) are all missing: ".." there is textual until they are made.
        if (drop_names_before_dotdot(parts, n)) continue;
        return folder_key_of(st) + "/" + joined(parts, n, parts.size());
    }
}

// The key of `path` as key_through_links, most often with one lstat: a
// folder that exists and is no link.
std::optional<std::string> key_on_disk(const std::string &path, const std::string &below) {
    struct stat st;
    const bool found = ::lstat(path.c_str(), &st) == 0;
    if (found && (!S_ISLNK(st.st_mode) || !below.empty())) return folder_key_of(st);
    if (!found && errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    Parts plain;
    add_parts(plain, below);
    return key_through_links(path, plain.size(), !found);
}

}  // namespace

std::string folder_key_of(const struct stat &st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

std::string folder_key(const std::string &base, const std::string &below) {
    const std::string path = below.empty() ? base : paths::join(base, below);
    std::optional<std::string> key;
    try {
        const std::string at = files::os_bytes(path);
        if (at.find('\0') == std::string::npos) key = key_on_disk(at, below);
    } catch (const std::exception &) {
        // a path the system cannot take
    }
    return key ? *key : "path " + paths::normpath(path);
}

}  // namespace tv::store
