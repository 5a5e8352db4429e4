// The view's reads of our own memory store, made natively.
#include <limits>

#include "memory/folderatlas/shared.hpp"
#include "memory/recallbank.hpp"

namespace tv::memory {

namespace {

// The list file a kind is stored in, and the record key that a folder word filters on.
struct StoredList {
    const char *data_type;
    const char *type_key;
};

StoredList stored_list(RecordKind kind) {
    switch (kind) {
        case RecordKind::Memories: return {"memories", "memory_type"};
        case RecordKind::Documents: return {"documents", "folder"};
        case RecordKind::Checkpoints: return {"checkpoints", "checkpoint_type"};
        case RecordKind::Logs: return {"logs", "log_type"};
    }
    // Reached only for a value outside the four kinds, which is then read as memories.
    return {"memories", "memory_type"};
}

}  // namespace

Value NativeFolderBank::list(RecordKind kind, const std::string &agent_id, const std::string &word,
                             std::optional<int64_t> limit) {
    const StoredList l = stored_list(kind);
    // Starts at offset 0 and returns newest first; no limit reads as the largest int64, so the
    // whole filtered list comes back.
    return bank_.list_newest(agent_id, l.data_type, l.type_key, word,
                             Page{0, limit.value_or(std::numeric_limits<int64_t>::max())});
}

void NativeFolderBank::each(RecordKind kind, const std::string &agent_id, const std::string &word,
                            const RecordVisitor &visit) {
    const StoredList l = stored_list(kind);
    // Records come in stored order, each shown in place without a sort, unlike FolderBank::each,
    // which sorts them oldest first.
    bank_.visit_listed(agent_id, l.data_type, l.type_key, word, visit);
}

std::vector<Value> NativeFolderBank::counts(RecordKind kind, const std::string &agent_id,
                                            const std::vector<std::string> &words) {
    const StoredList l = stored_list(kind);
    std::vector<Value> out;
    // One read of the list answers every word, with the counts in the order of `words`.
    for (int64_t n : bank_.count_each(agent_id, l.data_type, l.type_key, words))
        out.emplace_back(static_cast<long long>(n));
    return out;
}

Value NativeFolderBank::list_agents() {
    Array out;
    // Names are moved out of the store's vector into text values.
    for (std::string &name : bank_.list_agents()) out.emplace_back(std::move(name));
    return Value(std::move(out));
}

Value NativeFolderBank::add_memory(const std::string &agent_id, const std::string &content,
                                   const std::string &memory_type, const Value &metadata) {
    // Writes go through `writes_`, not `bank_`, as do the document write and the removal below.
    return writes_.add_memory(agent_id, content, memory_type, metadata);
}

Value NativeFolderBank::add_document(const std::string &agent_id, const std::string &filename,
                                     const std::string &content, const std::string &folder, const Value &metadata) {
    return writes_.add_document(agent_id, filename, content, folder, metadata);
}

Value NativeFolderBank::remove(RecordKind kind, const std::string &agent_id, const std::string &id) {
    return writes_.remove(kind, agent_id, id);
}

}  // namespace tv::memory
