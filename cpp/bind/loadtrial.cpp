// tarvoline_mcp.brisol.loadtrial: a developer check of the MCP library.
// Loading the module tries the server and message imports and prints
// whether they succeeded.
#include <nanobind/nanobind.h>

#include "bind/edge/foreign.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/script.hpp"

namespace nb = nanobind;
using namespace tv::bind::script;

namespace {

void bind_names(nb::module_) {}

void load(nb::module_ m) {
    try {
        for (const char *name : {"FastMCP", "Context"}) m.attr(name) = import_from("mcp.server.fastmcp", name);
        for (const char *name : {"UserMessage", "SystemMessage"}) m.attr(name) = import_from("mcp.types", name);
        print("Imports successful");
    } catch (const std::exception &e) {
        if (!tv::bind::is_python_error(e, PyExc_ImportError)) throw;
        print("Import failed: " + text(tv::bind::python_error_value(e)));
    }
}

}  // namespace

TV_SCRIPT(loadtrial, bind_names, load)
