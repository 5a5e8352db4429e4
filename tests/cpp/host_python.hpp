// The host interpreter (python3.13) as the source of expected values.
#pragma once

#include <string>

namespace tv::testing {

// Path of the host's python3.13 ("" when none is found: tests that need it skip).
// TV_HOST_PYTHON overrides the search.
const std::string &host_python();

// Runs `code` with the host python and returns what it printed; throws
// std::runtime_error when it fails.
std::string run_host_python(const std::string &code);

}  // namespace tv::testing
