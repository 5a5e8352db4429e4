// Calls from the engine into foreign Python objects (a caller's own
// embedding client or store): their errors cross the engine as
// layers::ForeignError (core/errors.hpp) and come out at the host unchanged.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <initializer_list>
#include <string>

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

// The native object behind `object` when it is exactly our class T (not a
// Python subclass, which may override what the engine would call natively);
// nullptr otherwise.
template <class T>
T *exactly_ours(nb::handle object) {
    nb::handle ours = nb::type<T>();
    return ours.is_valid() && object.type().is(ours) ? nb::inst_ptr<T>(object) : nullptr;
}

// Whether one of the operations `names` was set on the object itself: an
// instance attribute shadows the class's method, so the caller's one must
// be called, through Python.
bool sets_an_operation(nb::handle object, std::initializer_list<const char *> names);

// Whether the object's class is a Python subclass of our class T that
// replaces T's operation `name` with one of its own.
template <class T>
bool replaces_operation(nb::handle object, const char *name) {
    nb::handle ours = nb::type<T>();
    return ours.is_valid() && !object.type().is(ours) && !object.type().attr(name).is(ours.attr(name));
}

// exactly_ours<T>(object), unless the object carries one of `operations` of
// its own: the native object the engine may call in place of those operations.
template <class T>
T *ours_as_is(nb::handle object, std::initializer_list<const char *> operations) {
    T *ours = exactly_ours<T>(object);
    return ours && !sets_an_operation(object, operations) ? ours : nullptr;
}

// A value read from a foreign object: what JSON cannot hold becomes its str() text.
Value from_foreign(nb::handle obj);

// Runs `fn` with the GIL held; Python errors leave as ForeignError.
template <class Fn>
decltype(auto) call_foreign(Fn &&fn) {
    nb::gil_scoped_acquire gil;
    try {
        return fn();
    } catch (nb::python_error &e) {
        throw_foreign(e);
    }
}

}  // namespace tv::bind
