// Delta update: the file chunked again, compared by chunk hash with what the
// agent has stored, and stored again; only new chunks are embedded.
#include <unordered_set>

#include "coding/slicewright.hpp"
#include "coding/sourcedesk/internal.hpp"

namespace tv::coding::desk {

namespace {

// Appends the record's non-empty hash to `order` the first time it is seen.
void note_hash(const Value &record, std::unordered_set<std::string> &seen, std::vector<std::string> &order) {
    // Vectors are keyed by text: a hash of any other kind names none.
    const Value &hash = get(record, "hash_id", vault::kNull);
    if (!hash.is_string() || hash.as_string().empty()) return;
    if (seen.insert(hash.as_string()).second) order.push_back(hash.as_string());
}

}  // namespace

std::vector<std::string> stored_hashes(DeskStore &store, const std::string &agent_id, const std::string &path) {
    std::vector<std::string> order;
    store.read_file_contexts(agent_id, [&](const Array &list) {
        const Value *record = find_record(list, path);
        if (!record) return;
        std::unordered_set<std::string> seen;
        for (const Value &chunk : chunks_of(*record)) note_hash(chunk, seen, order);
    });
    return order;
}

Value apply_delta(const DeskParts &parts, const std::string &agent_id, const std::string &path,
                  const std::vector<std::string> &old_hashes, Array records, const std::string &language,
                  const std::optional<std::string> &file_hash) {
    std::unordered_set<std::string> new_set;
    std::vector<std::string> new_order;
    for (Value &record : records) {
        Object &fields = vault::as_record(record);
        const Value *hash = fields.find("hash_id");
        if (!(hash && hash->truthy())) {
            const Value *content = fields.find("content");
            if (content && content->truthy())
                fields.set("hash_id", content_hash(vault::text_of(*content, "split")));
        }
        note_hash(record, new_set, new_order);
    }
    const std::unordered_set<std::string> old_set(old_hashes.begin(), old_hashes.end());
    int64_t unchanged = 0;
    for (const std::string &hash : new_order) unchanged += old_set.count(hash);
    std::vector<std::string> removed;
    for (const std::string &hash : old_hashes)
        if (!new_set.count(hash)) removed.push_back(hash);

    const size_t total = records.size();
    parts.builder.process_file_chunks(agent_id, path, std::move(records), language, file_hash);
    // The file is stored: vectors of chunks that left it go now, unless
    // another of the agent's files still holds the same chunk.
    release_vectors(parts, agent_id, removed);

    Object out;
    out.set("status", "delta_applied");
    out.set("file_path", path);
    out.set("chunks_added", Value(static_cast<long long>(new_order.size()) - unchanged));
    out.set("chunks_removed", Value(static_cast<long long>(removed.size())));
    out.set("chunks_unchanged", Value(static_cast<long long>(unchanged)));
    out.set("total_chunks", Value(static_cast<long long>(total)));
    return Value(std::move(out));
}

}  // namespace tv::coding::desk
