// Per-code-point Unicode data shared by the text helpers (internal to the core).
//
// utf8proc supplies the general categories and simple case mappings; the few
// properties it lacks (Other_Lowercase, Numeric_Type, Case_Ignorable's extra
// members) and the characters the host's newer Unicode assigns come from small
// tables here, so every predicate agrees with the host on every code point.
#pragma once

#include <algorithm>
#include <cstddef>

namespace tv::text::unicode {

struct Range {
    char32_t lo, hi;
};

template <size_t N>
bool in_ranges(const Range (&table)[N], char32_t cp) {
    const Range *it = std::upper_bound(table, table + N, cp,
                                       [](char32_t c, const Range &r) { return c < r.lo; });
    return it != table && cp <= (it - 1)->hi;
}

// General category as a utf8proc_category_t value.
int category(char32_t cp);
bool is_titlecase(char32_t cp);     // category Lt
bool is_cased(char32_t cp);         // Lowercase, Uppercase or Lt
bool is_case_ignorable(char32_t cp);

}  // namespace tv::text::unicode
