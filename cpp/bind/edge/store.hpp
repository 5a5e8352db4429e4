// Binding helpers for the per-agent stores (core/store): running store work
// without the GIL, path attributes as real pathlib.Path objects, and the
// root's lock as a Python lock object.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

#include "bind/edge/gil.hpp"
#include "core/store/path_lock.hpp"

namespace tv::bind {

namespace nb = nanobind;

// Runs native store work with the GIL released: the root's lock may be held
// by another thread that needs the GIL (for a log line) before it lets go.
template <class F>
auto without_gil(F &&f) {
    ReleasedGil release;
    if constexpr (std::is_void_v<decltype(f())>)
        f();
    else
        return f();
}

// pathlib.Path(path).
nb::object path_object(const std::string &path);

// A root's lock as the host's re-entrant lock objects offer it (acquire,
// release, a with-block). Holding it keeps every store on the root out, in
// this process and others, so a caller can group several operations.
class StoreLock {
public:
    explicit StoreLock(std::shared_ptr<store::PathLock> lock) : lock_(std::move(lock)) {}

    bool acquire(nb::handle blocking, nb::handle timeout);
    void release();
    bool is_owned() const { return owner_ == std::this_thread::get_id() && depth_ > 0; }

private:
    std::shared_ptr<store::PathLock> lock_;
    std::atomic<std::thread::id> owner_{};
    long depth_ = 0;  // acquisitions through this object, changed only by the owner
};

// Registers StoreLock (once per process) and sets it as `_StoreLock` on `m`.
void bind_store_lock(nb::module_ &m);
// A new lock object of `lock` for a store's `_lock` attribute.
nb::object store_lock_object(std::shared_ptr<store::PathLock> lock);

}  // namespace tv::bind
