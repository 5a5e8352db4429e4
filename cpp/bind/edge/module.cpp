#include "edge/module.hpp"

#include <stdexcept>
#include <string>

#include "edge/errors.hpp"

namespace tv::bind {

// Each deliverable links its own copy of this file (the edge is a static
// library), so these statics are per module.
namespace {
bool g_executed = false;
int64_t g_interpreter_id = -1;
}  // namespace

void guard_module(const char *name) {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter_id != -1 && g_interpreter_id != current)
        throw std::runtime_error(
            "Interpreter change detected - this module can only be loaded into one interpreter per process.");
    if (g_executed)
        throw std::runtime_error(std::string("Module '") + name +
                                 "' has already been imported. Re-initialisation is not supported.");
    g_interpreter_id = current;
    g_executed = true;
    register_exception_translators();
}

}  // namespace tv::bind
