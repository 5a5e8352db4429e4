#include "core/lifetime.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <exception>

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
    if (g_ended()) park_thread();
    (g_replaced ? g_replaced : std::abort)();
}

}  // namespace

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
