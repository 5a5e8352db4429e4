// Objects that live as long as the process, and the state a forked child
// must repair.
//
// A process-wide object is made once and never destroyed: `exit` runs the
// destructors of statics while daemon threads may still use them. Write every
// one through `immortal` below. The build fails when an engine or binding
// object registers a destructor to run at exit (cmake/no_exit_destructors.cmake).
//
// fork() copies only the calling thread: a mutex another thread held stays
// locked in the child for ever, and what that thread was changing may be half
// changed. Every mutex and condition variable of ours is one of the types
// below, which a forked child finds free (a test over the sources keeps it
// so); an object whose state such a mutex guards has a `ForkHook` as its last
// member and repairs that state in `after_fork_child`, which runs in the child
// before it returns from fork.
//
// A thread that the process ends by unwinding its stack (pthread_exit, as
// an embedding interpreter does to threads still running while it
// finalizes) cannot be unwound through a noexcept frame: the unwinder calls
// std::terminate there. `park_ended_threads` turns that into a thread that
// stops for good where it was, leaving the process to exit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace tv::lifetime {

// Builds a T that is never destroyed and returns it. Every process-wide
// object is written `static T &name = lifetime::immortal<T>(args...);`,
// function-local or at namespace scope (a reference has nothing to destroy).
template <class T, class... Args>
T &immortal(Args &&...args) {
    return *new T(std::forward<Args>(args)...);
}

// Stops the calling thread for good: it sleeps until the process ends.
[[noreturn]] void park_thread() noexcept;

// Installs, the first time it is called in the process, a std::terminate
// handler that parks the calling thread when `ended()` says the thread is one
// being ended by unwinding, and otherwise calls the handler it replaced.
// A C++ exception thrown out of a noexcept function (or thrown with no
// handler) is never a thread being ended: that unwind carries no exception,
// so such a terminate goes to the replaced handler without asking `ended`.
// Returns whether this call installed it; later calls change nothing, so
// every library that loads the engine may ask. `ended` runs inside the
// handler: it must not throw, allocate or wait.
bool park_ended_threads(bool (*ended)() noexcept);

// Inside a terminate handler: whether the terminate is the C++ runtime's
// answer to a thrown exception that reached a noexcept frame or no handler,
// rather than a plain std::terminate() call or an unwind without an exception
// (one that ends the thread) meeting a noexcept frame. An exception caught by
// a handler of its own and still being handled does not count.
bool terminating_on_a_thrown_exception() noexcept;

// Inside a terminate handler, once terminating_on_a_thrown_exception() said
// no: whether the unwinder called it while unwinding the thread's stack with
// no C++ exception, as pthread_exit does, and it met a noexcept frame. False when a cleanup of that frame ran first (the frame's
// own landing pad then calls std::terminate, and the unwinder is gone from
// the stack) and for a plain std::terminate() call. Walks the stack through
// the unwinder's own tables: no allocation, and no lock where the C library
// finds objects lock-free (glibc 2.35 and later).
bool unwinding_without_exception() noexcept;

// Whether the calling thread is inside the C library's exit(): running the
// exit handlers or a static destructor. Walks the stack as the one above does.
bool inside_exit() noexcept;

// Whether a thread of the process other than the calling one is running
// (true when the system cannot tell).
bool other_threads_running();

// While it lives, `owner->after_fork_child()` runs in every child the process
// forks. Make it the owner's last member: it is hooked once everything else
// is built and unhooked before anything is destroyed.
class ForkHook {
public:
    template <class Owner>
    explicit ForkHook(Owner *owner)
        : owner_(owner), repair_([](void *o) noexcept { static_cast<Owner *>(o)->after_fork_child(); }) {
        hook();
    }
    ~ForkHook() { unhook(); }
    ForkHook(const ForkHook &) = delete;
    ForkHook &operator=(const ForkHook &) = delete;

private:
    friend struct ForkHooks;
    void hook();
    void unhook();

    void *owner_;
    void (*repair_)(void *) noexcept;
    ForkHook *prev_ = nullptr, *next_ = nullptr;
};

// Counts the forks this process is a child of, so a repair that several hooks
// ask for is done once per fork.
uint64_t fork_generation();

// Forgets a value that a thread gone with the fork may have left half changed:
// a fresh one is built over it, and the old one's memory is leaked, never read.
template <class T>
void renew(T &value) noexcept {
    ::new (static_cast<void *>(std::addressof(value))) T();
}

// A mutex that a forked child finds free. `held_at_fork()`, in the child, says
// whether another thread held it at the fork (its data may be half changed).
// One the forking thread held stays held by that thread, which goes on to
// release it: each notes its holder, as the child's thread is not the same to
// the system (a recursive one would not let it in again).
template <class Base>
class ForkSafe : public Base {
public:
    ForkSafe() = default;
    void lock() {
        Base::lock();
        note_holder();
    }
    bool try_lock() {
        if (!Base::try_lock()) return false;
        note_holder();
        return true;
    }
    void unlock() {
        if (--depth_ == 0) holder_ = {};
        Base::unlock();
    }
    bool held_at_fork() noexcept {
        if (repaired_ != fork_generation()) {
            repaired_ = fork_generation();
            const bool ours = holder_ == std::this_thread::get_id();
            held_ = !ours && !Base::try_lock();
            if (ours || held_) renew_base();
            if (ours) {
                for (size_t n = 0; n < depth_; ++n) Base::lock();
            } else if (held_) {
                holder_ = {};
                depth_ = 0;
            } else {
                Base::unlock();
            }
        }
        return held_;
    }
    void after_fork_child() noexcept { held_at_fork(); }

private:
    void note_holder() noexcept {
        if (depth_++ == 0) holder_ = std::this_thread::get_id();
    }
    void renew_base() noexcept { ::new (static_cast<void *>(static_cast<Base *>(this))) Base(); }

    uint64_t repaired_ = 0;
    bool held_ = false;
    std::thread::id holder_;  // these two change only under the mutex
    size_t depth_ = 0;
    ForkHook hook_{this};
};

using Mutex = ForkSafe<std::mutex>;
using RecursiveMutex = ForkSafe<std::recursive_mutex>;

// A condition variable that a forked child finds with no waiters.
class ConditionVariable : public std::condition_variable {
public:
    ConditionVariable() = default;
    void after_fork_child() noexcept {
        ::new (static_cast<void *>(static_cast<std::condition_variable *>(this))) std::condition_variable();
    }

private:
    ForkHook hook_{this};
};

}  // namespace tv::lifetime
