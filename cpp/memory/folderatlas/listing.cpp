// The folder tree and its listings.
#include <algorithm>
#include <vector>

#include "core/errors.hpp"
#include "core/host_records.hpp"
#include "core/host_value.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "memory/folderatlas/shared.hpp"

namespace tv::memory {

namespace {

// The shared default value, passed where a directory has no date or id; folder_node then stamps
// the current time as its last_modified.
const Value &kNothing = lifetime::immortal<const Value>();
const Value &kZero = lifetime::immortal<const Value>(0);

// A directory node has size 0 and content type "file"; folder_node strips the path of outer
// slashes.
Value directory(const std::string &name, const std::string &path) {
    return folder_node(name, true, path, kZero, kNothing, "file", kNothing);
}

// One directory per name under `parent`; with an empty parent the name alone is the path, so the
// root lists "logs" rather than "/logs".
Value directories(const std::string &parent, std::initializer_list<const char *> names) {
    Array out;
    for (const char *name : names) out.push_back(directory(name, parent.empty() ? name : parent + "/" + name));
    return Value(std::move(out));
}

// The time a merged listing orders by: text time stamps, anything else last.
const std::string &order_key(const Value &record) {
    static const std::string &none = lifetime::immortal<const std::string>();
    const Value *at = record.get("created_at");
    return at && at->is_string() ? at->as_string() : none;
}
// Deleted so that no temporary record can be passed, since the key returned may point into the
// record itself.
const std::string &order_key(const Value &&record) = delete;

// Each agent name the store gives becomes a directory "agents/<name>"; a name that is not text
// stops the whole listing with a TypeError.
Value agents_listing(FolderBank &store) {
    Value names = store.list_agents();
    Array out;
    for (const Value &name : host::list_of(names)) {
        if (!name.is_string()) throw TypeError(arg_type_message("name", "str", host_type_name(name)));
        out.push_back(directory(name.as_string(), "agents/" + name.as_string()));
    }
    return Value(std::move(out));
}

// An agent's folder always shows a "context" directory and a stats.json file, without asking the
// store whether the agent exists.
Value agent_entries(const std::string &agent) {
    const std::string base = "agents/" + agent;
    Array out;
    out.push_back(directory("context", base + "/context"));
    out.push_back(folder_node("stats", false, base + "/stats.json", kZero, kNothing, "json", kNothing));
    return Value(std::move(out));
}

}  // namespace

void FolderBank::each(RecordKind kind, const std::string &agent_id, const std::string &word,
                      const RecordVisitor &visit) {
    // No limit, so every record of the word is read; the pointers below point into `records`,
    // which lives until the visits end.
    const Value records = list(kind, agent_id, word, std::nullopt);
    std::vector<const Value *> written;
    for (const Value &record : host::list_of(records)) written.push_back(&record);
    // Ascending by time stamp, so the oldest comes first; the stable sort keeps the store's order
    // among equal keys.
    std::stable_sort(written.begin(), written.end(),
                     [](const Value *a, const Value *b) { return order_key(*a) < order_key(*b); });
    for (const Value *record : written) visit(*record);
}

namespace folders {

Value folder_records(FolderBank &store, RecordKind kind, const std::string &agent_id, std::string_view category,
                     const std::string &word, std::optional<int64_t> limit) {
    const std::vector<std::string> words = folder_words(category, word);
    // A single word goes straight to the store with the limit, keeping the store's own order and
    // paging.
    if (words.size() == 1) return store.list(kind, agent_id, words[0], limit);
    // Each word's newest records, merged newest first; ties keep the order of
    // the words, then the store's order.
    Array merged;
    for (const std::string &w : words) {
        // Each word is limited on its own, so the merge holds at most (number of words × limit)
        // records before the trim below.
        Value part = store.list(kind, agent_id, w, limit);
        if (!part.is_array()) return part;  // the builders report it
        for (Value &record : part.as_array()) merged.push_back(std::move(record));
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const Value &a, const Value &b) { return order_key(a) > order_key(b); });
    // Trims to the limit, a negative one counting as 0: with limit 50 and two words returning 50
    // each, 100 are merged and the newest 50 kept.
    if (limit && merged.size() > static_cast<size_t>(std::max<int64_t>(*limit, 0)))
        merged.resize(static_cast<size_t>(std::max<int64_t>(*limit, 0)));
    return Value(std::move(merged));
}

}  // namespace folders

Value Folderatlas::list_dir(const std::string &agent_id, const std::string &path) {
    // An empty path, or one of only slashes, is the root with its five top directories.
    if (text::strip_chars(path, "/").empty())
        return directories("", {"context", "documents", "checkpoints", "logs", "agents"});
    const std::vector<std::string> parts = paths::virtual_segments(path);
    // Only the category is lowercased; the word below it goes to the store as given, and segments
    // past the second are not used.
    const std::string category = text::lower(parts[0]);
    const std::optional<RecordKind> kind = folders::kind_of(category);
    if (parts.size() == 1) {
        // "agents" is tested before the kind, so that folder lists the store's agents rather than
        // records.
        if (category == "agents") return agents_listing(store);
        if (!kind) return Value(Array{});
        switch (*kind) {
            case RecordKind::Memories: return directories(category, {"episodic", "semantic", "procedural", "working"});
            case RecordKind::Documents: return directories(category, {"knowledge", "references"});
            case RecordKind::Checkpoints: return directories(category, {"snapshots", "sessions"});
            case RecordKind::Logs: return directories(category, {"activity", "errors"});
        }
    }
    // Here the path has a second segment: a folder's type word, or an agent's name under "agents".
    const std::string &word = parts[1];
    if (category == "agents") return agent_entries(word);
    if (!kind) return Value(Array{});
    // The kind's own limit caps the listing; the newest-first records are turned into file nodes
    // under "<category>/<word>".
    Value records = folders::folder_records(store, *kind, agent_id, category, word, folders::kind_info(*kind).limit);
    const std::string base = category + "/" + word;
    switch (*kind) {
        case RecordKind::Memories: return memories_to_nodes(records, base);
        case RecordKind::Documents: return documents_to_nodes(records, base);
        case RecordKind::Checkpoints: return checkpoints_to_nodes(records, base);
        case RecordKind::Logs: return logs_to_nodes(records, base);
    }
    return Value(Array{});
}

}  // namespace tv::memory
