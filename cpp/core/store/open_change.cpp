#include "core/store/open_change.hpp"

#include "core/errors.hpp"

namespace tv::store {

struct OpenChange::Node {
    const RootLock *root;
    std::string agent_dir;
    Node *next;
};

OpenChange::Node *&OpenChange::head() {
    // A plain pointer: the thread registers nothing to run at its end.
    thread_local Node *open = nullptr;
    return open;
}

void OpenChange::refuse_open(const Root &root, const std::string &agent_dir) {
    for (const Node *n = head(); n; n = n->next)
        if (n->root == &root.lock() && n->agent_dir == agent_dir)
            throw ReentrantWrite("cannot change the files of " + agent_dir + " under " + root.path() +
                                 " from inside a load or save step of that agent's files on the same thread: "
                                 "the open save would overwrite the change");
}

OpenChange::OpenChange(const Root &root, const std::string &agent_dir) {
    refuse_open(root, agent_dir);
    node_ = new Node{&root.lock(), agent_dir, head()};
    head() = node_;
}

OpenChange &OpenChange::operator=(OpenChange &&other) noexcept {
    if (this != &other) {
        OpenChange gone(std::move(*this));
        node_ = other.node_;
        other.node_ = nullptr;
    }
    return *this;
}

OpenChange::~OpenChange() {
    if (!node_) return;
    for (Node **at = &head(); *at; at = &(*at)->next)
        if (*at == node_) {
            *at = node_->next;
            break;
        }
    delete node_;
}

}  // namespace tv::store
