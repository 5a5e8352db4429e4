// Host string operations over UTF-8: lengths, slices, splitting, stripping, repr.
#include "core/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/errors.hpp"
#include "core/lifetime.hpp"
#include "core/text_unicode.hpp"

namespace tv::text {
namespace {

// A continuation byte has the form 10xxxxxx, so masking its top two bits leaves 0x80 only for
// those bytes.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A set of code points to strip: a bitmap for ASCII, a short list otherwise.
class CharSet {
public:
    // An ASCII code point cp sets bit cp % 64 of word cp / 64, so '~' (126) sets bit 62 of
    // ascii_[1]. Any other code point goes to other_, duplicates included.
    explicit CharSet(std::string_view chars) {
        size_t pos = 0;
        while (pos < chars.size()) {
            char32_t cp = next_cp(chars, pos);
            if (cp < 0x80)
                ascii_[cp / 64] |= uint64_t{1} << (cp % 64);
            else
                other_.push_back(cp);
        }
    }
    // ASCII takes one bit test; other code points need a linear scan, which stays cheap for short
    // strip sets.
    bool contains(char32_t cp) const {
        if (cp < 0x80) return (ascii_[cp / 64] >> (cp % 64)) & 1;
        for (char32_t c : other_)
            if (c == cp) return true;
        return false;
    }

private:
    std::array<uint64_t, 2> ascii_{};
    std::vector<char32_t> other_;
};

// Decodes into a copy, so `pos` moves only past code points that satisfy `pred`. Returns the
// offset of the first one that does not, or s.size() when all do.
template <class Pred>
size_t skip_leading(std::string_view s, Pred pred) {
    size_t pos = 0;
    while (pos < s.size()) {
        size_t next = pos;
        if (!pred(next_cp(s, next))) break;
        pos = next;
    }
    return pos;
}

// Never goes below `begin`, so a trailing scan cannot run back into text the leading scan already
// skipped. An all-matching string gives begin == end and an empty result.
template <class Pred>
size_t skip_trailing(std::string_view s, size_t begin, Pred pred) {
    size_t end = s.size();
    while (end > begin) {
        size_t prev = end;
        if (!pred(prev_cp(s, prev))) break;
        end = prev;
    }
    return end;
}

template <class Pred>
std::string strip_if(std::string_view s, Pred pred) {
    size_t begin = skip_leading(s, pred);
    return std::string(s.substr(begin, skip_trailing(s, begin, pred) - begin));
}

// Visits the maximal runs of non-white-space text, in order.
template <class Visit>
void for_each_word(std::string_view s, Visit visit) {
    // word_start is npos between words and holds the first byte of the current word inside one. A
    // word still open at the end is emitted after the loop.
    size_t pos = 0, word_start = std::string_view::npos;
    while (pos < s.size()) {
        size_t start = pos;
        unsigned char b = static_cast<unsigned char>(s[pos]);
        bool space;
        if (b < 0x80) {
            space = is_space(b);
            ++pos;
        } else {
            space = is_space(next_cp(s, pos));
        }
        if (space) {
            if (word_start != std::string_view::npos) {
                visit(s.substr(word_start, start - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = start;
        }
    }
    if (word_start != std::string_view::npos) visit(s.substr(word_start));
}

template <class Pred>
bool all_chars(std::string_view s, Pred pred) {
    if (s.empty()) return false;
    size_t pos = 0;
    while (pos < s.size())
        if (!pred(next_cp(s, pos))) return false;
    return true;
}

// Writes a backslash, `prefix` and exactly `digits` lowercase hex digits, most significant first:
// 0x7F with 2 digits gives \x7f.
void append_hex(std::string &out, char prefix, uint32_t value, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('\\');
    out.push_back(prefix);
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace

// Requires pos < s.size(). Overlong forms (leads C0 and C1, or a three-byte result under 0x800)
// are rejected, as are four-byte results outside 0x10000..0x10FFFF. A rejected or truncated
// sequence advances one byte and returns that byte's value. Every accepted non-ASCII code point
// takes at least two bytes, so a non-ASCII step of one byte marks a stray byte. Example: C3 A9
// gives (0x03 << 6) | 0x29 = 0xE9.
char32_t next_cp(std::string_view s, size_t &pos) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data()) + pos;
    const size_t left = s.size() - pos;
    const unsigned char b0 = p[0];
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && is_continuation(p[1])) {
        pos += 2;
        return (char32_t(b0 & 0x1F) << 6) | (p[1] & 0x3F);
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && is_continuation(p[1]) && is_continuation(p[2])) {
        char32_t cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (cp >= 0x800) {  // surrogates included: the host's strings may hold them
            pos += 3;
            return cp;
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && is_continuation(p[1]) && is_continuation(p[2]) &&
               is_continuation(p[3])) {
        char32_t cp = (char32_t(b0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) |
                      (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            pos += 4;
            return cp;
        }
    }
    ++pos;
    return b0;
}

// Requires pos > 0. Backs over at most three continuation bytes, decodes forward, and keeps the
// result only if it ends exactly at `pos`. For "a\x80" at pos 2 the decode from 'a' ends at 1, so
// byte 0x80 is returned alone and pos becomes 1.
char32_t prev_cp(std::string_view s, size_t &pos) {
    size_t start = pos - 1;
    for (int back = 0; back < 3 && start > 0 && is_continuation(static_cast<unsigned char>(s[start])); ++back)
        --start;
    size_t p = start;
    char32_t cp = next_cp(s, p);
    if (p != pos) {  // not one well-formed sequence: step back a single byte
        start = pos - 1;
        p = start;
        cp = next_cp(s, p);
    }
    pos = start;
    return cp;
}

// Surrogates take the three-byte branch, which is the form next_cp accepts back. Values above
// 0x10FFFF become U+FFFD.
void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        char b[2] = {char(0xC0 | (cp >> 6)), char(0x80 | (cp & 0x3F))};
        out.append(b, 2);
    } else if (cp < 0x10000) {
        char b[3] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)), char(0x80 | (cp & 0x3F))};
        out.append(b, 3);
    } else if (cp <= 0x10FFFF) {
        char b[4] = {char(0xF0 | (cp >> 18)), char(0x80 | ((cp >> 12) & 0x3F)), char(0x80 | ((cp >> 6) & 0x3F)),
                     char(0x80 | (cp & 0x3F))};
        out.append(b, 4);
    } else {
        out += "\xEF\xBF\xBD";  // not a code point: U+FFFD
    }
}

