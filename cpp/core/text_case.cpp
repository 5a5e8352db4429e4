// str.lower() and str.upper(): full case mapping as the host does it.
//
// utf8proc gives the simple (one-to-one) mappings; the host adds the
// unconditional SpecialCasing entries ("ß" -> "SS", "İ" -> "i̇") and the final
// sigma rule, and nothing else (no language-specific rules).
#include "core/text.hpp"
#include "core/text_unicode.hpp"

#include <algorithm>

#include <utf8proc.h>

namespace tv::text {
namespace {

// Characters whose uppercase is more than one code point.
struct MultiUpper {
    char32_t cp;
    // Holds up to three code points of the uppercase, padded with zeros that upper() skips.
    char32_t to[3];
};
// Must stay sorted by cp, because upper() finds entries by binary search and an entry out of order
// would be missed. Each entry gives the full uppercase, so 0x00DF gives two S's and 0xFB03 gives
// F, F, I.
constexpr MultiUpper kMultiUpper[] = {
    {0x00DF, {0x0053, 0x0053}},
    {0x0149, {0x02BC, 0x004E}},
    {0x01F0, {0x004A, 0x030C}},
    {0x0390, {0x0399, 0x0308, 0x0301}},
    {0x03B0, {0x03A5, 0x0308, 0x0301}},
    {0x0587, {0x0535, 0x0552}},
    {0x1E96, {0x0048, 0x0331}},
    {0x1E97, {0x0054, 0x0308}},
    {0x1E98, {0x0057, 0x030A}},
    {0x1E99, {0x0059, 0x030A}},
    {0x1E9A, {0x0041, 0x02BE}},
    {0x1F50, {0x03A5, 0x0313}},
    {0x1F52, {0x03A5, 0x0313, 0x0300}},
    {0x1F54, {0x03A5, 0x0313, 0x0301}},
    {0x1F56, {0x03A5, 0x0313, 0x0342}},
    {0x1F80, {0x1F08, 0x0399}},
    {0x1F81, {0x1F09, 0x0399}},
    {0x1F82, {0x1F0A, 0x0399}},
    {0x1F83, {0x1F0B, 0x0399}},
    {0x1F84, {0x1F0C, 0x0399}},
    {0x1F85, {0x1F0D, 0x0399}},
    {0x1F86, {0x1F0E, 0x0399}},
    {0x1F87, {0x1F0F, 0x0399}},
    {0x1F88, {0x1F08, 0x0399}},
    {0x1F89, {0x1F09, 0x0399}},
    {0x1F8A, {0x1F0A, 0x0399}},
    {0x1F8B, {0x1F0B, 0x0399}},
    {0x1F8C, {0x1F0C, 0x0399}},
    {0x1F8D, {0x1F0D, 0x0399}},
    {0x1F8E, {0x1F0E, 0x0399}},
    {0x1F8F, {0x1F0F, 0x0399}},
    {0x1F90, {0x1F28, 0x0399}},
    {0x1F91, {0x1F29, 0x0399}},
    {0x1F92, {0x1F2A, 0x0399}},
    {0x1F93, {0x1F2B, 0x0399}},
    {0x1F94, {0x1F2C, 0x0399}},
    {0x1F95, {0x1F2D, 0x0399}},
    {0x1F96, {0x1F2E, 0x0399}},
    {0x1F97, {0x1F2F, 0x0399}},
    {0x1F98, {0x1F28, 0x0399}},
    {0x1F99, {0x1F29, 0x0399}},
    {0x1F9A, {0x1F2A, 0x0399}},
    {0x1F9B, {0x1F2B, 0x0399}},
    {0x1F9C, {0x1F2C, 0x0399}},
    {0x1F9D, {0x1F2D, 0x0399}},
    {0x1F9E, {0x1F2E, 0x0399}},
    {0x1F9F, {0x1F2F, 0x0399}},
    {0x1FA0, {0x1F68, 0x0399}},
    {0x1FA1, {0x1F69, 0x0399}},
    {0x1FA2, {0x1F6A, 0x0399}},
    {0x1FA3, {0x1F6B, 0x0399}},
    {0x1FA4, {0x1F6C, 0x0399}},
    {0x1FA5, {0x1F6D, 0x0399}},
    {0x1FA6, {0x1F6E, 0x0399}},
    {0x1FA7, {0x1F6F, 0x0399}},
    {0x1FA8, {0x1F68, 0x0399}},
    {0x1FA9, {0x1F69, 0x0399}},
    {0x1FAA, {0x1F6A, 0x0399}},
    {0x1FAB, {0x1F6B, 0x0399}},
    {0x1FAC, {0x1F6C, 0x0399}},
    {0x1FAD, {0x1F6D, 0x0399}},
    {0x1FAE, {0x1F6E, 0x0399}},
    {0x1FAF, {0x1F6F, 0x0399}},
    {0x1FB2, {0x1FBA, 0x0399}},
    {0x1FB3, {0x0391, 0x0399}},
    {0x1FB4, {0x0386, 0x0399}},
    {0x1FB6, {0x0391, 0x0342}},
    {0x1FB7, {0x0391, 0x0342, 0x0399}},
    {0x1FBC, {0x0391, 0x0399}},
    {0x1FC2, {0x1FCA, 0x0399}},
    {0x1FC3, {0x0397, 0x0399}},
    {0x1FC4, {0x0389, 0x0399}},
    {0x1FC6, {0x0397, 0x0342}},
    {0x1FC7, {0x0397, 0x0342, 0x0399}},
    {0x1FCC, {0x0397, 0x0399}},
    {0x1FD2, {0x0399, 0x0308, 0x0300}},
    {0x1FD3, {0x0399, 0x0308, 0x0301}},
    {0x1FD6, {0x0399, 0x0342}},
    {0x1FD7, {0x0399, 0x0308, 0x0342}},
    {0x1FE2, {0x03A5, 0x0308, 0x0300}},
    {0x1FE3, {0x03A5, 0x0308, 0x0301}},
    {0x1FE4, {0x03A1, 0x0313}},
    {0x1FE6, {0x03A5, 0x0342}},
    {0x1FE7, {0x03A5, 0x0308, 0x0342}},
    {0x1FF2, {0x1FFA, 0x0399}},
    {0x1FF3, {0x03A9, 0x0399}},
    {0x1FF4, {0x038F, 0x0399}},
    {0x1FF6, {0x03A9, 0x0342}},
    {0x1FF7, {0x03A9, 0x0342, 0x0399}},
    {0x1FFC, {0x03A9, 0x0399}},
    {0xFB00, {0x0046, 0x0046}},
    {0xFB01, {0x0046, 0x0049}},
    {0xFB02, {0x0046, 0x004C}},
    {0xFB03, {0x0046, 0x0046, 0x0049}},
    {0xFB04, {0x0046, 0x0046, 0x004C}},
    {0xFB05, {0x0053, 0x0054}},
    {0xFB06, {0x0053, 0x0054}},
    {0xFB13, {0x0544, 0x0546}},
    {0xFB14, {0x0544, 0x0535}},
    {0xFB15, {0x0544, 0x053B}},
    {0xFB16, {0x054E, 0x0546}},
    {0xFB17, {0x0544, 0x053D}},
};

// Greek capital sigma lowers to the final or the ordinary small form, depending on its context.
constexpr char32_t kCapitalSigma = 0x3A3, kSmallSigma = 0x3C3, kFinalSigma = 0x3C2;
// Its full lowercase is two code points, which a one-to-one mapping cannot give.
constexpr char32_t kCapitalIWithDot = 0x130;

// The host's Final_Sigma test: a cased letter before the sigma (skipping
// case-ignorable ones) and none after it.
bool is_final_sigma(std::string_view s, size_t start, size_t end) {
    // start and end bound the sigma's bytes in the source text. The backward scan skips
    // case-ignorable code points and needs the first other one to be cased. The forward scan needs
    // the first other one to be uncased, and the end of text counts as that. In "ΑΣ Β" the Σ
    // follows Α and is followed by a space, so it is final; a lone "Σ" has nothing cased before
    // it, so it is not.
    size_t pos = start;
    bool cased_before = false;
    while (pos > 0) {
        char32_t cp = prev_cp(s, pos);
        if (!unicode::is_case_ignorable(cp)) {
            cased_before = unicode::is_cased(cp);
            break;
        }
    }
    if (!cased_before) return false;
    pos = end;
    while (pos < s.size()) {
        char32_t cp = next_cp(s, pos);
        if (!unicode::is_case_ignorable(cp)) return !unicode::is_cased(cp);
    }
    return true;
}

}  // namespace

// True for "", since then no byte is 0x80 or above.
bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string lower(std::string_view s) {
    std::string out;
    lower_into(s, out);
    return out;
}

// Pure ASCII text is copied in one assign and folded in place, reusing the capacity of `out`.
// Otherwise bytes are decoded one by one, and the extra reservation covers growth such as İ
// turning from two bytes into three.
void lower_into(std::string_view s, std::string &out) {
    if (is_ascii(s)) {
        out.assign(s);
        for (char &c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return;
    }
    out.clear();
    out.reserve(s.size() + 8);
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b));
            ++pos;
            continue;
        }
        size_t start = pos;
        char32_t cp = next_cp(s, pos);
        // next_cp returns a stray byte's own value, which could pass for U+0080..U+00FF, so a
        // one-byte non-ASCII step is copied unchanged instead.
        if (pos - start == 1) {  // a stray byte stays as it is
            out.push_back(static_cast<char>(b));
        } else if (cp == kCapitalSigma) {
            // The test reads the source `s`, not `out`, because it needs the characters on both
            // sides of the sigma.
            append_utf8(out, is_final_sigma(s, start, pos) ? kFinalSigma : kSmallSigma);
        } else if (cp == kCapitalIWithDot) {
            out += "i\xCC\x87";  // i + COMBINING DOT ABOVE
        } else {
            // utf8proc_tolower returns the code point unchanged when it has no lowercase mapping.
            append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
        }
    }
}

// Follows the same shape as lower_into: an ASCII fast path, then for each code point a lookup in
// kMultiUpper before the one-to-one utf8proc mapping. No context rule applies in this direction.
std::string upper(std::string_view s) {
    std::string out;
    if (is_ascii(s)) {
        out = s;
        for (char &c : out)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        return out;
    }
    out.reserve(s.size() + 8);
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char b = static_cast<unsigned char>(s[pos]);
        if (b < 0x80) {
            out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
            ++pos;
            continue;
        }
        size_t start = pos;
        char32_t cp = next_cp(s, pos);
        // A stray byte is copied as is, as in lower_into.
        if (pos - start == 1) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        // Binary search on cp; a hit appends every non-zero code point of the entry, so 0x1F80
        // gives 0x1F08 followed by 0x0399.
        const MultiUpper *it = std::lower_bound(std::begin(kMultiUpper), std::end(kMultiUpper), cp,
                                                [](const MultiUpper &m, char32_t c) { return m.cp < c; });
        if (it != std::end(kMultiUpper) && it->cp == cp) {
            for (char32_t to : it->to)
                if (to) append_utf8(out, to);
        } else {
            append_utf8(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
        }
    }
    return out;
}

}  // namespace tv::text
