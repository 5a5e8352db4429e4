// The memory store's write sequences over its history, vectors and activity log.
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "layers/object_store.hpp"
#include "memory/recallbank/impl.hpp"
#include "memory/recallbank/reported.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::memory {

namespace {

// A history entry names the memory it stands for, before the caller's own metadata.
Value staged_metadata(const std::string &memory_id, const Value &metadata) {
    Object out;
    out.set("entry_id", memory_id);
    if (metadata.is_object())
        for (const auto &[key, value] : metadata.as_object()) out.set(key, value);
    return Value(std::move(out));
}

std::optional<Value> given(const Value &list) {
    return list.is_null() ? std::nullopt : std::optional<Value>(list);
}

}  // namespace

void RecallbankWrites::embed(const std::string &agent_id, const std::string &memory_id, const std::string &text) {
    MemoryVectors *store = vectors();
    if (!store || text.empty()) return;
    reported(sink, "Failed to generate vector for " + memory_id + ": ",
             [&] { store->add(agent_id, memory_id, text); });
}

std::string RecallbankWrites::add_memory(const std::string &agent_id, const NewMemory &memory) {
    check_agent_id(agent_id);
    std::string id = ids::uuid4();
    Value record = memory_record(id, agent_id, memory.content, memory.memory_type, memory.restatement,
                                 memory.keywords, memory.persons, memory.entities, memory.topic, memory.importance,
                                 memory.metadata);
    std::string text = memory_text(record);
    bank.append(agent_id, kMemories, std::move(record));

    layers::StagedEntry entry;
    entry.content = text;
    entry.memory_type = memory.memory_type;
    entry.importance = Value(memory.importance);
    entry.keywords = given(memory.keywords);
    entry.persons = given(memory.persons);
    entry.metadata = staged_metadata(id, memory.metadata);
    history().add(agent_id, entry);

    embed(agent_id, id, text);
    activity.log(agent_id, "create", "memory", id, "agent");
    return id;
}

bool RecallbankWrites::update_memory(const std::string &agent_id, const std::string &memory_id,
                                     const Object &updates) {
    Value changed = bank.update_memory(agent_id, memory_id, updates);
    if (changed.is_null()) return false;
    if (updates.contains("content") || updates.contains("lossless_restatement"))
        embed(agent_id, memory_id, memory_text(changed));
    activity.log(agent_id, "update", "memory", memory_id, "agent");
    return true;
}

bool RecallbankWrites::remove(const std::string &agent_id, const std::string &data_type, const std::string &id) {
    if (!bank.remove(agent_id, data_type, id)) return false;
    if (data_type == kMemories) {
        if (MemoryVectors *store = vectors())
            reported(sink, "Failed to delete vector for " + id + ": ", [&] { store->remove(agent_id, id); });
        activity.log(agent_id, "delete", "memory", id, "agent");
    } else if (data_type == kDocuments) {
        activity.log(agent_id, "delete", "document", id, "user");
    }
    return true;
}

std::string RecallbankWrites::add_document(const std::string &agent_id, const NewDocument &document) {
    check_agent_id(agent_id);
    Value record = document_record(agent_id, document.filename, document.content, document.folder,
                                   document.content_type, document.description, document.tags, document.metadata);
    std::string id = record.get("id")->as_string();
    bank.append(agent_id, kDocuments, std::move(record));
    activity.log(agent_id, "create", "document", id, "user");
    return id;
}

std::string RecallbankWrites::create_checkpoint(const std::string &agent_id, const std::string &name,
                                                const std::string &checkpoint_type, const std::string &description,
                                                const Value &metadata) {
    check_agent_id(agent_id);
    std::vector<int64_t> counts = bank.memory_counts(agent_id);
    Value commit;
    try {
        commit = history().commit_staged(agent_id, "Checkpoint: " + name);
    } catch (const ValueError &) {
        // Nothing to commit, or a history the store cannot read: the checkpoint goes without.
    }
    Value record = checkpoint_record(agent_id, name, checkpoint_type, description, std::move(commit), counts,
                                     metadata);
    std::string id = record.get("id")->as_string();
    bank.append(agent_id, kCheckpoints, std::move(record));
    activity.log(agent_id, "create", "checkpoint", id, "agent");
    return id;
}

void BankActivity::log(const std::string &agent_id, const char *action, const char *resource_type,
                       const std::string &resource_id, const char *actor_type) {
    bank_.append_log(agent_id, log_record(agent_id, "mutation", action, resource_type, resource_id, actor_type,
                                          agent_id, Value()));
}

}  // namespace tv::memory
