// Cache invalidation in three scopes. The store drops records first; vectors
// go only after its write succeeded, and only those no remaining record of
// the agent holds. The global symbol index is shared by the agents of a root:
// a path that another agent still caches keeps its entries.
#include <unordered_set>

#include "coding/sourcedesk/internal.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace tv::coding::desk {

namespace {

// The symbols a stored record registered: the keys of its code flow's index.
std::optional<std::vector<std::string>> registered_symbols(const Value &record) {
    // Only a string compact_skeleton is parsed; a record lacking one, or holding another type,
    // counts as having registered nothing, and the caller skips it.
    const Value *skeleton = record.is_object() ? record.get("compact_skeleton") : nullptr;
    if (!skeleton || !skeleton->is_string()) return std::nullopt;
    try {
        Value flow = json::parse(skeleton->as_string());
        const Value *index = flow.is_object() ? flow.get("index") : nullptr;
        if (!index || !index->is_object()) return std::nullopt;
        std::vector<std::string> symbols;
        for (const auto &[symbol, ids] : index->as_object()) symbols.push_back(symbol);
        return symbols;
    } catch (const std::exception &e) {
        // Exceptions that layers::passes_on selects propagate; any other parse failure means no
        // registered symbols, the same as a missing index.
        if (layers::passes_on(e)) throw;
        return std::nullopt;
    }
}

// Normalized paths of `paths` that another agent caches, with that agent's record's symbols.
std::vector<std::pair<std::string, std::vector<std::string>>> held_elsewhere(
    DeskStore &store, const std::string &agent_id, const std::vector<std::string> &paths) {
    // Requested paths are normalized once, so "a/./b.py" and "a/b.py" match the same record path.
    std::unordered_set<std::string> wanted;
    for (const std::string &p : paths) wanted.insert(paths::normpath(p));
    std::vector<std::pair<std::string, std::vector<std::string>>> held;
    std::unordered_set<std::string> found;
    read_other_agents(store, agent_id, [&](const Array &list) {
        for (const Value &record : list) {
            if (!record.is_object()) continue;
            const Value *path = record.get("file_path");
            if (!path || !path->is_string()) continue;
            std::string normalized = paths::normpath(path->as_string());
            // Only the first record per path with readable symbols counts, in list_agents order. A
            // record whose skeleton gives nothing leaves the path unfound, so a later agent's
            // record can still supply it.
            if (!wanted.count(normalized) || found.count(normalized)) continue;
            if (auto symbols = registered_symbols(record)) {
                found.insert(normalized);
                held.emplace_back(std::move(normalized), std::move(*symbols));
            }
        }
    });
    return held;
}

// texts_of drops non-string entries; with no hash_ids array the list is empty and release_vectors
// returns at once.
std::vector<std::string> hash_texts(const Value &result) {
    const Value *hashes = result.get("hash_ids");
    return hashes && hashes->is_array() ? texts_of(hashes->as_array()) : std::vector<std::string>{};
}

// Counts every hash_ids entry, string or not, or 0 without the array; this reports the store's
// list, not how many vectors release_vectors deleted.
Value count_of(const Value *hashes) {
    return Value(static_cast<long long>(hashes && hashes->is_array() ? hashes->as_array().size() : 0));
}

Value invalidate_file(const DeskParts &parts, const std::string &agent_id, const std::string &file_path) {
    // The store drops the record first; index repair and vector deletion below run only after it
    // returned.
    Value result = parts.store.invalidate_with_vectors(agent_id, file_path);
    const Value *removed = result.get("removed");
    const bool was_removed = removed && removed->truthy();
    if (was_removed) {
        // Re-registers, through update_global_index, the symbols another agent's record holds for
        // this path, so that agent's entries survive the removal.
        keep_shared_index_entries(parts.store, agent_id, {file_path});
        release_vectors(parts, agent_id, hash_texts(result));
    }
    Object out;
    out.set("status", was_removed ? "invalidated" : "not_found");
    out.set("scope", "file");
    out.set("file_path", file_path);
    // Reported even when nothing was removed, from whatever hash_ids the store returned.
    out.set("vectors_cleaned", count_of(result.get("hash_ids")));
    return Value(std::move(out));
}

Value invalidate_stale(const DeskParts &parts, const std::string &agent_id) {
    Value result = parts.store.invalidate_stale(agent_id);
    const Value *files = result.get("files");
    // An empty or missing files list skips the scan of other agents' lists entirely.
    if (files && files->is_array() && !files->as_array().empty())
        keep_shared_index_entries(parts.store, agent_id, texts_of(files->as_array()));
    // Runs unconditionally; release_vectors itself returns early when the store reported no
    // hashes.
    release_vectors(parts, agent_id, hash_texts(result));
    Object out;
    out.set("status", "invalidated");
    out.set("scope", "stale");
    // A store result without "invalidated" reports 0.
    out.set("invalidated", result.get("invalidated") ? *result.get("invalidated") : Value(0));
    out.set("files", files ? *files : Value(Array{}));
    out.set("vectors_cleaned", count_of(result.get("hash_ids")));
    return Value(std::move(out));
}

Value invalidate_all(const DeskParts &parts, const std::string &agent_id) {
    std::vector<std::string> hashes, record_paths;
    parts.store.read_file_contexts(agent_id, [&](const Array &list) {
        for (const Value &record : list) {
            for (const Value &chunk : chunks_of(record)) {
                const Value &hash = get(chunk, "hash_id", vault::kNull);
                // A truthy non-string hash is kept as an empty string: it counts in
                // vectors_cleaned but is filtered out before deletion.
                if (hash.truthy()) hashes.push_back(hash.is_string() ? hash.as_string() : std::string());
            }
            record_paths.push_back(vault::path_text(get_or_empty(record, "file_path")));
        }
    });
    // The agent's list is emptied before any index entry or vector is touched.
    parts.store.save_file_contexts(agent_id, Value(Array{}));

    std::unordered_set<std::string> shared;
    // Paths another agent still caches are left in the index as they are; every other path is
    // removed with save=false, and the single save below writes them all at once.
    for (auto &[path, symbols] : held_elsewhere(parts.store, agent_id, record_paths)) shared.insert(path);
    for (const std::string &path : record_paths)
        if (!shared.count(paths::normpath(path))) parts.store.remove_from_global_index(path, false);
    parts.store.save_global_index();

    // Nothing of the agent remains: every collected hash goes.
    std::vector<std::string> texts;
    for (const std::string &h : hashes)
        if (!h.empty()) texts.push_back(h);
    // No in-use check is needed here: the agent's list was just emptied, so no record can still
    // hold these hashes.
    if (!texts.empty()) parts.bank.delete_vectors(agent_id, texts);

    Object out;
    out.set("status", "invalidated");
    out.set("scope", "all");
    out.set("invalidated", Value(static_cast<long long>(record_paths.size())));
    out.set("vectors_cleaned", Value(static_cast<long long>(hashes.size())));
    return Value(std::move(out));
}

Value error(std::string message) {
    Object out;
    out.set("status", "error");
    out.set("message", std::move(message));
    return Value(std::move(out));
}

}  // namespace

