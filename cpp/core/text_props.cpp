// Character properties with the host's str predicates (isspace, isalnum, ...).
#include "core/text.hpp"
#include "core/text_unicode.hpp"

#include <array>
#include <cstdint>

#include <utf8proc.h>

namespace tv::text {
namespace unicode {
namespace {

// Derived properties utf8proc does not carry, taken from the host's tables.
constexpr Range kOtherLowercase[] = {
    {0x00AA, 0x00AA}, {0x00BA, 0x00BA}, {0x02B0, 0x02B8}, {0x02C0, 0x02C1}, {0x02E0, 0x02E4},
    {0x0345, 0x0345}, {0x037A, 0x037A}, {0x10FC, 0x10FC}, {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78},
    {0x1D9B, 0x1DBF}, {0x2071, 0x2071}, {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2170, 0x217F},
    {0x24D0, 0x24E9}, {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770}, {0xA7F2, 0xA7F4},
    {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}, {0xAB69, 0xAB69}, {0x10780, 0x10780}, {0x10783, 0x10785},
    {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x1E030, 0x1E06D},
};
// Code points is_upper accepts on top of category Lu. Like every table here, the ranges are sorted
// by lo and do not overlap, which in_ranges' binary search needs because it checks only the range
// just before the upper bound.
constexpr Range kOtherUppercase[] = {
    {0x2160, 0x216F}, {0x24B6, 0x24CF}, {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
};
// Code points is_digit accepts beyond category Nd. None of them passes is_decimal, so
// decimal_value returns -1 for each.
constexpr Range kDigitNotDecimal[] = {
    {0x00B2, 0x00B3}, {0x00B9, 0x00B9}, {0x1369, 0x1371}, {0x19DA, 0x19DA}, {0x2070, 0x2070},
    {0x2074, 0x2079}, {0x2080, 0x2089}, {0x2460, 0x2468}, {0x2474, 0x247C}, {0x2488, 0x2490},
    {0x24EA, 0x24EA}, {0x24F5, 0x24FD}, {0x24FF, 0x24FF}, {0x2776, 0x277E}, {0x2780, 0x2788},
    {0x278A, 0x2792}, {0x10A40, 0x10A43}, {0x10E60, 0x10E68}, {0x11052, 0x1105A},
    {0x1F100, 0x1F10A},
};
// Code points is_numeric accepts beyond categories Nd, Nl and No. is_alnum does not consult this
// table.
constexpr Range kNumericLetters[] = {
    {0x3405, 0x3405}, {0x3483, 0x3483}, {0x382A, 0x382A}, {0x3B4D, 0x3B4D}, {0x4E00, 0x4E00},
    {0x4E03, 0x4E03}, {0x4E07, 0x4E07}, {0x4E09, 0x4E09}, {0x4E24, 0x4E24}, {0x4E5D, 0x4E5D},
    {0x4E8C, 0x4E8C}, {0x4E94, 0x4E94}, {0x4E96, 0x4E96}, {0x4EAC, 0x4EAC}, {0x4EBF, 0x4EC0},
    {0x4EDF, 0x4EDF}, {0x4EE8, 0x4EE8}, {0x4F0D, 0x4F0D}, {0x4F70, 0x4F70}, {0x4FE9, 0x4FE9},
    {0x5006, 0x5006}, {0x5104, 0x5104}, {0x5146, 0x5146}, {0x5169, 0x5169}, {0x516B, 0x516B},
    {0x516D, 0x516D}, {0x5341, 0x5341}, {0x5343, 0x5345}, {0x534C, 0x534C}, {0x53C1, 0x53C4},
    {0x56DB, 0x56DB}, {0x58F1, 0x58F1}, {0x58F9, 0x58F9}, {0x5E7A, 0x5E7A}, {0x5EFE, 0x5EFF},
    {0x5F0C, 0x5F0E}, {0x5F10, 0x5F10}, {0x62D0, 0x62D0}, {0x62FE, 0x62FE}, {0x634C, 0x634C},
    {0x67D2, 0x67D2}, {0x6D1E, 0x6D1E}, {0x6F06, 0x6F06}, {0x7396, 0x7396}, {0x767E, 0x767E},
    {0x7695, 0x7695}, {0x79ED, 0x79ED}, {0x8086, 0x8086}, {0x842C, 0x842C}, {0x8CAE, 0x8CAE},
    {0x8CB3, 0x8CB3}, {0x8D30, 0x8D30}, {0x920E, 0x920E}, {0x94A9, 0x94A9}, {0x9621, 0x9621},
    {0x9646, 0x9646}, {0x964C, 0x964C}, {0x9678, 0x9678}, {0x96F6, 0x96F6}, {0xF96B, 0xF96B},
    {0xF973, 0xF973}, {0xF978, 0xF978}, {0xF9B2, 0xF9B2}, {0xF9D1, 0xF9D1}, {0xF9D3, 0xF9D3},
    {0xF9FD, 0xF9FD}, {0x20001, 0x20001}, {0x20064, 0x20064}, {0x200E2, 0x200E2},
    {0x20121, 0x20121}, {0x2092A, 0x2092A}, {0x20983, 0x20983}, {0x2098C, 0x2098C},
    {0x2099C, 0x2099C}, {0x20AEA, 0x20AEA}, {0x20AFD, 0x20AFD}, {0x20B19, 0x20B19},
    {0x22390, 0x22390}, {0x22998, 0x22998}, {0x23B1B, 0x23B1B}, {0x2626D, 0x2626D},
    {0x2F890, 0x2F890},
};
// Case_Ignorable beyond the categories Mn, Me, Cf, Lm and Sk (Word_Break
// MidLetter, MidNumLet and Single_Quote).
constexpr Range kCaseIgnorablePunctuation[] = {
    {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x00B7, 0x00B7}, {0x0387, 0x0387},
    {0x055F, 0x055F}, {0x05F4, 0x05F4}, {0x2018, 0x2019}, {0x2024, 0x2024}, {0x2027, 0x2027},
    {0xFE13, 0xFE13}, {0xFE52, 0xFE52}, {0xFE55, 0xFE55}, {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E},
    {0xFF1A, 0xFF1A},
};

// Characters assigned in Unicode 15.1 (the host's version) that an older
// utf8proc reports as unassigned.
struct Assigned {
    // Inclusive bounds of the newly assigned range.
    char32_t lo, hi;
    // The utf8proc category reported for every code point in the range.
    int category;
};
// Consulted only when utf8proc answers Cn, so a linear scan of its three entries costs nothing on
// assigned code points.
constexpr Assigned kNewerAssignments[] = {
    {0x2FFC, 0x2FFF, UTF8PROC_CATEGORY_SO},
    {0x31EF, 0x31EF, UTF8PROC_CATEGORY_SO},
    {0x2EBF0, 0x2EE5D, UTF8PROC_CATEGORY_LO},
};

}  // namespace

// Every predicate below that needs a category goes through here, so the kNewerAssignments
// overrides reach all of them.
int category(char32_t cp) {
    int cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    if (cat == UTF8PROC_CATEGORY_CN) {
        for (const Assigned &a : kNewerAssignments)
            if (cp >= a.lo && cp <= a.hi) return a.category;
    }
    return cat;
}

// No ASCII character is titlecase, so the category lookup is skipped below 0x80.
bool is_titlecase(char32_t cp) { return cp >= 0x80 && category(cp) == UTF8PROC_CATEGORY_LT; }

// Goes through is_lower and is_upper rather than raw categories, so the Other_Lowercase and
// Other_Uppercase tables count as cased.
bool is_cased(char32_t cp) { return is_lower(cp) || is_upper(cp) || is_titlecase(cp); }

// The five categories are tested first; only code points outside them reach the binary search over
// kCaseIgnorablePunctuation.
bool is_case_ignorable(char32_t cp) {
    switch (category(cp)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
        return true;
    default:
        return in_ranges(kCaseIgnorablePunctuation, cp);
    }
}

}  // namespace unicode

namespace {

// Bit flags, OR-ed together per ASCII code in kAscii, so each ASCII test below is one load and one
// mask.
enum : uint8_t { kSpace = 1, kAlpha = 2, kDecimal = 4, kUpper = 8, kLower = 16, kPrintable = 32 };

// Runs at compile time. Whitespace is 0x09..0x0D plus 0x1C..0x20, the separators included;
// printable is 0x20..0x7E, so space is printable and tab is not. For example, 'A' gets kAlpha |
// kUpper | kPrintable = 2 + 8 + 32 = 42.
constexpr std::array<uint8_t, 128> make_ascii_table() {
    std::array<uint8_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
        uint8_t f = 0;
        if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) f |= kSpace;
        if (c >= 'A' && c <= 'Z') f |= kAlpha | kUpper;
        if (c >= 'a' && c <= 'z') f |= kAlpha | kLower;
        if (c >= '0' && c <= '9') f |= kDecimal;
        if (c >= 0x20 && c < 0x7F) f |= kPrintable;
        t[c] = f;
    }
    return t;
}
// Every predicate below answers code points under 0x80 from this table, without calling utf8proc.
constexpr std::array<uint8_t, 128> kAscii = make_ascii_table();

// Relies on utf8proc numbering Lu, Ll, Lt, Lm and Lo consecutively.
bool is_letter_category(int cat) { return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO; }

// Relies on utf8proc numbering Nd, Nl and No consecutively.
bool is_number_category(int cat) { return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO; }

}  // namespace

