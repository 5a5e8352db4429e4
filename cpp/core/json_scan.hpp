// Byte-class scans behind the JSON reader and writer: each skip_ returns the
// first byte at or after p (before end) that leaves the class, or end; each
// copy_ moves p there and copies the bytes it passed to out (a bounded copy
// stops early once out reaches limit). Sixteen bytes at a time with SSE2 (the
// x86-64 baseline), one at a time elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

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
// bytes beyond them: out needs that much room past the run, or past limit).
// With kWhole, only whole 16-byte blocks are taken: it also stops when fewer
// than 16 bytes are left before end.
template <bool kBounded, bool kWhole = false, typename Stops, typename Byte>
inline void copy_run(const char *&p, const char *end, char *&out, Stops stops, Byte in_class,
                     const char *limit = nullptr) {
    while (end - p >= 16 && (!kBounded || out < limit)) {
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
    if constexpr (!kWhole)
        while (p < end && (!kBounded || out < limit) && in_class(static_cast<unsigned char>(*p))) *out++ = *p++;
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
inline void copy_string_plain(const char *&p, const char *end, char *&out, const char *limit) {
    copy_run<true>(p, end, out, string_stops, is_string_plain, limit);
}
// Whole 16-byte blocks of bytes the writer copies unchanged.
inline void copy_ascii_plain_blocks(const char *&p, const char *end, char *&out) {
    copy_run<false, true>(p, end, out, ascii_plain_stops, is_ascii_plain);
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
inline const char *skip_string_plain(const char *p, const char *end) { return run(p, end, is_string_plain); }
inline void copy_string_plain(const char *&p, const char *end, char *&out, const char *limit) {
    while (p < end && out < limit && is_string_plain(static_cast<unsigned char>(*p))) *out++ = *p++;
}
inline void copy_ascii_plain_blocks(const char *&p, const char *end, char *&out) {
    while (end - p >= 16 && is_ascii_plain(static_cast<unsigned char>(*p))) *out++ = *p++;
}
inline const char *skip_ws(const char *p, const char *end) {
    return run(p, end, [](unsigned char c) { return is_ws(static_cast<char>(c)); });
}

#endif

// Runs of at most 16 bytes, a word at a time: the words overlap rather than
// reach past the run, so nothing outside it is read.
namespace word {

inline uint64_t load8(const char *p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t load4(const char *p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void store8(char *p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void store4(char *p, uint32_t v) { std::memcpy(p, &v, 4); }

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;
inline uint64_t has_zero(uint64_t x) { return (x - kOnes) & ~x & kHighs; }
// Nonzero when some byte of x is outside U+0020-U+007E, or is a quote or a
// backslash (exact as to whether any is, not as to which).
inline uint64_t ascii_stops(uint64_t x) {
    const uint64_t below_space = (x - 0x20 * kOnes) & ~x & kHighs;
    const uint64_t above_tilde = ((x + kOnes) | x) & kHighs;  // 0x7F carries into the high bit
    return below_space | above_tilde | has_zero(x ^ ('"' * kOnes)) | has_zero(x ^ ('\\' * kOnes));
}

}  // namespace word

// Copies the n (<= 16) bytes at p to out when all of them are ones the writer
// copies unchanged, and says whether they were (out has 16 bytes of room
// either way).
inline bool copy_small_ascii_plain(const char *p, size_t n, char *out) {
    using namespace word;
    if (n >= 8) {
        const uint64_t a = load8(p), b = load8(p + n - 8);
        store8(out, a);
        store8(out + n - 8, b);
        return !(ascii_stops(a) | ascii_stops(b));
    }
    if (n >= 4) {
        const uint32_t a = load4(p), b = load4(p + n - 4);
        store4(out, a);
        store4(out + n - 4, b);
        return !ascii_stops(uint64_t{a} << 32 | b);
    }
    if (n == 0) return true;
    const char a = p[0], b = p[n / 2], c = p[n - 1];
    out[0] = a;
    out[n / 2] = b;
    out[n - 1] = c;
    const uint64_t x = static_cast<unsigned char>(a) | uint64_t{static_cast<unsigned char>(b)} << 8 |
                       uint64_t{static_cast<unsigned char>(c)} << 16;
    return !ascii_stops(x | x << 24 | (x & 0xFFFF) << 48);
}

}  // namespace tv::json::scan