// Counts the bytes that are not continuation bytes, without decoding, so C3 A9 counts once.
size_t length(std::string_view s) {
    size_t n = 0;
    for (unsigned char b : s) n += !is_continuation(b);
    return n;
}

// For 61 C3 A9 62 and index 2, bytes 0 and 1 are starts 0 and 1 and byte 2 is a continuation, so 3
// is returned.
size_t byte_offset(std::string_view s, size_t cp_index) {
    size_t count = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        if (!is_continuation(static_cast<unsigned char>(s[i]))) {
            if (count == cp_index) return i;
            ++count;
        }
    }
    return s.size();
}

size_t cp_index(std::string_view s, size_t byte_pos) {
    return length(s.substr(0, std::min(byte_pos, s.size())));
}

std::string slice(std::string_view s, long long start, long long stop) {
    // The length is scanned only when an index is negative; that index then counts from the end
    // and clamps at 0. With length 5, start -2 becomes 3 and stop -10 becomes 0, giving an empty
    // slice.
    if (start < 0 || stop < 0) {
        const long long n = static_cast<long long>(length(s));
        if (start < 0) start = std::max(start + n, 0LL);
        if (stop < 0) stop = std::max(stop + n, 0LL);
    }
    if (stop <= start) return {};
    const size_t begin = byte_offset(s, static_cast<size_t>(start));
    const std::string_view rest = s.substr(begin);
    // The stop is counted within `rest` as stop - start code points, so the prefix is not scanned
    // again. "héllo" with 1 and 3 gives begin 1, then 3 bytes of "éllo", that is "él".
    return std::string(rest.substr(0, byte_offset(rest, static_cast<size_t>(stop - start))));
}

