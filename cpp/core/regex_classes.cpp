// \w is by far the most used class and its explicit form has some 750
// ranges, which PCRE2 checks one by one for every non-ASCII character. Where
// PCRE2's own Unicode tables agree with the host, "\p{L}\p{N}_" (one table
// look-up) plus the characters PCRE2's older Unicode lacks says the same thing
// much faster; that is checked once against the host's predicates, and the
// explicit form is kept when they disagree.
#include "core/regex_classes.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <vector>

#include "core/lifetime.hpp"
#include "core/text.hpp"

namespace tv::regex_classes {
namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
// The host's Unicode (15.1) has no letter, digit or white space beyond plane 3.
constexpr char32_t kClassLimit = 0x40000;

bool is_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

struct Range {
    char32_t lo, hi;
};

// The runs of code points below kClassLimit for which `member` holds.
template <class Member>
std::vector<Range> runs(Member member) {
    std::vector<Range> out;
    bool in_run = false;
    for (char32_t cp = 0; cp < kClassLimit; ++cp) {
        if (!member(cp)) {
            in_run = false;
        } else if (in_run) {
            out.back().hi = cp;
        } else {
            out.push_back({cp, cp});
            in_run = true;
        }
    }
    return out;
}

// Every code point outside `ranges`, surrogates left out (PCRE2 refuses them;
// subjects carry them as private-use stand-ins).
std::vector<Range> complement(const std::vector<Range> &ranges) {
    std::vector<Range> out;
    auto add = [&](char32_t lo, char32_t hi) {
        if (lo <= 0xDFFF && hi >= 0xD800) {
            if (lo < 0xD800) out.push_back({lo, 0xD7FF});
            if (hi > 0xDFFF) out.push_back({0xE000, hi});
        } else {
            out.push_back({lo, hi});
        }
    };
    char32_t next = 0;
    for (const Range &r : ranges) {
        if (r.lo > next) add(next, r.lo - 1);
        next = r.hi + 1;
    }
    if (next <= kMaxCodePoint) add(next, kMaxCodePoint);
    return out;
}

void append_escape(std::string &out, char32_t cp) {
    char buf[16];
    int n = std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
    out.append(buf, static_cast<size_t>(n));
}

std::string body(const std::vector<Range> &ranges) {
    std::string out;
    for (const Range &r : ranges) {
        append_escape(out, r.lo);
        if (r.hi != r.lo) {
            out.push_back('-');
            append_escape(out, r.hi);
        }
    }
    return out;
}

// Which code points below kClassLimit the set body `set` matches in PCRE2,
// found in one pass over a text holding all of them.
std::vector<bool> pcre2_members(const std::string &set) {
    std::vector<bool> members(kClassLimit, false);
    std::string all;
    all.reserve(4 * kClassLimit);
    for (char32_t cp = 0; cp < kClassLimit; ++cp)
        if (!is_surrogate(cp)) text::append_utf8(all, cp);
    const std::string pattern = "[" + set + "]+";
    int error = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code *code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error, &error_offset, nullptr);
    if (!code) return {};
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    pcre2_match_data *data = pcre2_match_data_create(1, nullptr);
    const auto *subject = reinterpret_cast<PCRE2_SPTR>(all.data());
    size_t pos = 0;
    while (data && pcre2_match(code, subject, all.size(), pos, PCRE2_NO_UTF_CHECK, data, nullptr) > 0) {
        const PCRE2_SIZE *ovector = pcre2_get_ovector_pointer(data);
        for (pos = ovector[0]; pos < ovector[1];) members[text::next_cp(all, pos)] = true;
    }
    pcre2_match_data_free(data);
    pcre2_code_free(code);
    return members;
}

// `fast` (PCRE2 properties) plus what it lacks, when it holds nothing the
// host's class does not; otherwise every range written out.
std::string fastest_body(const std::vector<Range> &exact, const std::string &fast) {
    const std::vector<bool> theirs = pcre2_members(fast);
    if (theirs.empty()) return body(exact);
    std::vector<bool> ours(kClassLimit, false);
    for (const Range &r : exact)
        for (char32_t cp = r.lo; cp <= r.hi; ++cp) ours[cp] = true;
    for (char32_t cp = 0; cp < kClassLimit; ++cp)
        if (theirs[cp] && !ours[cp]) return body(exact);
    std::string out = fast;
    out += body(runs([&](char32_t cp) { return ours[cp] && !theirs[cp]; }));
    return out;
}

template <class Word, class Space, class Digit>
Bodies build(Word word, Space space, Digit digit, bool try_properties) {
    Bodies b;
    const std::vector<Range> word_runs = runs(word), space_runs = runs(space), digit_runs = runs(digit);
    b.word = try_properties ? fastest_body(word_runs, "\\p{L}\\p{N}_") : body(word_runs);
    b.space = body(space_runs);
    b.digit = body(digit_runs);
    b.not_word = body(complement(word_runs));
    b.not_space = body(complement(space_runs));
    b.not_digit = body(complement(digit_runs));
    return b;
}

}  // namespace

const Bodies &unicode() {
    static const Bodies &bodies = lifetime::immortal<const Bodies>(
        build(text::is_word, text::is_space, text::is_decimal, true));
    return bodies;
}

const Bodies &ascii() {
    static const Bodies &bodies = lifetime::immortal<const Bodies>(
        build([](char32_t cp) { return cp < 0x80 && text::is_word(cp); },
              [](char32_t cp) { return cp == ' ' || (cp >= '\t' && cp <= '\r'); },
              [](char32_t cp) { return cp >= '0' && cp <= '9'; }, false));
    return bodies;
}

}  // namespace tv::regex_classes
