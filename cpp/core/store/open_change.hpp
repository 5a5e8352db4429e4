// A load-change-save of one store file, open on the calling thread from
// before its load until its save is written.
//
// A caller's replaced load or save step runs in that span, and so may code it
// sets off on the same thread (a finalizer, a collector callback). A write of
// that same file from there would land and then be overwritten by the open
// save; it is refused instead, before it loads anything. Once the change's
// save has written the file (a save step that calls ours, then goes on), the
// file is written again by nothing of the change, and writes of it go
// through. Other files, reads, other roots and other threads are never
// refused; an operation that removes a whole agent folder is refused while a
// change of any file in it is open.
#pragma once

#include <string>

#include "core/store/root.hpp"

namespace tv::store {

class OpenChange {
public:
    OpenChange() = default;  // stands for no change
    // Opens a change of the file `rel` (relative to `root`); ReentrantWrite
    // when refuse_open would refuse it.
    OpenChange(const Root &root, std::string rel);
    OpenChange(OpenChange &&other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    OpenChange &operator=(OpenChange &&other) noexcept;
    ~OpenChange();

    // The change goes on to its save: the next write of the file on this
    // thread (Root's writes tell of each) is that save, and the file is no
    // longer open after it.
    void saving();

    // ReentrantWrite, naming the file, when a change of `rel` on `root` is
    // open on this thread.
    static void refuse_open(const Root &root, const std::string &rel);
    // The same for a change of any file in the folder `dir`: for an
    // operation that removes or replaces the folder's files as a whole.
    static void refuse_open_in(const Root &root, const std::string &dir);
    // Whether refuse_open would refuse.
    static bool is_open(const Root &root, const std::string &rel);

    // Told by `root` after it wrote `rel` on this thread.
    static void written(const RootLock &root, const std::string &rel) noexcept;

private:
    struct Node;
    static Node *&head();  // the thread's open changes, newest first
    Node *node_ = nullptr;
};

}  // namespace tv::store
