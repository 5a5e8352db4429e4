#include "bind/edge/module.hpp"

#include <stdexcept>
#include <string>

#include "bind/edge/ended_threads.hpp"
#include "bind/edge/errors.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"

namespace tv::bind {

// Each deliverable links its own copy of this file (the edge is a static
// library), so these statics are per module.
namespace {
bool g_executed = false;
int64_t g_interpreter_id = -1;

// The module's name, nanobind's exec step that binds its names, and a
// script's own work.
const char *g_name = nullptr;
int (*g_bind_names)(PyObject *) = nullptr;
ScriptLoad g_script_load = nullptr;

// Whether this interpreter may execute the module now; a refusal sets the
// ImportError and changes nothing.
bool admitted() {
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (g_interpreter_id != -1 && g_interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return false;
    }
    if (g_executed) {
        PyErr_SetString(PyExc_ImportError, (std::string("Module '") + g_name +
                                            "' has already been imported. Re-initialisation is not supported.")
                                               .c_str());
        return false;
    }
    g_interpreter_id = current;
    g_executed = true;
    return true;
}

// The exec step nanobind's definition hands out: nanobind's own step (which
// joins this interpreter's type registry) only once the guard let it in.
int run_module(PyObject *module) {
    if (!admitted() || g_bind_names(module) < 0) return -1;
    if (!g_script_load) return 0;
    try {
        g_script_load(nb::borrow<nb::module_>(module));
        return 0;
    } catch (const std::exception &) {
        set_python_error();
    }
    return -1;
}

}  // namespace

void start_module() {
    park_threads_the_host_ends();
    register_exception_translators();
}

void name_properties(nb::module_ module) {
    nb::object module_name = module.attr("__name__");
    for (nb::handle pair : items_snapshot(module.attr("__dict__"))) {
        nb::handle value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (!PyType_Check(value.ptr()) || !equal(attr_or(value, "__module__", nb::none()), module_name)) continue;
        for (nb::handle item : iterate(call_method(attr(value, "__dict__"), "items"))) {
            nb::object member = get_item(item, 1);
            if (PyObject_TypeCheck(member.ptr(), &PyProperty_Type))
                call_method(member, "__set_name__", value, get_item(item, 0));
        }
    }
}

PyObject *module_definition(PyObject *definition, const char *name, ScriptLoad load) {
    if (!definition) return nullptr;
    auto *def = reinterpret_cast<PyModuleDef *>(definition);
    def->m_name = name;
    g_name = name;
    g_script_load = load;
    // The definition is made once and handed out again on later imports.
    for (PyModuleDef_Slot *slot = def->m_slots; slot && slot->slot; ++slot) {
        if (slot->slot == Py_mod_exec && slot->value != reinterpret_cast<void *>(&run_module)) {
            g_bind_names = reinterpret_cast<int (*)(PyObject *)>(slot->value);
            slot->value = reinterpret_cast<void *>(&run_module);
        }
    }
    return definition;
}

}  // namespace tv::bind
