#include "core/lifetime.hpp"

#include <pthread.h>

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
