// What the flow nodes show, and the module's small extension table.
#include "coding/flowsketch.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::flowsketch {

namespace {

// The first two lines of `s` as the host's splitlines() gives them, without
// splitting the rest. `second` is nullopt when there is only one line.
struct FirstLines {
    std::string_view first;
    std::optional<std::string_view> second;
};

// End of the line that starts at `from`, and where the next line starts.
std::pair<size_t, size_t> line_end(std::string_view s, size_t from) {
    size_t pos = from;
    while (pos < s.size()) {
        size_t at = pos;
        char32_t cp = text::next_cp(s, pos);
        if (text::is_line_boundary(cp)) {
            if (cp == U'\r' && pos < s.size() && s[pos] == '\n') ++pos;
            return {at, pos};
        }
    }
    return {s.size(), s.size()};
}

FirstLines first_lines(std::string_view s) {
    auto [end1, next] = line_end(s, 0);
    FirstLines out{s.substr(0, end1), std::nullopt};
    if (next < s.size()) {
        auto [end2, after] = line_end(s, next);
        (void)after;
        out.second = s.substr(next, end2 - next);
    }
    return out;
}

}  // namespace

std::string truncate_content(std::string_view content, int64_t max_length) {
    if (content.empty()) return {};
    FirstLines lines = first_lines(content);
    std::string result = text::strip(lines.first);
    if (!lines.second) return text::slice(result, 0, max_length);
    if (lines.second->find("\"\"\"") != std::string_view::npos) {
        result += ' ';
        result += text::strip(*lines.second);
    }
    if (static_cast<int64_t>(text::length(result)) > max_length)
        return text::slice(result, 0, max_length) + "...";
    return result;
}

std::string file_label(std::string_view file_path) { return paths::basename(file_path); }

std::string detect_language(std::string_view file_path) {
    std::string ext = text::lower(paths::splitext(file_path).second);
    if (ext == ".py") return "python";
    if (ext == ".js") return "javascript";
    if (ext == ".ts") return "typescript";
    if (ext == ".html") return "html";
    return "other";
}

}  // namespace tv::coding::flowsketch
