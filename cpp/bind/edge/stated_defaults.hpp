// Signature texts that state a float default the binding passes from an
// engine constant: checked when the binding compiles, so the text cannot
// drift from the constant.
#pragma once

#include <initializer_list>
#include <string_view>

namespace tv::bind {

struct StatedDefault {
    std::string_view name;
    double value;
};

// The decimal that `text` starts with ("0.6"): its digits over a power of
// ten, one correctly rounded division, so it is the literal's own double.
consteval double stated_decimal(std::string_view text) {
    double digits = 0, scale = 1;
    bool fraction = false;
    for (char c : text) {
        if (c == '.' && !fraction) {
            fraction = true;
        } else if (c >= '0' && c <= '9') {
            digits = digits * 10 + (c - '0');
            if (fraction) scale *= 10;
        } else {
            break;
        }
    }
    return digits / scale;
}

// `sig` itself, once each default is stated in it as "name: float = value".
consteval const char *stating(const char *sig, std::initializer_list<StatedDefault> defaults) {
    const std::string_view text(sig);
    for (const StatedDefault &d : defaults) {
        bool found = false;
        for (size_t at = text.find(d.name); at != std::string_view::npos; at = text.find(d.name, at + 1)) {
            const char before = at == 0 ? ' ' : text[at - 1];
            const std::string_view rest = text.substr(at + d.name.size());
            constexpr std::string_view kind = ": float = ";
            if ((before == ' ' || before == '(') && rest.starts_with(kind)) {
                found = stated_decimal(rest.substr(kind.size())) == d.value;
                break;
            }
        }
        if (!found) throw "the signature does not state this default";
    }
    return sig;
}

}  // namespace tv::bind
