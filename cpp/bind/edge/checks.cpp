/*
 * Out-of-line thrower that the inline checks call for a pending Python error.
 */
#include "bind/edge/checks.hpp"

namespace tv::bind {

void raise_python_error() { throw nb::python_error(); }

}  // namespace tv::bind
