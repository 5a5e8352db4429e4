#include "core/paths.hpp"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <utf8proc.h>

#include "core/files.hpp"
#include "core/os_names.hpp"
#include "core/text.hpp"

namespace tv::paths {

namespace {

// The leading slashes that survive normalisation: exactly two are kept
// (POSIX leaves "//" implementation-defined), one or three and more give one.
size_t root_slashes(std::string_view p) {
    if (p.empty() || p[0] != '/') return 0;
    if (p.size() >= 2 && p[1] == '/' && (p.size() == 2 || p[2] != '/')) return 2;
    return 1;
}

std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos <= p.size()) {
        size_t slash = p.find('/', pos);
        if (slash == std::string_view::npos) slash = p.size();
        out.push_back(p.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return out;
}

std::string assemble(size_t slashes, const std::vector<std::string_view> &parts) {
    std::string out(slashes, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '/';
        out.append(parts[i]);
    }
    return out;
}

// str(Path(p)): empty and "." segments dropped, ".." kept, "" -> ".".
std::string pathlib_text(std::string_view p) {
    std::vector<std::string_view> kept;
    for (std::string_view c : components(p))
        if (!c.empty() && c != ".") kept.push_back(c);
    std::string out = assemble(root_slashes(p), kept);
    return out.empty() ? "." : out;
}

// Letters of any script and characters with a numeric value: the host's
// str.isalnum(). The system's Unicode tables may lag the host's by a
// version; CJK Extension I (Unicode 15.1, all letters) is added by hand.
bool is_letter_or_numeric(char32_t cp) {
    if (cp >= 0x2EBF0 && cp <= 0x2EE5D) return true;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
        return true;
    default:
        return false;
    }
}

// Length of the code point at s[pos], counting a surrogate in its 3-byte form
// as one code point (host strings may carry them) and any other invalid byte
// as one; sets cp to -1 for such non-characters.
size_t code_point_at(std::string_view s, size_t pos, utf8proc_int32_t &cp) {
    auto *bytes = reinterpret_cast<const utf8proc_uint8_t *>(s.data()) + pos;
    utf8proc_ssize_t n = utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(s.size() - pos), &cp);
    if (n > 0) return static_cast<size_t>(n);
    cp = -1;
    bool surrogate = s.size() - pos >= 3 && bytes[0] == 0xED && bytes[1] >= 0xA0 &&
                     bytes[1] <= 0xBF && (bytes[2] & 0xC0) == 0x80;
    return surrogate ? 3 : 1;
}

}  // namespace

std::string normpath(std::string_view p) {
    if (p.empty()) return ".";
    const size_t slashes = root_slashes(p);
    std::vector<std::string_view> kept;
    for (std::string_view c : components(p)) {
        if (c.empty() || c == ".") continue;
        if (c != "..") {
            kept.push_back(c);
        } else if (!kept.empty() && kept.back() != "..") {
            kept.pop_back();
        } else if (slashes == 0) {
            kept.push_back(c);  // a relative path keeps its leading ".."
        }
    }
    std::string out = assemble(slashes, kept);
    return out.empty() ? "." : out;
}

std::string abspath(std::string_view p) {
    if (!p.empty() && p[0] == '/') return pathlib_text(p);
    std::string text = pathlib_text(p);
    if (text == ".") return pathlib_text(cwd());
    return pathlib_text(join(cwd(), text));
}

std::string basename(std::string_view p) {
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirname(std::string_view p) {
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return "";
    std::string_view head = p.substr(0, slash + 1);
    if (head.find_first_not_of('/') == std::string_view::npos) return std::string(head);
    size_t end = head.find_last_not_of('/');
    return std::string(head.substr(0, end + 1));
}

std::pair<std::string, std::string> splitext(std::string_view p) {
    size_t slash = p.rfind('/');
    size_t dot = p.rfind('.');
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
        // Dots that open the name start no extension.
        for (size_t i = name_start; i < dot; ++i)
            if (p[i] != '.') return {std::string(p.substr(0, dot)), std::string(p.substr(dot))};
    }
    return {std::string(p), ""};
}

std::string join(std::string_view a, std::string_view b) {
    if (!b.empty() && b[0] == '/') return std::string(b);
    std::string out(a);
    if (!out.empty() && out.back() != '/') out += '/';
    out.append(b);
    return out;
}

std::string cwd() {
    std::vector<char> buf(256);
    while (getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) throw files::OSError(errno);
        buf.resize(buf.size() * 2);
    }
    return files::os_text(buf.data());  // os.getcwd() decodes as os.fsdecode
}

std::string agent_folder_name(std::string_view agent_id) {
    std::string out;
    out.reserve(agent_id.size());
    size_t pos = 0;
    while (pos < agent_id.size()) {
        utf8proc_int32_t cp;
        size_t n = code_point_at(agent_id, pos, cp);
        bool keep = cp == '-' || cp == '_' || (cp >= 0 && is_letter_or_numeric(static_cast<char32_t>(cp)));
        if (keep)
            out.append(agent_id.substr(pos, n));
        else
            out += '_';
        pos += n;
    }
    return out;
}

std::optional<std::string> child_within(std::string_view root, std::string_view name) {
    if (name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::nullopt;
    return join(root, name);
}

std::vector<std::string> virtual_segments(std::string_view path) {
    return text::split(text::strip_chars(path, "/"), "/");
}

}  // namespace tv::paths
