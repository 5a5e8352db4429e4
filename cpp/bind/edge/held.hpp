// A strong reference to an object that caller code gave us: a call's result,
// an error it raised, a collaborator, what a caller's object holds. The
// gateway's calls give one.
//
// It converts to nb::handle for use; take() hands the reference on (to the
// host as a result, or into a container the caller gets). Letting go of it
// may run the object's finalizer, which may let go of the GIL; a thread the
// finalizing interpreter ends there is parked by the terminate handler (see
// edge/ended_threads.hpp), as it is wherever an nb::object lets go. Use with
// the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace tv::bind {

namespace nb = nanobind;

class Held {
public:
    Held() = default;
    Held(nb::object &&object) : ptr_(object.release().ptr()) {}  // NOLINT: a new reference becomes held
    static Held borrow(nb::handle object) { return Held(nb::borrow(object)); }
    Held(const Held &other) : ptr_(Py_XNewRef(other.ptr_)) {}
    Held(Held &&other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    // The old object goes once the new one is in place: its finalizer may
    // read where it was held.
    Held &operator=(Held other) {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Held() { Py_XDECREF(ptr_); }

    operator nb::handle() const { return ptr_; }  // NOLINT: used where a handle is
    nb::handle handle() const { return ptr_; }
    PyObject *ptr() const { return ptr_; }
    bool is_valid() const { return ptr_ != nullptr; }
    bool is_none() const { return ptr_ == Py_None; }
    bool is(nb::handle other) const { return ptr_ == other.ptr(); }
    nb::handle type() const { return handle().type(); }

    // The reference handed on, for a result the host gets or an item of a
    // container a caller gets; this Held is empty afterwards.
    nb::object take() { return nb::steal(std::exchange(ptr_, nullptr)); }
    // Drops the object now.
    void reset() { Held().swap(*this); }
    void swap(Held &other) noexcept { std::swap(ptr_, other.ptr_); }

private:
    PyObject *ptr_ = nullptr;
};

// The exception a Python error holds, taken out of it, to keep or hand on as
// a Held. The error holds nothing afterwards.
inline Held taken(nb::python_error &error) {
    if (!error.value().is_valid()) return {};
    error.restore();
    return nb::steal(PyErr_GetRaisedException());
}

}  // namespace tv::bind

// A Held is a plain object to the host: a binding may return one (handing it
// on) or take one as an argument.
namespace nanobind::detail {
template <>
struct type_caster<tv::bind::Held> {
    NB_TYPE_CASTER(tv::bind::Held, const_name("object"))
    bool from_python(handle src, uint8_t, cleanup_list *) noexcept {
        value = tv::bind::Held::borrow(src);
        return true;
    }
    static handle from_cpp(const tv::bind::Held &src, rv_policy, cleanup_list *) noexcept {
        return src.handle().inc_ref();
    }
};
}  // namespace nanobind::detail