void keep_shared_index_entries(DeskStore &store, const std::string &agent_id,
                               const std::vector<std::string> &paths) {
    for (auto &[path, symbols] : held_elsewhere(store, agent_id, paths)) store.update_global_index(path, symbols);
}

// When the store deletes nothing, false is returned and the shared index is left alone.
bool remove_index(DeskStore &store, const std::string &agent_id, const std::string &file_path) {
    if (!store.delete_code_mem(agent_id, file_path)) return false;
    keep_shared_index_entries(store, agent_id, {file_path});
    return true;
}

void read_other_agents(DeskStore &store, const std::string &agent_id, const ListReader &read) {
    // The agent's own folder is found by comparing folder names, so its own list never keeps its
    // entries alive.
    const std::string own = paths::agent_folder_name(agent_id);
    for (const std::string &folder : store.list_agents()) {
        if (folder == own || !store.may_hold_file_contexts(folder)) continue;
        try {
            store.read_file_contexts(folder, read);
        } catch (const std::exception &e) {
            if (layers::passes_on(e)) throw;  // an unreadable list of another agent keeps nothing alive
        }
    }
}

// Dispatch on scope: "stale" and "all" ignore file_path, while "file" with a missing or empty path
// falls through to the error at 318.
Value invalidate_cache(const DeskParts &parts, const std::string &agent_id,
                       const std::optional<std::string> &file_path, const std::string &scope) {
    if (scope == "file" && file_path && !file_path->empty()) return invalidate_file(parts, agent_id, *file_path);
    if (scope == "stale") return invalidate_stale(parts, agent_id);
    if (scope == "all") return invalidate_all(parts, agent_id);
    if (scope == "file") return error("file_path is required for scope 'file'.");
    return error("Invalid scope '" + scope + "'. Use 'file', 'stale', or 'all'.");
}

}  // namespace tv::coding::desk
