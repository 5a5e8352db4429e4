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

namespace tv::bind::desk_parts {

// A codec the host does not know or that is no text codec (LookupError), and
// bytes it cannot decode (UnicodeError), give nullopt; any other error of a
// codec leaves as a foreign error.
inline std::optional<std::string> host_decode(const std::string &codec, std::string_view bytes) {
    return call_foreign([&]() -> std::optional<std::string> {
        nb::object text = nb::steal(
            PyUnicode_Decode(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), codec.c_str(), "strict"));
        if (text.is_valid()) return from_py_str(text);
        if (!PyErr_ExceptionMatches(PyExc_LookupError) && !PyErr_ExceptionMatches(PyExc_UnicodeError))
            throw nb::python_error();
        PyErr_Clear();
        return std::nullopt;
    });
}

}  // namespace tv::bind::desk_parts
