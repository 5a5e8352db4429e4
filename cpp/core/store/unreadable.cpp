#include "core/store/unreadable.hpp"

namespace tv::store {

void UnreadableFiles::mark(const Root &root, const std::string &rel) { marked_[rel] = root.stat(rel); }

std::string UnreadableFiles::move_aside_if_marked(const Root &root, const std::string &rel) {
    auto it = marked_.find(rel);
    if (it == marked_.end()) return {};
    const bool unchanged = files::same_file(root.stat(rel), it->second);
    std::string target = unchanged ? root.move_aside(rel) : std::string();
    marked_.erase(it);
    return target;
}

}  // namespace tv::store