std::string slice_from(std::string_view s, long long start) {
    if (start < 0) start = std::max(start + static_cast<long long>(length(s)), 0LL);
    return std::string(s.substr(byte_offset(s, static_cast<size_t>(start))));
}

bool isspace(std::string_view s) { return all_chars(s, is_space); }
bool isalnum(std::string_view s) { return all_chars(s, is_alnum); }
bool isalpha(std::string_view s) { return all_chars(s, is_alpha); }
bool isdecimal(std::string_view s) { return all_chars(s, is_decimal); }
bool isdigit(std::string_view s) { return all_chars(s, is_digit); }
bool isnumeric(std::string_view s) { return all_chars(s, is_numeric); }

// A lowercase or titlecase code point fails at once. `cased` records whether any uppercase one was
// seen, so "A1" is true and "1" is false.
bool isupper(std::string_view s) {
    bool cased = false;
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = next_cp(s, pos);
        if (is_lower(cp) || unicode::is_titlecase(cp)) return false;
        cased = cased || is_upper(cp);
    }
    return cased;
}

bool islower(std::string_view s) {
    bool cased = false;
    size_t pos = 0;
    while (pos < s.size()) {
        char32_t cp = next_cp(s, pos);
        if (is_upper(cp) || unicode::is_titlecase(cp)) return false;
        cased = cased || is_lower(cp);
    }
    return cased;
}

// Empty words never appear: "  a  b " gives {"a", "b"} and "" gives no parts.
std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    for_each_word(s, [&](std::string_view word) { out.emplace_back(word); });
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, long long maxsplit) {
    if (sep.empty()) throw ValueError("empty separator");
    std::vector<std::string> out;
    size_t start = 0;
    // A negative maxsplit means no limit; split("a,b,c", ",", 1) gives {"a", "b,c"}. The remainder
    // is always appended, so "" gives {""}.
    for (long long n = 0; maxsplit < 0 || n < maxsplit; ++n) {
        size_t at = s.find(sep, start);
        if (at == std::string_view::npos) break;
        out.emplace_back(s.substr(start, at - start));
        start = at + sep.size();
    }
    out.emplace_back(s.substr(start));
    return out;
}

std::string strip(std::string_view s) { return strip_if(s, is_space); }

std::string lstrip(std::string_view s) { return std::string(s.substr(skip_leading(s, is_space))); }

std::string rstrip(std::string_view s) { return std::string(s.substr(0, skip_trailing(s, 0, is_space))); }

std::string strip_chars(std::string_view s, std::string_view chars) {
    const CharSet set(chars);
    return strip_if(s, [&](char32_t cp) { return set.contains(cp); });
}

