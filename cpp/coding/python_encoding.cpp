/*
 * Finds the codec that a Python file's first or second line declares, and reads the file's bytes
 * with it. `declared_encoding` splits off lines with `first_line` and reads a name with
 * `coding_name`, which looks only at lines whose first non-blank character is "#"; `normal_name`
 * then folds the name. `python_file_text` asks the caller's decoder only for a codec other than
 * utf-8. It keeps the decoded text only when that text still declares the same codec; otherwise it
 * reads the bytes as UTF-8 with replacement.
 */
#include "coding/python_encoding.hpp"

#include <algorithm>
#include <utility>

#include "core/files.hpp"
#include "core/utf8_valid.hpp"

namespace tv::coding {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

// The first line of `bytes` without its end, and the rest after that end.
std::pair<std::string_view, std::string_view> first_line(std::string_view bytes) {
    // "\r\n" counts as one end, so the rest does not begin with an empty line: "a\r\nb" gives end
    // 1 and next 3, so the parts are "a" and "b".
    const size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) return {bytes, {}};
    const size_t next = end + ((bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n') ? 2 : 1);
    return {bytes.substr(0, end), bytes.substr(next)};
}

// Where the comment of a line that holds nothing else starts, or npos.
size_t comment_start(std::string_view line) {
    size_t at = 0;
    while (at < line.size() && is_blank(line[at])) ++at;
    // A "#" that follows code does not count, so `x = 1  # coding: latin-1` declares nothing.
    return at < line.size() && line[at] == '#' ? at : std::string_view::npos;
}

// The name after the first "coding:" or "coding=" of the line's comment that
// a name follows.
std::optional<std::string_view> coding_name(std::string_view line) {
    const size_t hash = comment_start(line);
    if (hash == std::string_view::npos) return std::nullopt;
    constexpr std::string_view kCoding = "coding";
    // Each "coding" after the "#" is tried in turn, and one without ":" or "=" or without a name
    // after it is passed over. "# coding coding=cp1252" skips the first "coding" (a space follows
    // it) and yields "cp1252".
    for (size_t at = line.find(kCoding, hash + 1); at != std::string_view::npos; at = line.find(kCoding, at + 1)) {
        size_t p = at + kCoding.size();
        if (p >= line.size() || (line[p] != ':' && line[p] != '=')) continue;
        ++p;
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
        const size_t begin = p;
        while (p < line.size() && is_name_char(line[p])) ++p;
        if (p > begin) return line.substr(begin, p - begin);
    }
    return std::nullopt;
}

// The host's normal name of the codecs it knows itself; others as written.
std::string normal_name(std::string_view name) {
    std::string head;
    // Only the first 12 characters are folded to lower case with "_" as "-". That is enough to
    // compare against every known prefix plus its "-": "UTF_8_sig" becomes "utf-8-sig" and gives
    // "utf-8".
    for (char c : name.substr(0, 12)) head += c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    const std::string_view h = head;
    if (h == "utf-8" || h.starts_with("utf-8-")) return "utf-8";
    for (std::string_view latin : {"latin-1", "iso-8859-1", "iso-latin-1"}) {
        // A longer name matches only when "-" follows the prefix: "latin-1-x" gives "iso-8859-1",
        // while "latin-10" is returned as it was written.
        if (h == latin || (h.starts_with(latin) && h.size() > latin.size() && h[latin.size()] == '-'))
            return "iso-8859-1";
    }
    return std::string(name);
}

bool is_utf8(std::string_view bytes) {
    utf8::Invalid bad{};
    // The line is valid only when the first invalid position is its end; encoded surrogates count
    // as invalid.
    return utf8::first_invalid<utf8::Surrogates::Refused>(bytes, bad) == bytes.size();
}

std::string as_any_text_file(std::string_view bytes) {
    return files::universal_newlines(files::decode_utf8_replace(bytes));
}

}  // namespace

std::optional<std::string> declared_encoding(std::string_view bytes) {
    if (bytes.starts_with(kByteOrderMark)) return std::nullopt;
    const auto [first, rest] = first_line(bytes);
    if (auto name = coding_name(first)) return normal_name(*name);
    const bool blank_or_comment = comment_start(first) != std::string_view::npos ||
                                  std::all_of(first.begin(), first.end(), is_blank);
    // The second line is read only after a first line that is blank or a comment and valid UTF-8,
    // and only when a second line exists.
    if (!blank_or_comment || !is_utf8(first) || rest.empty()) return std::nullopt;
    if (auto name = coding_name(first_line(rest).first)) return normal_name(*name);
    return std::nullopt;
}

std::string python_file_text(std::string_view bytes, const CodecDecoder &decode) {
    const std::optional<std::string> codec = declared_encoding(bytes);
    if (!codec || *codec == "utf-8") return as_any_text_file(bytes);
    const std::optional<std::string> text = decode(*codec, bytes);
    // A decoder failure, or decoded text that no longer declares this codec, compares unequal to
    // `codec` and falls back to plain reading.
    if (!text || declared_encoding(*text) != codec) return as_any_text_file(bytes);
    return files::universal_newlines(*text);
}

}  // namespace tv::coding
