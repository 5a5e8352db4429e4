/*
 * Gives the engine one process-wide FileSystem that tests can swap, the OSError its calls throw,
 * and the by-path defaults of the store-file calls. fs() reads a raw pointer that set_fs publishes
 * with release order under a mutex; set_fs also keeps every system it ever installed in a list, so
 * a reference handed out earlier stays usable after a swap. OSError builds its message once, in
 * the host's format, and quotes paths with a repr that escapes control characters, unprintable
 * code points and undecodable bytes. The store-file defaults join root.path and rel and call the
 * plain virtual methods, so a test system need only override those.
 */
#include "core/files.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <utf8proc.h>

#include "core/lifetime.hpp"
#include "core/paths.hpp"

namespace tv::files {

namespace {

// The host's repr() of a str, as it shows file names in error texts. A byte
// that is not UTF-8 shows as the surrogate the host's file-system decoding
// gives it ('\udcff').
// The system's Unicode tables may lag the host's by a version; CJK
// Extension I (Unicode 15.1, all printable letters) is added by hand.
bool is_printable(char32_t cp) {
    // The range is tested before the category lookup, so these code points count as printable
    // whatever category the library gives them.
    if (cp >= 0x2EBF0 && cp <= 0x2EE5D) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
        // Of the control, format, surrogate, private-use, unassigned and separator categories only
        // the plain space prints as itself; U+00A0, a Zs, comes out as \xa0.
        return cp == ' ';
    default:
        return true;
    }
}

void append_escape(std::string &out, char32_t cp) {
    char buf[12];
    if (cp <= 0xFF)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp <= 0xFFFF)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

std::string python_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    // Single quotes unless the text holds a single quote and no double quote, so it's is shown as
    // "it's". Only the chosen quote character is escaped below.
    const char quote = has_single && !has_double ? '"' : '\'';
    std::string out(1, quote);
    const auto *p = reinterpret_cast<const utf8proc_uint8_t *>(s.data());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c == quote || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c == '\t') {
                out += "\\t";
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c < 0x20 || c == 0x7F) {
                append_escape(out, c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        utf8proc_int32_t cp;
        // Returns the length of one valid UTF-8 sequence starting at i, or a negative value when
        // the bytes there do not form one.
        utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n > 0) {
            if (is_printable(static_cast<char32_t>(cp)))
                out.append(s.substr(i, static_cast<size_t>(n)));
            else
                append_escape(out, static_cast<char32_t>(cp));
            i += static_cast<size_t>(n);
        } else if (c == 0xED && s.size() - i >= 3 && p[i + 1] >= 0xA0 && p[i + 1] <= 0xBF &&
                   (p[i + 2] & 0xC0) == 0x80) {
            // A lone surrogate carried in its 3-byte form.
            append_escape(out, 0xD000 | ((p[i + 1] & 0x3Fu) << 6) | (p[i + 2] & 0x3Fu));
            i += 3;
        } else {
            append_escape(out, 0xDC00 | c);
            ++i;
        }
    }
    out += quote;
    return out;
}

std::string strerror_text(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);  // GNU variant: returns the text
}

std::string os_error_text(int err, const std::string &reason, const std::string &path,
                          const std::string &path2, bool has_path, bool has_path2) {
    // With err 2, reason R and path x the text is "[Errno 2] R: 'x'". An err of 0 ignores the
    // reason and gives "[Errno None] None".
    std::string out = err ? "[Errno " + std::to_string(err) + "] " + reason : "[Errno None] None";
    // The flags, not emptiness, decide whether a path is shown, so an empty path still prints as
    // ''.
    if (has_path) out += ": " + python_repr(path);
    if (has_path2) out += " -> " + python_repr(path2);
    return out;
}

// The process-wide file system. Every one ever installed is kept alive, so a
// reference from fs() never dangles when a test swaps it mid-call.
struct Installed {
    // Guards kept and current; raw is read without it by fs().
    lifetime::Mutex mutex;
    // Only ever grows, so every system installed stays owned for the life of the process.
    std::vector<std::shared_ptr<FileSystem>> kept;
    std::shared_ptr<FileSystem> current;
    // The pointer fs() hands out; it always names the system in current.
    std::atomic<FileSystem *> raw{nullptr};

    // A swap gone with the fork may have left the list half changed: it is
    // forgotten, and with it every system ever installed is kept alive, so
    // the one fs() gives stays current, owned by that list.
    void after_fork_child() noexcept {
        // Nothing needs repair unless the mutex was held when the process forked.
        if (!mutex.held_at_fork()) return;
        lifetime::renew(kept);
        lifetime::renew(current);
        // The aliasing constructor with an empty owner makes current point at the raw system
        // without owning it or touching any count; ownership stays with the systems that kept
        // still holds.
        current = std::shared_ptr<FileSystem>(std::shared_ptr<FileSystem>(), raw.load());
    }
    lifetime::ForkHook fork_hook{this};
};

Installed &installed() {
    // A function-local static is initialised once even under concurrent first calls; the real
    // system becomes the first entry of kept.
    static Installed &state = [&]() -> Installed & {
        auto &s = lifetime::immortal<Installed>();  // fs() may run during exit
        s.current = real_fs();
        s.kept.push_back(s.current);
        s.raw.store(s.current.get(), std::memory_order_release);
        return s;
    }();
    return state;
}

}  // namespace

