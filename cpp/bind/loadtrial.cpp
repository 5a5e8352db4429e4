// tarvoline_mcp.brisol.loadtrial: a developer check of the MCP library.
// Loading the module tries the server and message imports and prints
// whether they succeeded.
#include <nanobind/nanobind.h>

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
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        print("Import failed: " + text(e.value()));
    }
}

}  // namespace

TV_SCRIPT(loadtrial, bind_names, load)
