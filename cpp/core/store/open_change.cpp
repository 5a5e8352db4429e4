/*
 * Keeps a per-thread, newest-first list of open load-change-save spans so that a write to a file
 * still open on the same thread is refused. The constructor refuses a duplicate and then pushes a
 * node, and the destructor unlinks it. saving() moves the node from loading to saving, and
 * written(), called after each root write, marks a saving node saved so that it stops refusing.
 * Nodes match by folder-lock identity and relative path.
 */
#include "core/store/open_change.hpp"

#include <utility>

#include "core/errors.hpp"

namespace tv::store {

struct OpenChange::Node {
    enum class State { loading, saving, saved };
    const RootLock *root;
    std::string rel;
    State state;
    Node *next;

    // Roots match by lock-object address, not by path text. A saved node never refuses.
    bool open_on(const Root &r) const { return root == r.folder_lock().get() && state != State::saved; }
};

OpenChange::Node *&OpenChange::head() {
    // A plain pointer: the thread registers nothing to run at its end.
    thread_local Node *open = nullptr;
    return open;
}

bool OpenChange::is_open(const Root &root, const std::string &rel) {
    for (const Node *n = head(); n; n = n->next)
        if (n->open_on(root) && n->rel == rel) return true;
    return false;
}

void OpenChange::refuse_open(const Root &root, const std::string &rel) {
    if (is_open(root, rel))
        throw ReentrantWrite("cannot change " + root.full(rel) +
                             " from inside a load or save step of that file on the same thread: "
                             "the open save would overwrite the change");
}

void OpenChange::refuse_open_in(const Root &root, const std::string &dir) {
    // The trailing slash keeps dir "agents/a" from matching "agents/ab/x".
    const std::string prefix = dir + "/";
    for (const Node *n = head(); n; n = n->next)
        if (n->open_on(root) && n->rel.starts_with(prefix))
            throw ReentrantWrite("cannot remove the files of " + root.full(dir) + " from inside a load or save step of " +
                                 root.full(n->rel) + " on the same thread: the open save would write it again");
}

OpenChange::OpenChange(const Root &root, std::string rel) {
    refuse_open(root, rel);
    // The check runs before the push, so a nested change of the same file throws and allocates
    // nothing.
    node_ = new Node{root.folder_lock().get(), std::move(rel), Node::State::loading, head()};
    head() = node_;
}

OpenChange &OpenChange::operator=(OpenChange &&other) noexcept {
    if (this != &other) {
        // The old node goes to a temporary, whose destructor unlinks and frees it.
        OpenChange gone(std::move(*this));
        node_ = other.node_;
        other.node_ = nullptr;
    }
    return *this;
}

OpenChange::~OpenChange() {
    if (!node_) return;
    // Walking by pointer-to-pointer unlinks from the head or the middle alike, since moves can end
    // changes out of order.
    for (Node **at = &head(); *at; at = &(*at)->next)
        if (*at == node_) {
            *at = node_->next;
            break;
        }
    delete node_;
}

void OpenChange::saving() {
    if (node_ && node_->state == Node::State::loading) node_->state = Node::State::saving;
}

void OpenChange::written(const RootLock &root, const std::string &rel) noexcept {
    for (Node *n = head(); n; n = n->next)
        if (n->root == &root && n->state == Node::State::saving && n->rel == rel) n->state = Node::State::saved;
}

}  // namespace tv::store
