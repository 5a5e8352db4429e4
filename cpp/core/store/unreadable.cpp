#include "core/store/unreadable.hpp"

#include <type_traits>

#include "core/errors.hpp"

namespace tv::store {

namespace {

// What read() gives, or nullopt when it failed on the file's content rather
// than on the file system: what read_json_file throws for bytes the host's
// json.load refuses.
template <class Read>
std::optional<std::invoke_result_t<Read>> content_of(Read &&read) {
    try {
        return read();
    } catch (const files::UnicodeDecodeError &) {
    } catch (const json::ParseError &) {
    } catch (const json::DepthError &) {
    } catch (const ValueError &) {  // an integer longer than the host reads
    }
    return std::nullopt;
}

}  // namespace

Taken UnreadableFiles::take_object(const Root &root, const std::string &rel) {
    std::optional<Taken> t = content_of([&] { return DocCache::shared().take(root, rel); });
    if (t && (!t->exists || (t->container && t->doc.is_object()))) {
        forget(rel);
        return std::move(*t);
    }
    mark(root, rel);
    return Taken{};
}

std::optional<Value> UnreadableFiles::read_object(const Root &root, const std::string &rel) {
    if (root.stat(rel).kind == files::Kind::Missing) {
        forget(rel);
        return std::nullopt;
    }
    std::optional<Value> value = content_of([&] { return read_json_file(root, rel); });
    if (value && value->is_object()) {
        forget(rel);
        return value;
    }
    mark(root, rel);
    return std::nullopt;
}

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
