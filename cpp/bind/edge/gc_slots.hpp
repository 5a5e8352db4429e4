// Garbage-collector slots for a nanobind class whose C++ object holds Python
// references: the collector must see each of them (and the instance's
// attribute dict) to find a cycle through the object, and drop them to break
// it. A class lists what it holds once:
//
//   nb::type_slots(gc_slots<Holder, &Holder::store, &Holder::client>)
//
// A member is an nb::object or a Collaborator (dropped to None, so a late call
// sees None, not a dangling handle), an embedding client (the Python object it stands for, if
// any), a raw pointer into a held object (no reference of its own; dropped
// with it), or a const accessor of a reference the engine holds (seen only:
// the engine drops it with itself).
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <type_traits>

#include "bind/adapters/embedding_client.hpp"
#include "bind/edge/collaborator.hpp"

namespace tv::bind {

namespace nb = nanobind;

namespace gc {

inline PyObject *referent(const nb::object &held) { return held.ptr(); }
inline void drop(nb::object &held) { held = nb::none(); }

template <class Client>
PyObject *referent(const std::shared_ptr<Client> &held) {
    return embedding_client_reference(held);
}
template <class Client>
void drop(std::shared_ptr<Client> &held) {
    held.reset();
}

template <class Pointee>
PyObject *referent(Pointee *const &) {
    return nullptr;
}
template <class Pointee>
void drop(Pointee *&held) {
    held = nullptr;
}

inline PyObject **instance_dict(PyObject *self) {
    Py_ssize_t offset = Py_TYPE(self)->tp_dictoffset;
    return offset > 0 ? reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + offset) : nullptr;
}

template <auto Member, class T>
PyObject *member_referent(T &t) {
    if constexpr (std::is_member_function_pointer_v<decltype(Member)>)
        return referent((t.*Member)());
    else
        return referent(t.*Member);
}

template <auto Member, class T>
void drop_member(T &t) {
    if constexpr (!std::is_member_function_pointer_v<decltype(Member)>) drop(t.*Member);
}

template <class T, auto... Members>
int traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    if (PyObject **dict = instance_dict(self)) Py_VISIT(*dict);
    if (!nb::inst_ready(self)) return 0;
    T &t = *nb::inst_ptr<T>(self);
    for (PyObject *held : {member_referent<Members>(t)...}) Py_VISIT(held);
    return 0;
}

template <class T, auto... Members>
int clear(PyObject *self) {
    if (PyObject **dict = instance_dict(self)) Py_CLEAR(*dict);
    if (!nb::inst_ready(self)) return 0;
    T &t = *nb::inst_ptr<T>(self);
    (drop_member<Members>(t), ...);
    return 0;
}

}  // namespace gc

template <class T, auto... Members>
PyType_Slot gc_slots[] = {{Py_tp_traverse, (void *)gc::traverse<T, Members...>},
                          {Py_tp_clear, (void *)gc::clear<T, Members...>},
                          {0, nullptr}};

}  // namespace tv::bind
