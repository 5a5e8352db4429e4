// A load-change-save of an agent's files on one root, open on the calling
// thread from before its load until after its save.
//
// A caller's replaced load or save step runs in that span, and so may code it
// sets off on the same thread (a finalizer, a collector callback). A write of
// the same agent's files on the same root from there would land and then be
// overwritten by the open save; it is refused instead, before it loads
// anything. Reads are never refused.
#pragma once

#include <string>

#include "core/store/root.hpp"

namespace tv::store {

class OpenChange {
public:
    OpenChange() = default;  // stands for no change
    // Opens a change of `agent_dir` (as agent_dir() names it) on `root`;
    // ReentrantWrite when one is open on this thread already.
    OpenChange(const Root &root, const std::string &agent_dir);
    OpenChange(OpenChange &&other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    OpenChange &operator=(OpenChange &&other) noexcept;
    ~OpenChange();

    // ReentrantWrite when a change of `agent_dir` on `root` is open on this thread.
    static void refuse_open(const Root &root, const std::string &agent_dir);

private:
    struct Node;
    static Node *&head();  // the thread's open changes, newest first
    Node *node_ = nullptr;
};

}  // namespace tv::store
