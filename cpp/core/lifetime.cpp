#include "core/lifetime.hpp"

#include <cxxabi.h>
#include <dirent.h>
#include <pthread.h>
#include <unwind.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <typeinfo>

namespace tv::lifetime {

// Every live hook, in the order they were made. The list's own mutex is held
// across fork() (taken in the prepare handler), so the child finds the list
// whole; it is held nowhere else but to link or unlink one hook.
struct ForkHooks {
    std::mutex m;  // the one plain mutex: held across fork() by the thread that forks
    ForkHook *first = nullptr, *last = nullptr;
    uint64_t generation = 0;

    static ForkHooks &get() {
        static ForkHooks &hooks = immortal<ForkHooks>();
        return hooks;
    }

    ForkHooks() {
        pthread_atfork([] { get().m.lock(); }, [] { get().m.unlock(); }, [] { get().repair_child(); });
    }

    // The child is the thread that locked the list before the fork.
    void repair_child() noexcept {
        m.unlock();
        ++generation;
        for (ForkHook *h = first; h; h = h->next_) h->repair_(h->owner_);
    }
};

namespace {

bool (*g_ended)() noexcept = nullptr;
std::terminate_handler g_replaced = nullptr;

void park_or_terminate() {
    if (!terminating_on_a_thrown_exception() && g_ended()) park_thread();
    (g_replaced ? g_replaced : std::abort)();
}

// The head of a thrown exception's record and the thread's exception
// globals, as the Itanium C++ ABI lays them out (2.2.1 and 2.2.2).
struct AbiException {
    std::type_info *exception_type;
    void (*exception_destructor)(void *);
    void (*unexpected_handler)();
    std::terminate_handler terminate_handler;
    AbiException *next_exception;
    int handler_count;
    int handler_switch_value;  // which handler caught it: 0 for none
};
struct AbiGlobals {
    AbiException *caught_exceptions;
    unsigned int uncaught_exceptions;
};

// A walk up the calling thread's stack that looks for a frame of one of
// `functions`, over at most `frames_left` frames.
struct StackWalk {
    std::initializer_list<const void *> functions;
    int frames_left;
    bool found;
};

_Unwind_Reason_Code look_for_function(_Unwind_Context *context, void *arg) {
    auto *walk = static_cast<StackWalk *>(arg);
    const uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0 || walk->frames_left-- == 0) return _URC_END_OF_STACK;
    // ip is a return address: the call before it names the function.
    const void *function = _Unwind_FindEnclosingFunction(reinterpret_cast<void *>(ip - 1));
    for (const void *entry : walk->functions) {
        if (function == entry) {
            walk->found = true;
            return _URC_END_OF_STACK;
        }
    }
    return _URC_NO_REASON;
}

bool on_stack(std::initializer_list<const void *> functions, int frames) noexcept {
    StackWalk walk{functions, frames, false};
    _Unwind_Backtrace(&look_for_function, &walk);
    return walk.found;
}

}  // namespace

bool terminating_on_a_thrown_exception() noexcept {
    // The runtime marks an exception it terminates on as caught, by no
    // handler; a foreign one (an unwind that ends the thread) is never marked,
    // and std::current_exception tells a C++ one from it.
    const auto *globals = reinterpret_cast<const AbiGlobals *>(abi::__cxa_get_globals());
    const AbiException *top = globals ? globals->caught_exceptions : nullptr;
    return top && std::current_exception() && top->handler_switch_value == 0;
}

bool unwinding_without_exception() noexcept {
    // The unwinder's entries that run a cleanup phase for an unwind with no
    // C++ exception: pthread_exit's own, and the one after a cleanup of an
    // outer frame ran.
    return on_stack({reinterpret_cast<const void *>(&_Unwind_ForcedUnwind),
                     reinterpret_cast<const void *>(&_Unwind_Resume)},
                    32);
}

bool inside_exit() noexcept {
    // The C library's exit runs the exit handlers and the static destructors
    // from its own frame; a destructor may go deep.
    return on_stack({reinterpret_cast<const void *>(&std::exit)}, 128);
}

void park_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

bool park_ended_threads(bool (*ended)() noexcept) {
    static std::once_flag once;
    bool installed = false;
    std::call_once(once, [&] {
        g_ended = ended;
        g_replaced = std::set_terminate(&park_or_terminate);
        installed = true;
    });
    return installed;
}

bool other_threads_running() {
    DIR *tasks = ::opendir("/proc/self/task");
    if (!tasks) return true;
    size_t threads = 0;
    while (const dirent *entry = ::readdir(tasks))
        if (entry->d_name[0] != '.') ++threads;
    ::closedir(tasks);
    return threads != 1;
}

uint64_t fork_generation() { return ForkHooks::get().generation; }

void ForkHook::hook() {
    ForkHooks &hooks = ForkHooks::get();
    std::lock_guard g(hooks.m);
    prev_ = hooks.last;
    (prev_ ? prev_->next_ : hooks.first) = this;
    hooks.last = this;
}

void ForkHook::unhook() {
    ForkHooks &hooks = ForkHooks::get();
    std::lock_guard g(hooks.m);
    (prev_ ? prev_->next_ : hooks.first) = next_;
    (next_ ? next_->prev_ : hooks.last) = prev_;
}

}  // namespace tv::lifetime
