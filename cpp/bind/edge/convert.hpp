// Value <-> Python object conversion, written against the C API.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tv::bind {

namespace nb = nanobind;

// Python text from engine text (lone surrogates in their 3-byte form come back
// as surrogates).
nb::str to_py_str(std::string_view s);
// An interned str for a key's text, from the process-wide key cache that
// to_python uses.
nb::str key_str(std::string_view key);
// A list of Python text.
nb::list to_py_str_list(const std::vector<std::string> &texts);
// Engine text from a Python str (surrogates kept in their 3-byte form).
std::string from_py_str(nb::handle str);

// dict/list/str/int/float/bool/None from a Value. Object keys go through a
// process-wide cache of interned key strings.
nb::object to_python(const Value &value);

struct FromPythonOptions {
    // As json.dumps(default=str): values JSON cannot hold become their str() text.
    // Without it they raise TypeError("Object of type X is not JSON serializable").
    bool default_str = false;
};
// A Value from the Python object, with json.dumps' rules: dict keys that are
// int/float/bool/None become text, tuples become arrays, floats keep their value.
Value from_python(nb::handle obj, FromPythonOptions options = {});

// Keeps the cyclic collector out of a bulk conversion: the new containers
// cannot form cycles, and tracing them over and over while they are built
// costs more than the building. Collection resumes afterwards as before.
class PauseCollector {
public:
    PauseCollector() : was_enabled_(PyGC_Disable() == 1) {}
    ~PauseCollector() {
        if (was_enabled_) PyGC_Enable();
    }
    PauseCollector(const PauseCollector &) = delete;
    PauseCollector &operator=(const PauseCollector &) = delete;

private:
    bool was_enabled_;
};

}  // namespace tv::bind
