// Names the facade matches files and calls by, and the record readers it shares.
#include <unordered_set>

#include "coding/sourcedesk/internal.hpp"
#include "core/paths.hpp"

namespace tv::coding::desk {

// Base name without its extension, e.g. "pkg/util.py" gives "util".
std::string module_name(std::string_view path) { return paths::splitext(paths::basename(path)).first; }

// The part after the last dot, e.g. "os.path.join" gives "join"; a target with no dot, such as
// "print", is returned whole.
std::string_view called_name(std::string_view target) {
    size_t dot = target.rfind('.');
    return dot == std::string_view::npos ? target : target.substr(dot + 1);
}

// The reference points into record, or into vault::kEmptyList when there are no chunks, so record
// must outlive it.
const Array &chunks_of(const Value &record) { return list_of(get(record, "chunks", vault::kEmptyList)); }

// path is compared with record_path's result as given; the first match wins and later duplicates
// are never seen.
const Value *find_record(const Array &list, const std::string &path) {
    for (const Value &record : list)
        if (record_path(record) == path) return &record;
    return nullptr;
}

// Entries that are not strings are skipped and order is kept, so the result may be shorter than
// values.
std::vector<std::string> texts_of(const Array &values) {
    std::vector<std::string> out;
    out.reserve(values.size());
    for (const Value &v : values)
        if (v.is_string()) out.push_back(v.as_string());
    return out;
}

void release_vectors(const DeskParts &parts, const std::string &agent_id, const std::vector<std::string> &hashes) {
    // With no hashes the store is not read at all.
    if (hashes.empty()) return;
    std::unordered_set<std::string> in_use;
    // A record that cannot be read holds no hash the agent can still use.
    parts.store.read_file_contexts(agent_id, [&](const Array &list) {
        for (const Value &record : list) {
            // Records without a chunks array and chunks without a string hash_id protect nothing.
            const Value *chunks = record.is_object() ? record.get("chunks") : nullptr;
            if (!chunks || !chunks->is_array()) continue;
            for (const Value &chunk : chunks->as_array()) {
                const Value *hash = chunk.is_object() ? chunk.get("hash_id") : nullptr;
                if (hash && hash->is_string()) in_use.insert(hash->as_string());
            }
        }
    });
    std::vector<std::string> unused;
    // E.g. hashes {a, b} with a still in some chunk: only b is deleted.
    for (const std::string &hash : hashes)
        if (!in_use.count(hash)) unused.push_back(hash);
    if (!unused.empty()) parts.bank.delete_vectors(agent_id, unused);
}

}  // namespace tv::coding::desk
