// The writer's escapes sixteen bytes at a time, without a branch per escape:
// where the processor has SSSE3's byte shuffle, each group of eight input
// bytes is spread out so that every byte taking a two-character escape ("\n",
// "\"" ...) appears twice, and the first copy becomes the backslash and the
// second the escape's letter. Text such as source code, with a line break
// every few dozen bytes, is written at about the speed of plain text this way.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define TV_JSON_ESCAPE_SHUFFLE 1
#endif

namespace tv::json::escape {

#if defined(TV_JSON_ESCAPE_SHUFFLE)

// By the mask of the bytes of an 8-byte group that take a two-character escape.
struct ExpandTables {
    alignas(16) uint8_t shuffle[256][16];    // output byte j is input byte shuffle[m][j]
    alignas(16) uint8_t backslash[256][16];  // 0xFF where output byte j is an escape's backslash
    uint8_t length[256];                     // output bytes of the group
};

constexpr ExpandTables make_expand_tables() {
    ExpandTables t{};
    for (int m = 0; m < 256; ++m) {
        int j = 0;
        for (int i = 0; i < 8; ++i) {
            if (m >> i & 1) {
                t.shuffle[m][j] = static_cast<uint8_t>(i);
                t.backslash[m][j++] = 0xFF;
            }
            t.shuffle[m][j++] = static_cast<uint8_t>(i);
        }
        t.length[m] = static_cast<uint8_t>(j);
        for (; j < 16; ++j) t.shuffle[m][j] = 0x80;  // zero: written past the group, then overwritten
    }
    return t;
}

inline constexpr ExpandTables kExpand = make_expand_tables();

inline bool have_shuffle() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return yes;
}

// Spreads one 8-byte group (the low half of v, whose two-character escapes
// are the bits of m) to out; returns the end of what it wrote (16 bytes are
// stored).
__attribute__((target("ssse3"))) inline char *expand_group(__m128i v, unsigned m, char *out) {
    // The letter of each control character's escape, by its low four bits.
    const __m128i letters = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0);
    const __m128i spread = _mm_shuffle_epi8(
        v, _mm_load_si128(reinterpret_cast<const __m128i *>(kExpand.shuffle[m])));
    const __m128i is_control = _mm_cmplt_epi8(spread, _mm_set1_epi8(0x20));
    const __m128i lettered = _mm_or_si128(_mm_and_si128(is_control, _mm_shuffle_epi8(letters, spread)),
                                          _mm_andnot_si128(is_control, spread));
    const __m128i backslash = _mm_load_si128(reinterpret_cast<const __m128i *>(kExpand.backslash[m]));
    const __m128i done = _mm_or_si128(_mm_and_si128(backslash, _mm_set1_epi8('\\')),
                                      _mm_andnot_si128(backslash, lettered));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), done);
    return out + kExpand.length[m];
}

// Writes [p, end) to out, escaped, sixteen bytes at a time; stops before a
// block that holds a byte needing a \uXXXX escape (another control
// character, DEL or any non-ASCII byte), or when fewer than 16 bytes are
// left. out needs room for twice the bytes taken.
__attribute__((target("ssse3"))) inline void write_escaped_blocks(const char *&p_ref, const char *end, char *&out_ref) {
    // Locals: the caller's cursors would be reloaded after every store.
    const char *p = p_ref;
    char *out = out_ref;
    // Control characters with two-character escapes: \b \t \n \f \r.
    const __m128i short_controls = _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, -1, -1, -1, 0, -1, -1, 0, 0);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        // Signed: "below 0x10" and "below 0x20" also hold for bytes 0x80 and up.
        const __m128i control_escape =
            _mm_and_si128(_mm_shuffle_epi8(short_controls, v), _mm_cmplt_epi8(v, _mm_set1_epi8(0x10)));
        const __m128i other = _mm_andnot_si128(
            control_escape,
            _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))));
        if (_mm_movemask_epi8(other)) break;
        const __m128i two_char = _mm_or_si128(
            control_escape,
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(two_char));
        out = expand_group(v, m & 0xFF, out);
        out = expand_group(_mm_srli_si128(v, 8), m >> 8, out);
        p += 16;
    }
    p_ref = p;
    out_ref = out;
}

#endif

}  // namespace tv::json::escape
