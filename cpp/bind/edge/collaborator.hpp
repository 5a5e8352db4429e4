// A Python object one of our objects holds and a caller may replace through
// a settable attribute: a store, a vector store, a folder view, a client, a
// session table. It is reached only through get(), a new strong reference
// that the caller keeps for as long as it uses the object: another thread
// may set the attribute meanwhile, and a borrowed handle to the object it
// replaced would then point at freed memory. Held, since the holder or the
// call may let go of the last reference.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "bind/edge/held.hpp"

namespace tv::bind {

namespace nb = nanobind;

class Collaborator;

namespace gc {  // the collector's slots (gc_slots.hpp) see and drop what it holds
PyObject *referent(const Collaborator &held);
void drop(Collaborator &held);
}  // namespace gc

class Collaborator {
public:
    Collaborator() = default;
    Collaborator(nb::handle object) : held_(Held::borrow(object)) {}  // NOLINT: set from a handle as a plain member was
    Collaborator(Held object) : held_(std::move(object)) {}           // NOLINT

    Held get() const { return held_; }
    // The old object is dropped once the new one is in place: its finalizer
    // may read the attribute.
    void set(nb::handle object) { held_ = Held::borrow(object); }

private:
    friend PyObject *gc::referent(const Collaborator &held);
    friend void gc::drop(Collaborator &held);

    Held held_ = Held::borrow(Py_None);
};

inline PyObject *gc::referent(const Collaborator &held) { return held.held_.ptr(); }
inline void gc::drop(Collaborator &held) { held.set(nb::none()); }

}  // namespace tv::bind
