// Byte-class scans behind the JSON reader and writer: each skip_ returns the
// first byte at or after p (before end) that leaves the class, or end; each
// copy_ moves p there and copies the bytes it passed to out. Sixteen bytes at
// a time with SSE2 (the x86-64 baseline), one at a time elsewhere.
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tv::json::scan {

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Inside a string literal, everything but '"', '\\' and control characters.
inline bool is_string_plain(unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; }
// What the writer copies unchanged: U+0020-U+007E except '"' and '\\'.
inline bool is_ascii_plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

#if defined(__SSE2__)

// Applies `stops` (a 16-bit mask of the bytes that end the run) block by block.
template <typename Stops, typename Byte>
inline const char *run(const char *p, const char *end, Stops stops, Byte in_class) {
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned mask = stops(v);
        if (mask) return p + __builtin_ctz(mask);
        p += 16;
    }
    while (p < end && in_class(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// As run(), copying the bytes of the run to out on the way (and up to 15
// bytes beyond them: out needs that much room past the run).
template <typename Stops, typename Byte>
inline void copy_run(const char *&p, const char *end, char *&out, Stops stops, Byte in_class) {
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), v);
        const unsigned mask = stops(v);
        if (mask) {
            const int k = __builtin_ctz(mask);
            p += k;
            out += k;
            return;
        }
        p += 16;
        out += 16;
    }
    while (p < end && in_class(static_cast<unsigned char>(*p))) *out++ = *p++;
}

inline unsigned string_stops(__m128i v) {
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));  // v <= 0x1F
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

inline unsigned ascii_plain_stops(__m128i v) {
    // Signed: bytes 0x80 and above are negative, so "< 0x20" catches them too.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))),
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
}

inline const char *skip_ascii(const char *p, const char *end) {
    return run(p, end, [](__m128i v) { return static_cast<unsigned>(_mm_movemask_epi8(v)); },
               [](unsigned char c) { return c < 0x80; });
}

inline const char *skip_string_plain(const char *p, const char *end) {
    return run(p, end, string_stops, is_string_plain);
}
inline void copy_string_plain(const char *&p, const char *end, char *&out) {
    copy_run(p, end, out, string_stops, is_string_plain);
}
inline void copy_ascii_plain(const char *&p, const char *end, char *&out) {
    copy_run(p, end, out, ascii_plain_stops, is_ascii_plain);
}

inline const char *skip_ws(const char *p, const char *end) {
    return run(
        p, end,
        [](__m128i v) {
            const __m128i ws = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
            return static_cast<unsigned>(_mm_movemask_epi8(ws)) ^ 0xFFFFu;
        },
        [](unsigned char c) { return is_ws(static_cast<char>(c)); });
}

#else

template <typename Byte>
inline const char *run(const char *p, const char *end, Byte in_class) {
    while (p < end && in_class(static_cast<unsigned char>(*p))) ++p;
    return p;
}
inline const char *skip_ascii(const char *p, const char *end) {
    return run(p, end, [](unsigned char c) { return c < 0x80; });
}
template <typename Byte>
inline void copy_run(const char *&p, const char *end, char *&out, Byte in_class) {
    while (p < end && in_class(static_cast<unsigned char>(*p))) *out++ = *p++;
}
inline const char *skip_string_plain(const char *p, const char *end) { return run(p, end, is_string_plain); }
inline void copy_string_plain(const char *&p, const char *end, char *&out) {
    copy_run(p, end, out, is_string_plain);
}
inline void copy_ascii_plain(const char *&p, const char *end, char *&out) { copy_run(p, end, out, is_ascii_plain); }
inline const char *skip_ws(const char *p, const char *end) {
    return run(p, end, [](unsigned char c) { return is_ws(static_cast<char>(c)); });
}

#endif

}  // namespace tv::json::scan
