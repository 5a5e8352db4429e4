// The host's codecs as the engine's decoder of a file that declares its
// encoding: bytes.decode(codec), strict, with the GIL taken from native work
// that runs without it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <string_view>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"

namespace tv::bind::desk_parts {

// A codec the host does not know or that is no text codec (LookupError), and
// bytes it cannot decode (UnicodeError), give nullopt; any other error of a
// codec leaves as a foreign error.
inline std::optional<std::string> host_decode(const std::string &codec, std::string_view bytes) {
    return call_foreign([&]() -> std::optional<std::string> {
        try {  // a codec may be Python code: called through the gateway
            nb::bytes raw(bytes.data(), bytes.size());
            return from_py_str(call_method(raw, "decode", codec, "strict"));
        } catch (const std::exception &e) {
            if (is_python_error(e, PyExc_LookupError) || is_python_error(e, PyExc_UnicodeError)) return std::nullopt;
            throw;
        }
    });
}

}  // namespace tv::bind::desk_parts
