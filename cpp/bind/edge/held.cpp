#include "bind/edge/held.hpp"

#include "bind/edge/gil.hpp"

namespace tv::bind {

// Out of line, so that the guard's frame lies between the host's and the
// noexcept destructor that calls it.
[[gnu::noinline]] void release(PyObject *object) {
    ParkIfEnded parks;
    Py_DECREF(object);
    parks.disarm();
}

}  // namespace tv::bind
