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
#pragma once

#include <vector>

namespace tv::coding::flowsketch {

// Records that the flow node `id` carries `key`, starting at the entry `at`
// (which must not be none).
template <class T, class Key, class Id>
void insert_below(T &t, typename T::Entry at, const Key &key, const Id &id) {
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
    while (!t.is_none(at)) {
        int order = t.compare(key, at);
        if (order == 0) return at;
        at = order < 0 ? t.left(at) : t.right(at);
    }
    return at;
}

// Visits every entry from `at` downward in pre-order: an entry, then its left
// subtree, then its right subtree.
template <class T, class Visit>
void preorder(T &t, typename T::Entry at, Visit &&visit) {
    std::vector<typename T::Entry> pending;
    if (!t.is_none(at)) pending.push_back(at);
    while (!pending.empty()) {
        typename T::Entry e = pending.back();
        pending.pop_back();
        visit(e);
        typename T::Entry right = t.right(e), left = t.left(e);
        if (!t.is_none(right)) pending.push_back(right);
        if (!t.is_none(left)) pending.push_back(left);
    }
}

}  // namespace tv::coding::flowsketch
