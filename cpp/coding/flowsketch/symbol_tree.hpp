// The walks of the symbol tree, written once for every form the tree takes:
// the Python-facing BSTIndex walks its BSTNode objects with all three; the
// native builder links its tree in one pass (build.cpp) and flattens it with
// `preorder`.
//
// The tree is never balanced, so symbols that arrive in sorted order make a
// chain as deep as their number. Every walk is a loop or uses an explicit
// stack; none recurses.
//
// A tree form `T` offers (`preorder` needs only is_none, left and right):
//   T::Entry                  a handle to an entry (copyable, may be "none")
//   bool  t.is_none(Entry)
//   Entry t.root()             void t.set_root(made)
//   Entry t.left(Entry)        void t.set_left(Entry, made)
//   Entry t.right(Entry)       void t.set_right(Entry, made)
//   int   t.compare(key, Entry)   < 0: key before the entry's symbol, 0: equal, > 0: after
//   made  t.make(key, id)         a new entry holding the one-element id list [id]
//   void  t.add_id(Entry, id)     appends id to the entry's list unless it holds it
// A form whose links its callers can set by hand may also offer
//   const void *t.identity(Entry)  what tells two entries apart
//   [[noreturn]] void t.cycle()    fails the walk
// and then a walk that meets an entry again below itself (a loop of links,
// which no insert makes) calls cycle() instead of going round for ever.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace tv::coding::flowsketch {

namespace detail {

template <class T>
concept GuardsCycles = requires(T &t, const typename T::Entry &e) {
    { t.identity(e) } -> std::same_as<const void *>;
    t.cycle();
};

// Brent's loop finder over the entries a downward walk passes, in constant
// memory: an entry seen again means the links go round.
template <class T>
class LoopGuard {
public:
    LoopGuard(T &t, const typename T::Entry &start) : t_(t) {
        if constexpr (GuardsCycles<T>) mark_ = t.identity(start);
    }
    void step(const typename T::Entry &e) {
        if constexpr (GuardsCycles<T>) {
            const void *id = t_.identity(e);
            if (id == mark_) t_.cycle();
            if (++steps_ == span_) {
                mark_ = id;
                span_ *= 2;
                steps_ = 0;
            }
        }
    }

private:
    T &t_;
    const void *mark_ = nullptr;
    size_t span_ = 1, steps_ = 0;
};

}  // namespace detail

// Records that the flow node `id` carries `key`, starting at the entry `at`
// (which must not be none).
template <class T, class Key, class Id>
void insert_below(T &t, typename T::Entry at, const Key &key, const Id &id) {
    detail::LoopGuard<T> guard(t, at);
    for (;;) {
        int order = t.compare(key, at);
        if (order == 0) {
            t.add_id(at, id);
            return;
        }
        typename T::Entry next = order < 0 ? t.left(at) : t.right(at);
        if (t.is_none(next)) {
            if (order < 0)
                t.set_left(at, t.make(key, id));
            else
                t.set_right(at, t.make(key, id));
            return;
        }
        at = next;
        guard.step(at);
    }
}

template <class T, class Key, class Id>
void insert(T &t, const Key &key, const Id &id) {
    typename T::Entry root = t.root();
    if (t.is_none(root))
        t.set_root(t.make(key, id));
    else
        insert_below(t, root, key, id);
}

// The entry whose symbol equals `key`, searching from `at`; none when absent.
template <class T, class Key>
typename T::Entry find(T &t, typename T::Entry at, const Key &key) {
    if (t.is_none(at)) return at;
    detail::LoopGuard<T> guard(t, at);
    for (;;) {
        int order = t.compare(key, at);
        if (order == 0) return at;
        at = order < 0 ? t.left(at) : t.right(at);
        if (t.is_none(at)) return at;
        guard.step(at);
    }
}

// Visits every entry from `at` downward in pre-order: an entry, then its left
// subtree, then its right subtree. An entry's right link is read once its
// left subtree has been visited.
template <class T, class Visit>
void preorder(T &t, typename T::Entry at, Visit &&visit) {
    if (t.is_none(at)) return;
    // Each entry on the way down from `at`, with how many of its two links were followed.
    struct Step {
        typename T::Entry entry;
        int followed;
    };
    std::vector<Step> path;
    std::unordered_set<const void *> on_path;
    auto enter = [&](typename T::Entry e) {
        if constexpr (detail::GuardsCycles<T>) {
            if (!on_path.insert(t.identity(e)).second) t.cycle();
        }
        visit(e);
        path.push_back({std::move(e), 0});
    };
    enter(std::move(at));
    while (!path.empty()) {
        Step &top = path.back();
        if (top.followed == 2) {
            if constexpr (detail::GuardsCycles<T>) on_path.erase(t.identity(top.entry));
            path.pop_back();
            continue;
        }
        typename T::Entry next = top.followed++ == 0 ? t.left(top.entry) : t.right(top.entry);
        if (!t.is_none(next)) enter(std::move(next));
    }
}

}  // namespace tv::coding::flowsketch
