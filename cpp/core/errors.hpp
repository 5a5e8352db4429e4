// The engine's failure types. The binding edge maps each to the Python
// exception of the same name in one place (cpp/bind/edge/errors.cpp);
// json::ParseError, json::DecodeError, json::DepthError, files::OSError and
// RegexError are mapped there too.
#pragma once

#include <stdexcept>
#include <string>

namespace tv {

struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// "'list' object has no attribute 'get'": a stored value of the wrong kind
// met an operation the host would look up as a method.
struct AttributeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// Text holding a lone surrogate met an explicit UTF-8 encode (hashing).
// The message is the host's: "'utf-8' codec can't encode character '\udc80'
// in position 3: surrogates not allowed".
struct UnicodeEncodeError : std::runtime_error {
    UnicodeEncodeError(std::string object, size_t start, size_t end)
        : std::runtime_error("surrogates not allowed"),
          object(std::move(object)), start(start), end(end) {}
    std::string object;  // the text (UTF-8 with surrogates in 3-byte form)
    size_t start, end;   // code point positions
};

}  // namespace tv
