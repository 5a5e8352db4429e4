/*
 * Implements the ordered word set and the three text scans: splitting text into words, summarizing
 * which bytes it holds, and testing whether it contains a lower-case needle. Each scan works in
 * place on ASCII text, folding A-Z with ascii_lower. Any non-ASCII byte sends it to text::lower on
 * the whole text, or to a summary with every bit set, so the result equals what lowering first
 * would give.
 */
#include "coding/sourceblender/words.hpp"

#include <cstring>

#include "core/text.hpp"

namespace tv::coding::blender {

bool WordSet::add(std::string_view word) {
    // The contains check keeps duplicates out of words_, so words_ and index_ hold the same words,
    // and a repeated word keeps its first position.
    if (contains(word)) return false;
    words_.emplace_back(word);
    index_.emplace(word);
    return true;
}

namespace {

// Only lower-case letters count, so callers fold case before testing a byte.
inline bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Adding 32 maps 'A'..'Z' onto 'a'..'z'; every other byte, non-ASCII ones included, comes back
// unchanged.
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
        // has_upper decides whether the word can be handed out as a view of `text` or must first
        // be copied into `word` and lowered.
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
        // `word` is reused across words, so its buffer grows rarely; the view `visit` receives is
        // valid only during that call.
        word.assign(text.substr(start, i - start));
        for (char &c : word) c = ascii_lower(c);
        visit(word);
    }
}

uint64_t lowered_byte_bits(std::string_view text) {
    uint64_t bits = 0;
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return ~uint64_t(0);
        // Masking with 63 folds each byte into bits 0..63: 'a' (97) sets bit 33, and 'A' is
        // lowered to 'a' first, so it sets the same bit.
        bits |= uint64_t(1) << (static_cast<unsigned char>(ascii_lower(c)) & 63);
    }
    return bits;
}

bool lowered_contains(std::string_view text, std::string_view needle, bool ascii) {
    if (needle.empty()) return true;
    if (!ascii) return text::lower(text).find(needle) != std::string::npos;
    if (needle.size() > text.size()) return false;
    // ASCII text: compare case-insensitively in place (a non-ASCII needle
    // byte never equals a byte of ASCII text).
    auto matches_at = [&](size_t i) {
        for (size_t j = 0; j < needle.size(); ++j)
            if (ascii_lower(text[i + j]) != needle[j]) return false;
        return true;
    };
    // The size check above keeps this subtraction from wrapping; `last` is the final start
    // position at which the whole needle still fits.
    const size_t last = text.size() - needle.size();
    // A byte that is no letter matches only itself: find it with memchr and
    // check the needle around it (routes and paths hold "/", ".", "_").
    size_t anchor = 0;
    while (anchor < needle.size() && needle[anchor] >= 'a' && needle[anchor] <= 'z') ++anchor;
    if (anchor < needle.size()) {
        const char *base = text.data();
        // `end` is one past the last place needle[anchor] can sit in a full match. For text of 10
        // bytes and needle "a/b" (anchor 1), last is 7 and the search covers positions 1..8, so
        // match starts stay within 0..7.
        const char *end = base + last + anchor + 1;
        for (const char *p = base + anchor; p < end;) {
            p = static_cast<const char *>(std::memchr(p, needle[anchor], static_cast<size_t>(end - p)));
            if (!p) return false;
            if (matches_at(static_cast<size_t>(p - base) - anchor)) return true;
            ++p;
        }
        return false;
    }
    // Every needle byte is a-z here, so first - 32 is its upper-case form, and only a text byte
    // equal to either can start a match.
    const char first = needle[0], first_upper = static_cast<char>(first - 32);
    for (size_t i = 0; i <= last; ++i)
        if ((text[i] == first || text[i] == first_upper) && matches_at(i)) return true;
    return false;
}

}  // namespace tv::coding::blender