OSError::OSError(int err, std::string reason, std::string path, std::string path2, bool has_path,
                 bool has_path2)
    : std::runtime_error(os_error_text(err, reason, path, path2, has_path, has_path2)),
      err(err), path(std::move(path)), path2(std::move(path2)), reason(std::move(reason)),
      has_path(has_path), has_path2(has_path2) {}

OSError::OSError(int err, std::string path)
    : OSError(err, err ? strerror_text(err) : "", std::move(path), "", true, false) {}

OSError::OSError(int err, std::string path, std::string path2)
    : OSError(err, strerror_text(err), std::move(path), std::move(path2), true, true) {}

OSError::OSError(int err) : OSError(err, strerror_text(err), "", "", false, false) {}

OSError OSError::with_reason(int err, std::string reason, std::string path) {
    return OSError(err, std::move(reason), std::move(path), "", true, false);
}

// The acquire load pairs with the release stores in installed() and set_fs, so the system it
// returns is seen fully built.
FileSystem &fs() { return *installed().raw.load(std::memory_order_acquire); }

std::shared_ptr<FileSystem> set_fs(std::shared_ptr<FileSystem> replacement) {
    if (!replacement) replacement = real_fs();
    Installed &state = installed();
    std::lock_guard lock(state.mutex);
    // A system already in kept is not added again, so swapping back and forth does not grow the
    // list.
    if (std::find(state.kept.begin(), state.kept.end(), replacement) == state.kept.end())
        state.kept.push_back(replacement);
    std::shared_ptr<FileSystem> previous = std::move(state.current);
    state.current = std::move(replacement);
    // Published only after current holds the replacement. The returned previous system also stays
    // in kept, so a reference taken before the swap still works.
    state.raw.store(state.current.get(), std::memory_order_release);
    return previous;
}

bool same_file(const Stat &a, const Stat &b) {
    // A generation of 0 means unknown, so such a stat never matches, not even itself. Only regular
    // files can match.
    return a.generation != 0 && a.generation == b.generation && a.kind == Kind::Regular && b.kind == a.kind &&
           a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns && a.inode == b.inode &&
           a.device == b.device;
}

// --- Store-file defaults: the plain calls on the joined path -----------------

std::string FileSystem::read_below(const Folder &root, const std::string &rel) {
    return read_bytes(paths::join(root.path, rel));
}

Stat FileSystem::write_below(const Folder &root, const std::string &rel, std::string_view data) {
    write_atomic(paths::join(root.path, rel), data);
    // The default stats the path after the write.
    return stat_below(root, rel);
}

Stat FileSystem::write_below_pieces(const Folder &root, const std::string &rel, const TextPieces &produce) {
    std::string text;
    // The whole text is gathered in memory before the single write.
    produce([&](std::string_view piece) { text += piece; });
    return write_below(root, rel, text);
}

Stat FileSystem::stat_below(const Folder &root, const std::string &rel) {
    return stat(paths::join(root.path, rel));
}

void FileSystem::make_dirs_below(const Folder &root, const std::string &rel) {
    make_dirs(paths::join(root.path, rel));
}

void FileSystem::remove_below(const Folder &root, const std::string &rel) {
    remove_file(paths::join(root.path, rel));
}

bool FileSystem::rename_below(const Folder &root, const std::string &rel, const std::string &new_name) {
    const std::string from = paths::join(root.path, rel);
    // The new name is placed in the folder of rel: rel "a/b.json" with new_name "c.json" renames
    // root/a/b.json to root/a/c.json.
    const std::string to = paths::join(paths::dirname(from), new_name);
    // stat reports Missing on any error, so a target that cannot be stat'ed counts as free.
    if (stat(to).kind != Kind::Missing) return false;
    rename(from, to);
    return true;
}

std::vector<std::string> FileSystem::list_dir_below(const Folder &root, const std::string &rel) {
    return list_dir(paths::join(root.path, rel));
}

void FileSystem::remove_tree_below(const Folder &root, const std::string &rel) {
    remove_tree(paths::join(root.path, rel));
}

void FileSystem::read_blocks(const std::string &path, size_t, const std::function<void(std::string_view)> &take) {
    // The block size is ignored: take is called once with the whole file.
    take(read_bytes(path));
}

// The default removes nothing and reports 0.
size_t FileSystem::clean_dead_temps_below(const Folder &, const std::string &) { return 0; }

size_t FileSystem::clean_dead_temps_tree_below(const Folder &, const std::string &, int) { return 0; }

bool exists(const std::string &path) { return fs().stat(path).kind != Kind::Missing; }
bool is_file(const std::string &path) { return fs().stat(path).kind == Kind::Regular; }
bool is_dir(const std::string &path) { return fs().stat(path).kind == Kind::Directory; }

std::string read_text_replace(const std::string &path) {
    // Decoding comes first, then "\r\n" and "\r" become "\n" in the decoded text.
    return universal_newlines(decode_utf8_replace(fs().read_bytes(path)));
}

std::string read_text_strict(const std::string &path) {
    return universal_newlines(decode_utf8_strict(fs().read_bytes(path)));
}

}  // namespace tv::files
