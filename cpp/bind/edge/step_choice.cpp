#include "bind/edge/step_choice.hpp"

#include <algorithm>

#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"

namespace tv::bind {

namespace {

// Changes told by the watchers, from 1: an answer made at 0 is never kept.
std::atomic<uint64_t> g_changes{1};

// The step names set on watched instances that count as changes. Changed
// and read with the GIL held.
std::vector<std::string> &watched_names() {
    static auto *names = new std::vector<std::string>;  // outlives every thread that may still use it
    return *names;
}

int on_type_change(PyTypeObject *) {
    g_changes.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

int on_dict_change(PyDict_WatchEvent event, PyObject *, PyObject *key, PyObject *) {
    // A freed dict counts: another may be made at its address and set on the object.
    if (event != PyDict_EVENT_DEALLOCATED && key && PyUnicode_Check(key)) {
        bool step = false;
        for (const std::string &name : watched_names())
            if (PyUnicode_CompareWithASCIIString(key, name.c_str()) == 0) step = true;
        if (!step) return 0;
    }
    g_changes.fetch_add(1, std::memory_order_acq_rel);
    return 0;
}

// The watcher ids of this module, -1 when the interpreter had none free.
struct Watchers {
    int type = -1, dict = -1;
};

const Watchers &watchers() {
    static const Watchers ids = [] {
        Watchers w;
        w.type = PyType_AddWatcher(on_type_change);
        if (w.type < 0) PyErr_Clear();
        w.dict = PyDict_AddWatcher(on_dict_change);
        if (w.dict < 0) PyErr_Clear();
        return w;
    }();
    return ids;
}

// Watches the object's type and its instance dict; false when either cannot be.
bool watch(nb::handle self) {
    const Watchers &w = watchers();
    PyObject **dict = _PyObject_GetDictPtr(self.ptr());
    if (w.type < 0 || w.dict < 0 || !dict || !*dict) return false;
    if (PyType_Watch(w.type, reinterpret_cast<PyObject *>(Py_TYPE(self.ptr()))) < 0 ||
        PyDict_Watch(w.dict, *dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

StepChoice::StepChoice(nb::handle self, nb::handle ours, std::initializer_list<const char *> steps)
    : self_(self), ours_(ours), steps_(steps.begin(), steps.end()) {
    for (const std::string &step : steps_)
        if (std::find(watched_names().begin(), watched_names().end(), step) == watched_names().end())
            watched_names().push_back(step);
    dict_slot_ = _PyObject_GetDictPtr(self_.ptr());
    check();
}

bool StepChoice::replaced() {
    const uint64_t now = g_changes.load(std::memory_order_acquire);
    if (seen_.load(std::memory_order_acquire) == now &&
        __atomic_load_n(&self_.ptr()->ob_type, __ATOMIC_RELAXED) == type_.load(std::memory_order_acquire) &&
        (dict_slot_ ? __atomic_load_n(dict_slot_, __ATOMIC_RELAXED) : nullptr) == dict_.load(std::memory_order_acquire))
        return replaced_.load(std::memory_order_acquire);
    // The engine asks at each load or save: an interruption met while the
    // object is asked leaves as the host's error, past every handler that
    // reports a failure and goes on.
    return call_foreign([&] { return check(); });
}

bool StepChoice::check() {
    const uint64_t now = g_changes.load(std::memory_order_acquire);
    // A type or dict newly set on the object is watched from here on.
    watched_ = watch(self_);
    type_.store(Py_TYPE(self_.ptr()), std::memory_order_release);
    dict_.store(dict_slot_ ? *dict_slot_ : nullptr, std::memory_order_release);
    bool replaced = false;
    try {
        for (const std::string &step : steps_)
            if (!keeps_ours(self_, ours_, step.c_str())) replaced = true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        replaced = true;  // called through the object, whose own lookup then raises
    }
    replaced_.store(replaced, std::memory_order_release);
    // A type is watched only while it has a version: one given back after a
    // change keeps the watcher telling of the next one. An answer that no
    // watcher vouches for (a type that gets no version any more, an object
    // that cannot be watched) is made at 0, so it is never kept, whatever
    // an earlier answer was kept at.
    const bool vouched = watched_ && PyUnstable_Type_AssignVersionTag(Py_TYPE(self_.ptr()));
    seen_.store(vouched ? now : 0, std::memory_order_release);
    return replaced;
}

}  // namespace tv::bind
