// The host's \w, \s and \d as PCRE2 set bodies (internal to the regex code).
#pragma once

#include <string>

namespace tv::regex_classes {

// Bodies of character sets, without the brackets.
struct Bodies {
    // The class itself: for "[...]", "[^...]" and inside a set.
    std::string word, space, digit;
    // Every other code point written out, for \W, \S and \D inside a set.
    std::string not_word, not_space, not_digit;
};

// Built once, on first use.
const Bodies &unicode();  // str semantics
const Bodies &ascii();    // re.ASCII

}  // namespace tv::regex_classes
