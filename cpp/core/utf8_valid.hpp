// The one UTF-8 well-formedness check, as the host's strict decoder sees the
// bytes: which sequence is ill-formed first, and the maximal subpart the
// host reports (and replaces by one U+FFFD). Inline: the JSON reader runs it
// over every document it parses.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/json_scan.hpp"

namespace tv::utf8 {

struct Invalid {
    size_t length;       // bytes in the maximal subpart, at least 1
    const char *reason;  // the host's reason text
};

// Surrogates::Allowed passes the 3-byte forms of lone surrogates (ED A0..BF),
// as host strings carry them; the decoder of file bytes refuses them.
enum class Surrogates { Refused, Allowed };

// Length of the well-formed sequence at p[0..avail), or 0 with `bad` set.
// Overlong forms and code points above U+10FFFF are ill-formed.
template <Surrogates S>
inline size_t sequence_at(const unsigned char *p, size_t avail, Invalid &bad) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return 1;
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 == 0xE0) {
        need = 3, lo = 0xA0;
    } else if (b0 >= 0xE1 && b0 <= 0xEF) {
        need = 3;
        if (S == Surrogates::Refused && b0 == 0xED) hi = 0x9F;
    } else if (b0 == 0xF0) {
        need = 4, lo = 0x90;
    } else if (b0 == 0xF4) {
        need = 4, hi = 0x8F;
    } else if (b0 >= 0xF1 && b0 <= 0xF3) {
        need = 4;
    } else {
        bad = {1, "invalid start byte"};
        return 0;
    }
    for (size_t i = 1; i < need; ++i) {
        if (i >= avail) {
            bad = {i, "unexpected end of data"};
            return 0;
        }
        const unsigned char c = p[i];
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF)) {
            bad = {i, "invalid continuation byte"};
            return 0;
        }
    }
    return need;
}

// Offset of the first ill-formed byte (bytes.size() when all is well).
template <Surrogates S>
inline size_t first_invalid(std::string_view bytes, Invalid &bad) {
    const char *begin = bytes.data();
    const char *end = begin + bytes.size();
    const char *p = begin;
    while (p < end) {
        p = json::scan::skip_ascii(p, end);  // ASCII runs, sixteen bytes at a time
        if (p == end) break;
        const size_t len =
            sequence_at<S>(reinterpret_cast<const unsigned char *>(p), static_cast<size_t>(end - p), bad);
        if (len == 0) return static_cast<size_t>(p - begin);
        p += len;
    }
    return bytes.size();
}

}  // namespace tv::utf8
