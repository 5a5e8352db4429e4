// Agents as a whole: listing, deletion, export and import.
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/host_value.hpp"
#include "core/ids.hpp"
#include "core/store/doc_cache.hpp"
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

namespace {

// An empty array passes, since there is no item to reject.
bool list_of_text(const Value &v) {
    if (!v.is_array()) return false;
    for (const Value &item : v.as_array())
        if (!item.is_string()) return false;
    return true;
}

// Whether every key that the store's operations read holds what the store
// writes there, so that a stored record never breaks a later listing or search.
bool well_formed(const Object &record) {
    // Keys outside the listed ones pass whatever they hold, and a listed key is checked only when
    // present. Example: {"importance": true} passes, while {"keywords": ["a", 1]} fails.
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

// An absent or non-folder agents path gives an empty list. Only entries that are themselves
// folders count, and no lock is taken.
std::vector<std::string> Recallbank::list_agents() {
    std::vector<std::string> out;
    if (impl_->disk.stat("agents").kind != files::Kind::Directory) return out;
    for (const std::string &name : files::fs().list_dir(impl_->layout.agents))
        if (impl_->disk.stat("agents/" + name).kind == files::Kind::Directory) out.push_back(name);
    return out;
}

// Returns false when the folder is already missing. Parsed documents cached below the folder are
// forgotten before removal, so later reads cannot serve deleted files.
bool Recallbank::delete_agent(const std::string &agent_id) {
    const std::string folder = impl_->agent_dir(agent_id);
    std::lock_guard g(impl_->disk.lock());
    store::OpenChange::refuse_open_in(impl_->disk, folder);  // an open save would bring the folder back
    if (impl_->disk.stat(folder).kind == files::Kind::Missing) return false;
    store::DocCache::shared().forget_below(impl_->disk.full(folder));
    impl_->disk.remove_tree(folder);
    return true;
}

// One lock covers all three lists, so the export reflects a single state. Each list is taken and
// handed back to the cache, and a list marked null is exported as null.
Value Recallbank::export_memories(const std::string &agent_id) {
    Object out;
    out.set("version", "1.0.0");
    out.set("agent_id", agent_id);
    out.set("exported_at", clock::now_iso());
    std::lock_guard g(impl_->disk.lock());
    for (const char *type : {kMemories, kDocuments, kCheckpoints}) {
        Impl::List list = impl_->take(agent_id, type);
        out.set(type, list.null ? Value() : list.doc.value());
        impl_->keep(std::move(list));
    }
    return Value(std::move(out));
}

// Validation and copying run before the lock. A non-object record aborts the whole import with
// TypeError before anything is written. A malformed object is counted in skipped, and each
// accepted copy gets a fresh id and imported_at that overwrite any it carried.
ImportResult Recallbank::import_memories(const std::string &agent_id, const Array &memories, bool replace) {
    ImportResult result;
    Array taken;
    taken.reserve(memories.size());
    for (const Value &record : memories) {
        if (!record.is_object())
            throw TypeError("export memories must be dicts, got " + host_type_name(record));
        if (!well_formed(record.as_object())) {
            ++result.skipped;
            continue;
        }
        Value copy = record;
        copy.as_object().set("id", ids::uuid4());
        copy.as_object().set("imported_at", clock::now_iso());
        taken.push_back(std::move(copy));
    }
    std::lock_guard g(impl_->disk.lock());
    // A replacement reads nothing: it also mends a memory list that no longer parses.
    Impl::List list = replace ? Impl::List{impl_->agent_file(agent_id, kMemories), store::JsonDoc(Value(Array{})), {}, false,
                                          agent_id, kMemories, impl_->chosen_access(),
                                          store::OpenChange(impl_->disk, impl_->agent_file(agent_id, kMemories))}
                              : impl_->change_list(agent_id, kMemories);
    // Only the replacing path calls ensure_agent, because it built its list without going through
    // change_list.
    if (replace) impl_->ensure_agent(agent_id);
    for (Value &record : taken) list.doc.append(std::move(record));
    impl_->save(std::move(list));
    // Without a TypeError, imported plus skipped equals the number of records given.
    result.imported = static_cast<int64_t>(taken.size());
    return result;
}

}  // namespace tv::memory
