#include "core/os_names.hpp"

#include "core/errors.hpp"
#include "core/utf8_valid.hpp"

namespace tv::files {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The code point of the lone surrogate whose 3-byte form starts at `i`, or 0.
char32_t surrogate_at(std::string_view s, size_t i) {
    if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    if (b1 < 0xA0 || b1 > 0xBF || !is_continuation(b2)) return 0;
    return 0xD000 | char32_t(b1 & 0x3F) << 6 | char32_t(b2 & 0x3F);
}

bool is_escape(char32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

// The host's encoder fails on the first surrogate it cannot escape; the
// error spans from there to the end of that run of surrogates.
[[noreturn]] void encode_error(std::string_view text, size_t bad) {
    size_t start = 0;
    for (size_t k = 0; k < bad; ++k) start += !is_continuation(static_cast<unsigned char>(text[k]));
    size_t end = start;
    for (size_t i = bad; surrogate_at(text, i); i += 3) ++end;
    throw UnicodeEncodeError(std::string(text), start, end);
}

}  // namespace

std::string os_bytes(std::string_view text) {
    size_t i = text.find('\xED');
    if (i == std::string_view::npos) return std::string(text);
    std::string out(text.substr(0, i));
    while (i < text.size()) {
        const char32_t cp = surrogate_at(text, i);
        if (!cp) {
            out += text[i++];
            continue;
        }
        if (!is_escape(cp)) encode_error(text, i);
        out += static_cast<char>(cp & 0xFF);
        i += 3;
    }
    return out;
}

std::string os_text(std::string_view bytes) {
    utf8::Invalid bad;
    size_t i = utf8::first_invalid<utf8::Surrogates::Refused>(bytes, bad);
    if (i == bytes.size()) return std::string(bytes);
    std::string out(bytes.substr(0, i));
    while (i < bytes.size()) {
        const auto *p = reinterpret_cast<const unsigned char *>(bytes.data()) + i;
        const size_t len = utf8::sequence_at<utf8::Surrogates::Refused>(p, bytes.size() - i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        // U+DC00 + b for b in 0x80..0xFF: ED B2 80..ED B3 BF.
        const unsigned char b = p[0];
        out += '\xED';
        out += static_cast<char>(0xB0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3F));
        ++i;
    }
    return out;
}

}  // namespace tv::files