using unicode::category;
using unicode::in_ranges;

// Above ASCII, the answer comes from a fixed list plus the run 0x2000..0x200A, with no category
// lookup.
bool is_space(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kSpace;
    switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_alpha(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kAlpha;
    return is_letter_category(category(cp));
}

bool is_decimal(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kDecimal;
    return category(cp) == UTF8PROC_CATEGORY_ND;
}

// Returns -1 for anything that is not a decimal digit; the scan back costs one is_decimal call per
// preceding digit in the stretch.
int decimal_value(char32_t cp) {
    if (cp < 0x80) return cp >= '0' && cp <= '9' ? int(cp - '0') : -1;
    if (!is_decimal(cp)) return -1;
    // Decimal digits come in whole runs of ten, zero first, and some runs
    // follow each other directly (the mathematical digits): count from the
    // start of the whole stretch.
    char32_t start = cp;
    while (start > 0 && is_decimal(start - 1)) --start;
    // For example, the fourth code point of a stretch gives 3 % 10 = 3, and the thirteenth, in the
    // second run of ten, gives 12 % 10 = 2.
    return int((cp - start) % 10);
}

// In ASCII, digits and decimals are the same ten characters.
bool is_digit(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kDecimal;
    return category(cp) == UTF8PROC_CATEGORY_ND || in_ranges(unicode::kDigitNotDecimal, cp);
}

// In ASCII, only '0'..'9' are numeric.
bool is_numeric(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kDecimal;
    return is_number_category(category(cp)) || in_ranges(unicode::kNumericLetters, cp);
}

// One mask test covers ASCII letters and digits together.
bool is_alnum(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & (kAlpha | kDecimal);
    // Every digit and decimal is numeric, and the numeric ideographs are letters.
    int cat = category(cp);
    return is_letter_category(cat) || is_number_category(cat);
}

// Underscore plus letters and numbers.
bool is_word(char32_t cp) { return cp == '_' || is_alnum(cp); }

bool is_upper(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kUpper;
    return category(cp) == UTF8PROC_CATEGORY_LU || in_ranges(unicode::kOtherUppercase, cp);
}

bool is_lower(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kLower;
    return category(cp) == UTF8PROC_CATEGORY_LL || in_ranges(unicode::kOtherLowercase, cp);
}

// Above ASCII, a code point is printable unless its category is Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs.
// So a non-ASCII space separator is unprintable even though the ASCII space is printable, and the
// kNewerAssignments ranges count as printable.
bool is_printable(char32_t cp) {
    if (cp < 0x80) return kAscii[cp] & kPrintable;
    switch (category(cp)) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
        return false;
    default:
        return true;
    }
}

// Judges one code point at a time, so "\r\n" shows up here as two boundaries.
bool is_line_boundary(char32_t cp) {
    switch (cp) {
    case '\n': case '\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}

}  // namespace tv::text
