/*
 * Gives store objects their Python-facing pieces: a pathlib.Path maker and a lock object over a
 * root's shared PathLock. acquire checks its arguments, then either tries the lock once or waits
 * with the GIL released. Each success records the calling thread as owner and adds one to the
 * depth. release gives back one level of depth and calls unlock on the PathLock each time.
 * bind_store_lock registers the class the first time and afterwards only exposes the registered
 * type.
 */
#include "bind/edge/store.hpp"

#include <chrono>
#include <stdexcept>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"

namespace tv::bind {

nb::object path_object(const std::string &path) {
    return call_method(import_module("pathlib"), "Path", path).take();
}

bool StoreLock::acquire(nb::handle blocking_arg, nb::handle timeout_arg) {
    bool blocking = truth(blocking_arg);
    double timeout = arg_float(timeout_arg, "timeout");
    // A timeout of -1 means no timeout. Any other timeout is refused for a non-blocking call, and
    // a negative timeout other than -1 is refused. For example (False, 2) and (True, -0.5) both
    // raise ValueError.
    if (!blocking && timeout != -1) throw nb::value_error("can't specify a timeout for a non-blocking call");
    if (timeout < 0 && timeout != -1) throw nb::value_error("timeout value must be a non-negative number");
    bool got;
    if (!blocking) {
        got = lock_->try_lock();
    } else {
        got = without_gil([&] {
            if (timeout >= 0) return lock_->try_lock_for(std::chrono::duration<double>(timeout));
            lock_->lock();
            return true;
        });
    }
    if (got) {
        owner_ = std::this_thread::get_id();
        ++depth_;
    }
    return got;
}

void StoreLock::release() {
    // Only the recorded owner thread, holding at least one level, may release. Any other thread
    // gets RuntimeError before the PathLock is touched.
    if (owner_ != std::this_thread::get_id() || depth_ == 0)
        throw std::runtime_error("cannot release un-acquired lock");
    // The owner clears only when the last nested level is given back. Acquired twice, the first
    // release leaves depth 1 and the owner still set.
    if (--depth_ == 0) owner_ = std::thread::id();
    lock_->unlock();
}

void bind_store_lock(nb::module_ &m) {
    using namespace nb::literals;
    // A later module calling this finds the type already registered, so it reuses that class
    // instead of defining it a second time.
    if (!nb::type<StoreLock>().is_valid()) {
        nb::class_<StoreLock>(m, "_StoreLock",
                              "The re-entrant lock of a store root, shared by every store object and process on it.")
            .def("acquire", &StoreLock::acquire,
                 nb::sig("def acquire(self, blocking: bool = True, timeout: float = -1) -> bool"),
                 "blocking"_a.none() = true, "timeout"_a.none() = -1)
            .def("release", &StoreLock::release, nb::sig("def release(self) -> None"))
            .def("_is_owned", &StoreLock::is_owned, nb::sig("def _is_owned(self) -> bool"))
            .def("__enter__", [](StoreLock &l) { return l.acquire(Py_True, nb::int_(-1)); },  // no timeout
                 nb::sig("def __enter__(self) -> bool"))
            .def("__exit__", [](StoreLock &l, nb::args) { l.release(); },
                 nb::sig("def __exit__(self, *args) -> None"));
        return;
    }
    m.attr("_StoreLock") = nb::type<StoreLock>();
}

nb::object store_lock_object(std::shared_ptr<store::PathLock> lock) {
    return nb::cast(new StoreLock(std::move(lock)), nb::rv_policy::take_ownership);
}

}  // namespace tv::bind