std::string strip_punctuation(std::string_view s) {
    // The set is built on the first call and kept for the rest of the process in a static
    // reference.
    static const CharSet &punctuation = lifetime::immortal<const CharSet>("!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
    return strip_if(s, [](char32_t cp) { return punctuation.contains(cp); });
}

// Text after the last boundary forms a line only if it is non-empty, so "a\n" gives {"a"} and ""
// gives none. With keepends, each line keeps its terminator's bytes.
std::vector<std::string> splitlines(std::string_view s, bool keepends) {
    std::vector<std::string> out;
    size_t line_start = 0, pos = 0;
    while (pos < s.size()) {
        size_t boundary = pos;
        unsigned char b = static_cast<unsigned char>(s[pos]);
        bool is_boundary;
        if (b < 0x80) {
            is_boundary = is_line_boundary(b);
            ++pos;
            // CR LF counts as one boundary, so "a\r\nb" gives two lines, with no empty one between
            // them.
            if (b == '\r' && pos < s.size() && s[pos] == '\n') ++pos;
        } else {
            is_boundary = is_line_boundary(next_cp(s, pos));
        }
        if (is_boundary) {
            out.emplace_back(s.substr(line_start, (keepends ? pos : boundary) - line_start));
            line_start = pos;
        }
    }
    if (line_start < s.size()) out.emplace_back(s.substr(line_start));
    return out;
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for_each_word(s, [&](std::string_view word) {
        if (!out.empty()) out.push_back(' ');
        out.append(word);
    });
    return out;
}

std::string replace(std::string_view s, std::string_view old, std::string_view rep, long long count) {
    std::string out;
    // An empty `old` inserts `rep` before every code point and after the last, up to `count`
    // times. "ab" with "-" gives "-a-b-"; with count 2 it gives "-a-b".
    if (old.empty()) {
        long long done = 0;
        auto insert = [&] {
            if (count < 0 || done < count) {
                out.append(rep);
                ++done;
            }
        };
        insert();
        size_t pos = 0;
        while (pos < s.size()) {
            size_t start = pos;
            next_cp(s, pos);
            out.append(s.substr(start, pos - start));
            insert();
        }
        return out;
    }
    out.reserve(s.size());
    size_t start = 0;
    // Matches are taken left to right without overlap, so replacing "aa" with "b" in "aaa" gives
    // "ba".
    for (long long done = 0; count < 0 || done < count; ++done) {
        size_t at = s.find(old, start);
        if (at == std::string_view::npos) break;
        out.append(s.substr(start, at - start));
        out.append(rep);
        start = at + old.size();
    }
    out.append(s.substr(start));
    return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string join(const std::vector<std::string> &parts, std::string_view sep) {
    // The exact output size is computed first, so the string is allocated once.
    size_t total = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
    for (const std::string &p : parts) total += p.size();
    std::string out;
    out.reserve(total);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

bool has_surrogate(std::string_view s) {
    // A surrogate's 3-byte form is ED A0..BF xx; nothing else starts ED A0..BF.
    const char *p = s.data(), *end = s.data() + s.size();
    while ((p = static_cast<const char *>(std::memchr(p, '\xED', end - p))) != nullptr) {
        // A continuation byte of at least 0xA0 lies in A0..BF, the second bytes that make ED xx xx
        // a surrogate.
        if (end - p >= 3 && static_cast<unsigned char>(p[1]) >= 0xA0 && is_continuation(p[1]) &&
            is_continuation(p[2]))
            return true;
        ++p;
    }
    return false;
}

// Double quotes are used only when the text holds a single quote and no double quote. Otherwise
// single quotes are used, and any single quote inside is escaped.
std::string repr(std::string_view s) {
    const bool single = s.find('\'') != std::string_view::npos;
    const bool dbl = s.find('"') != std::string_view::npos;
    const char quote = single && !dbl ? '"' : '\'';
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back(quote);
    size_t pos = 0;
    while (pos < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            ++pos;
            if (b == static_cast<unsigned char>(quote) || b == '\\') {
                out.push_back('\\');
                out.push_back(static_cast<char>(b));
            } else if (b == '\t') {
                out += "\\t";
            } else if (b == '\n') {
                out += "\\n";
            } else if (b == '\r') {
                out += "\\r";
            } else if (b < 0x20 || b == 0x7F) {
                append_hex(out, 'x', b, 2);
            } else {
                out.push_back(static_cast<char>(b));
            }
            continue;
        }
        const size_t start = pos;
        const char32_t cp = next_cp(s, pos);
        if (pos - start == 1)
            append_hex(out, 'x', b, 2);  // a stray byte: never in the host's strings
        else if (is_printable(cp))
            out.append(s.substr(start, pos - start));
        else if (cp <= 0xFF)
            append_hex(out, 'x', cp, 2);
        else if (cp <= 0xFFFF)
            append_hex(out, 'u', cp, 4);
        else
            append_hex(out, 'U', cp, 8);
    }
    out.push_back(quote);
    return out;
}

}  // namespace tv::text
