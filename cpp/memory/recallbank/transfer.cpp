// Agents as a whole: listing, deletion, export and import.
#include "core/host_value.hpp"
#include "coding/sourcevault/host_values.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

namespace {

bool list_of_text(const Value &v) {
    if (!v.is_array()) return false;
    for (const Value &item : v.as_array())
        if (!item.is_string()) return false;
    return true;
}

// Whether every key that the store's operations read holds what the store
// writes there, so that a stored record never breaks a later listing or search.
bool well_formed(const Object &record) {
    for (const auto &[key, v] : record) {
        bool ok = true;
        if (key == "content" || key == "lossless_restatement" || key == "memory_type" || key == "topic" ||
            key == "agent_id" || key == "created_at" || key == "updated_at")
            ok = v.is_string();
        else if (key == "keywords" || key == "persons")
            ok = list_of_text(v);
        else if (key == "entities")
            ok = v.is_array();
        else if (key == "metadata")
            ok = v.is_object();
        else if (key == "importance")
            ok = v.is_number() || v.is_bool();
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> Recallbank::list_agents() {
    std::vector<std::string> out;
    if (!files::exists(impl_->agents)) return out;
    for (const std::string &name : files::fs().list_dir(impl_->agents))
        if (files::is_dir(paths::join(impl_->agents, name))) out.push_back(name);
    return out;
}

bool Recallbank::delete_agent(const std::string &agent_id) {
    const std::string folder = impl_->agent_folder(agent_id);
    std::lock_guard g(*impl_->lock);
    if (!files::exists(folder)) return false;
    files::fs().remove_tree(folder);
    return true;
}

Value Recallbank::export_memories(const std::string &agent_id) {
    Object out;
    out.set("version", "1.0.0");
    out.set("agent_id", agent_id);
    out.set("exported_at", clock::now_iso());
    std::lock_guard g(*impl_->lock);
    for (const char *type : {kMemories, kDocuments, kCheckpoints}) out.set(type, impl_->load(agent_id, type));
    return Value(std::move(out));
}

ImportResult Recallbank::import_memories(const std::string &agent_id, const Array &memories, bool replace) {
    ImportResult result;
    Array taken;
    taken.reserve(memories.size());
    for (const Value &record : memories) {
        if (!record.is_object())
            throw TypeError("export memories must be dicts, got " + tv::host_type_name(record));
        if (!well_formed(record.as_object())) {
            ++result.skipped;
            continue;
        }
        Value copy = record;
        copy.as_object().set("id", ids::uuid4());
        copy.as_object().set("imported_at", clock::now_iso());
        taken.push_back(std::move(copy));
    }
    std::lock_guard g(*impl_->lock);
    Array list = replace ? Array{} : impl_->load_list(agent_id, kMemories);
    list.reserve(list.size() + taken.size());
    for (Value &record : taken) list.push_back(std::move(record));
    impl_->save(agent_id, kMemories, Value(std::move(list)));
    result.imported = static_cast<int64_t>(taken.size());
    return result;
}

}  // namespace tv::memory
