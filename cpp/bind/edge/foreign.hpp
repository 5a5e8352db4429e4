// Calls from the engine into foreign Python objects (a caller's own
// embedding client or store): their errors cross the engine as
// layers::ForeignError (core/errors.hpp) and come out at the host unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <string>

#include "bind/edge/gil.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"

namespace tv::bind {

namespace nb = nanobind;

// Wraps the Python error into a layers::ForeignError that carries it.
[[noreturn]] void throw_foreign(nb::python_error &error);

// Sets the ForeignError's original Python error again (once; a copy that
// reaches the host a second time raises RuntimeError with its text). Called
// by the edge's error mapping.
void raise_foreign(const layers::ForeignError &error);

// str() of the host error an exception stands for (a Python error's own
// str(), not its traceback).
std::string exception_text(const std::exception &error);

// --- our engine or the caller's object ----------------------------------------
// A caller may hand in any object that answers a collaborator's interface (a
// store, a vector store, an embedding client) or a subclass of ours that
// replaces some of its steps. This is the one rule, used by every binding,
// for running our own code natively or calling the object through Python.

// Whether the object's operation (or class table) `name` is our class
// `ours`'s own: not set on the instance (whose attribute shadows the
// class's), and not replaced by the object's class when that is a subclass.
bool keeps_ours(nb::handle object, nb::handle ours, const char *name);

// Whether a collaborator is exactly our class `ours` with none of
// `operations` set on the instance: the engine then runs them itself.
// Anything else (a subclass, a stand-in, an instance override) is called
// through its Python methods; where nothing was replaced they answer as the
// engine would.
bool ours_as_is(nb::handle object, nb::handle ours, std::initializer_list<const char *> operations);

// The native object behind a collaborator of our class T as ours_as_is
// says; nullptr when it is to be called through Python.
template <class T>
T *native(nb::handle object, std::initializer_list<const char *> operations = {}) {
    return ours_as_is(object, nb::type<T>(), operations) ? nb::inst_ptr<T>(object) : nullptr;
}

// Whether an object of our class T (or a subclass) runs its own step `name`
// natively, or calls it through the object because it was replaced.
template <class T>
bool own_step(nb::handle self, const char *name) {
    nb::handle ours = nb::type<T>();
    return ours.is_valid() && keeps_ours(self, ours, name);
}

// A value read from a foreign object: what JSON cannot hold becomes its str() text.
Value from_foreign(nb::handle obj);

// Runs `fn` with the GIL held; Python errors leave as ForeignError.
template <class Fn>
decltype(auto) call_foreign(Fn &&fn) {
    HeldGil gil;
    try {
        return fn();
    } catch (nb::python_error &e) {
        throw_foreign(e);
    }
}

}  // namespace tv::bind
