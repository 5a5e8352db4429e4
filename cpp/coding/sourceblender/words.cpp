#include "coding/sourceblender/words.hpp"

#include "core/text.hpp"

namespace tv::coding::blender {

bool WordSet::add(std::string_view word) {
    if (contains(word)) return false;
    words_.emplace_back(word);
    index_.emplace(word);
    return true;
}

namespace {

inline bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Words of text that is already lower-case.
void scan_lowered(std::string_view text, const std::function<void(std::string_view)> &visit) {
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && !is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
        size_t start = i;
        while (i < n && is_word_byte(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) visit(text.substr(start, i - start));
    }
}

}  // namespace

void for_each_word(std::string_view text, const std::function<void(std::string_view)> &visit) {
    if (!text::is_ascii(text)) {
        std::string lowered = text::lower(text);
        scan_lowered(lowered, visit);
        return;
    }
    std::string word;
    size_t i = 0, n = text.size();
    while (i < n) {
        while (i < n && !is_word_byte(static_cast<unsigned char>(ascii_lower(text[i])))) ++i;
        size_t start = i;
        bool has_upper = false;
        while (i < n) {
            char c = text[i];
            if (c >= 'A' && c <= 'Z')
                has_upper = true;
            else if (!is_word_byte(static_cast<unsigned char>(c)))
                break;
            ++i;
        }
        if (i == start) continue;
        if (!has_upper) {
            visit(text.substr(start, i - start));
            continue;
        }
        word.assign(text.substr(start, i - start));
        for (char &c : word) c = ascii_lower(c);
        visit(word);
    }
}

bool lowered_contains(std::string_view text, std::string_view needle) {
    if (needle.empty()) return true;
    if (!text::is_ascii(text)) return text::lower(text).find(needle) != std::string::npos;
    if (needle.size() > text.size()) return false;
    // ASCII text: compare case-insensitively in place (a non-ASCII needle
    // byte never equals a byte of ASCII text).
    const char first = needle[0];
    const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
    size_t last = text.size() - needle.size();
    for (size_t i = 0; i <= last; ++i) {
        char c = text[i];
        if (c != first && c != first_upper) continue;
        size_t j = 1;
        while (j < needle.size() && ascii_lower(text[i + j]) == needle[j]) ++j;
        if (j == needle.size()) return true;
    }
    return false;
}

}  // namespace tv::coding::blender
