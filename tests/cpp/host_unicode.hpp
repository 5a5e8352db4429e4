// The host's answer for every code point, computed once per test run by python3.13.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tv::testing {

enum HostProperty : uint16_t {
    kSpace = 1 << 0,          // str.isspace
    kAlnum = 1 << 1,
    kAlpha = 1 << 2,
    kDecimal = 1 << 3,
    kDigit = 1 << 4,
    kNumeric = 1 << 5,
    kUpper = 1 << 6,          // one-character str.isupper
    kLower = 1 << 7,
    kPrintable = 1 << 8,
    kWord = 1 << 9,           // matches re's \w
    kLineBoundary = 1 << 10,  // splits "a" + c + "b" in two with splitlines
    kSigmaAfter = 1 << 11,    // ("A" + c + "Σ").lower() ends with "ς"
    kSigmaBefore = 1 << 12,   // ("AΣ" + c).lower() has "ς" second
};

struct HostUnicode {
    std::vector<uint16_t> properties;  // indexed by code point, surrogates included
    // Mappings that differ from the character itself.
    std::unordered_map<char32_t, std::u32string> lower, upper;
};

// nullptr when no host python is available.
const HostUnicode *host_unicode();

}  // namespace tv::testing
