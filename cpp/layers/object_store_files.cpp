// The object store's files: object names and paths, verified reads,
// write-once objects, agent heads, and the checks that keep outside text
// (agent ids, commit ids) from choosing a path.
#include <algorithm>

#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "layers/object_store.hpp"

namespace tv::layers {

namespace {

constexpr size_t kFullId = 64;
constexpr size_t kShortestPrefix = 8;
constexpr size_t kReadableFolderPart = 64;

bool is_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_full_id(std::string_view s) { return s.size() == kFullId && is_lower_hex(s); }

}  // namespace

std::string ObjectStore::agent_folder(std::string_view agent_id) {
    std::string readable;
    for (char c : agent_id) {
        if (readable.size() == kReadableFolderPart) break;
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_';
        // A multi-byte character becomes one "_" per byte: the digest keeps names distinct.
        readable += keep ? c : '_';
    }
    return readable + "-" + ids::sha256_hex(agent_id).substr(0, 16);
}

void ObjectStore::check_commit_id(std::string_view sha) {
    if (sha.size() < kShortestPrefix || sha.size() > kFullId || !is_lower_hex(sha))
        throw ValueError("Invalid commit id: expected 8 to 64 lower-case hexadecimal digits");
}

std::string ObjectStore::object_rel(std::string_view id) {
    // Only ever called with ids checked to be hex, so both parts are plain names.
    return "objects/" + std::string(id.substr(0, 2)) + "/" + std::string(id.substr(2));
}

void ObjectStore::put_object(const std::string &bytes, const std::string &id) const {
    const std::string rel = object_rel(id);
    // Objects never change once written: equal names hold equal bytes, unless
    // the file was damaged since. Reusing a damaged one would hand out an id
    // that can never be read.
    if (root_.stat(rel).kind == files::Kind::Regular) {
        if (ids::sha256_hex(root_.read(rel)) == id) return;
        root_.move_aside(rel);
    }
    root_.make_dirs(paths::dirname(rel));
    root_.write(rel, bytes);
}

Value ObjectStore::get_object(const std::string &id) const {
    const std::string bytes = root_.read(object_rel(id));
    if (ids::sha256_hex(bytes) != id) throw ValueError("Corrupt object " + id + ": its content does not match its name");
    return json::parse(bytes);
}

std::string ObjectStore::head_rel(const std::string &agent_id) { return "agents/" + agent_folder(agent_id) + "/HEAD"; }

std::optional<std::string> ObjectStore::read_head(const std::string &agent_id) const {
    const std::string rel = head_rel(agent_id);
    if (root_.stat(rel).kind == files::Kind::Missing) return std::nullopt;
    std::string text = root_.read(rel);
    if (!is_full_id(text)) throw ValueError("Corrupt head of agent " + agent_id + ": " + root_.full(rel));
    return text;
}

void ObjectStore::write_head(const std::string &agent_id, const std::string &id) const {
    const std::string rel = head_rel(agent_id);
    root_.make_dirs(paths::dirname(rel));
    root_.write(rel, id);
}

std::optional<Value> ObjectStore::agent_commit(const std::string &agent_id, const std::string &id) const {
    if (root_.stat(object_rel(id)).kind != files::Kind::Regular) return std::nullopt;
    Value object = get_object(id);
    const Value *type = object.get("type");
    const Value *agent = object.get("agent");
    if (!type || !type->is_string() || type->as_string() != "commit") return std::nullopt;
    if (!agent || !agent->is_string() || agent->as_string() != agent_id) return std::nullopt;
    return object;
}

std::optional<std::string> ObjectStore::resolve(const std::string &agent_id, const std::string &sha) const {
    check_commit_id(sha);
    if (sha.size() == kFullId) {
        if (agent_commit(agent_id, sha)) return sha;
        return std::nullopt;
    }
    // A prefix: the objects of its two-digit folder whose names continue it.
    const std::string folder = "objects/" + sha.substr(0, 2);
    if (root_.stat(folder).kind != files::Kind::Directory) return std::nullopt;
    const std::string rest = sha.substr(2);
    std::optional<std::string> found;
    for (const std::string &name : root_.list_dir(folder)) {
        if (name.size() != kFullId - 2 || name.compare(0, rest.size(), rest) != 0) continue;
        const std::string id = sha.substr(0, 2) + name;
        if (!is_full_id(id) || !agent_commit(agent_id, id)) continue;
        if (found) throw ValueError("Ambiguous commit id prefix: " + sha);
        found = id;
    }
    return found;
}

}  // namespace tv::layers
