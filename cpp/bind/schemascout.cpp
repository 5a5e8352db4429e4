// tarvoline_mcp.brisol.schemascout: a developer check of the MCP library.
// Loading the module walks every submodule of `mcp` and prints the names
// that contain "Message" and the submodules that fail to import.
#include <nanobind/nanobind.h>

#include <string>

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/script.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tv::bind::script;
using tv::bind::call_object;
using tv::bind::from_py_str;
using tv::bind::to_py_str;

namespace {

nb::handle g_module;

void list_submodules(nb::object module) {
    nb::object walk = tv::bind::attr(tv::bind::attr(g_module, "pkgutil"), "walk_packages");
    nb::object prefix = tv::bind::add(tv::bind::attr(module, "__name__"), to_py_str("."));
    // Errors of the walk itself end the call; one submodule's error is reported and passed over.
    for (nb::handle walked : tv::bind::iterate(call_object(walk, tv::bind::attr(module, "__path__"), prefix))) {
        nb::object module_name = tv::bind::get_item(walked, 1);
        try {
            nb::object fromlist = nb::make_tuple("*");
            nb::object mod = tv::bind::import_with_fromlist(module_name, fromlist);
            for (nb::handle name : tv::bind::iterate(tv::bind::dir_of(mod)))
                if (from_py_str(name).find("Message") != std::string::npos)
                    print("  Found " + text(name) + " in " + text(module_name));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            print("  Error importing " + text(module_name) + ": " + text(e.value()));
        }
    }
}

void bind_names(nb::module_ m) {
    m.def("list_submodules", &list_submodules, "module"_a, nb::sig("def list_submodules(module: object) -> None"));
}

void load(nb::module_ m) {
    g_module = m;
    m.attr("pkgutil") = import("pkgutil");
    m.attr("mcp") = import("mcp");
    import("mcp.types");
    m.attr("inspect") = import("inspect");
    tv::bind::call_method(m, "list_submodules", m.attr("mcp"));
}

}  // namespace

TV_SCRIPT(schemascout, bind_names, load)
