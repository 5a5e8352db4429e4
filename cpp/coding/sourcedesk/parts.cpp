// Our own store, vector store and ingestion pass, called in place.
#include "coding/sourcedesk/parts.hpp"

#include "coding/sourceembedbank.hpp"
#include "layers/embedding.hpp"
#include "coding/sourceintake.hpp"
#include "coding/sourcevault.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace tv::coding::desk {

namespace {
// Serves both as the agent data key and, with ".json" appended, as the file name that
// may_hold_file_contexts checks.
constexpr const char *kFileContexts = "file_contexts";
}

Value DeskStore::record_imports(const std::string &agent_id, const Value &record) {
    const Value *path = record.is_object() ? record.get("file_path") : nullptr;
    // A non-object record or a missing or non-string file_path asks for the imports of "".
    return get_file_imports(agent_id, path && path->is_string() ? path->as_string() : std::string());
}

void NativeDeskStore::read_file_contexts(const std::string &agent_id, const ListReader &read) {
    // read runs inside read_agent_data's callback, handed the view's list as an array.
    store_.read_agent_data(agent_id, kFileContexts,
                           [&](const CodingContextStore::ListView &view) { read(view.list.as_array()); });
}

void NativeDeskStore::save_file_contexts(const std::string &agent_id, Value list) {
    store_.save_agent_data(agent_id, kFileContexts, std::move(list));
}

Value NativeDeskStore::get_file_imports(const std::string &agent_id, const std::string &file_path) {
    return store_.get_file_imports(agent_id, file_path);
}

// The store's lookup by path gives the first record's imports: read them off it directly.
Value NativeDeskStore::record_imports(const std::string &, const Value &record) {
    // A static call on CodingContextStore: neither store_ nor the agent id takes part.
    return CodingContextStore::record_imports(record);
}

Value NativeDeskStore::find_importers(const std::string &agent_id, const std::string &module_name) {
    return store_.find_importers(agent_id, module_name);
}

Value NativeDeskStore::retrieve_file_context(const std::string &agent_id, const std::string &file_path) {
    return store_.retrieve_file_context(agent_id, file_path);
}

Value NativeDeskStore::invalidate_with_vectors(const std::string &agent_id, const std::string &file_path) {
    return store_.invalidate_with_vectors(agent_id, file_path);
}

Value NativeDeskStore::invalidate_stale(const std::string &agent_id) { return store_.invalidate_stale(agent_id); }

bool NativeDeskStore::delete_code_mem(const std::string &agent_id, const std::string &file_path) {
    return store_.delete_code_mem(agent_id, file_path);
}

void NativeDeskStore::update_global_index(const std::string &file_path, const std::vector<std::string> &symbols) {
    store_.update_global_index(file_path, symbols);
}

void NativeDeskStore::remove_from_global_index(const std::string &file_path, bool save) {
    store_.remove_from_global_index(file_path, save);
}

void NativeDeskStore::save_global_index() { store_.save_global_index(); }

std::vector<std::string> NativeDeskStore::list_agents() { return store_.list_agents(); }

bool NativeDeskStore::may_hold_file_contexts(const std::string &folder) {
    // True only when agent_path(folder)/file_contexts.json is a regular file; false makes
    // read_other_agents skip the folder.
    return files::is_file(paths::join(store_.agent_path(folder), std::string(kFileContexts) + ".json"));
}

void NativeDeskVectors::delete_vectors(const std::string &agent_id, const std::vector<std::string> &hash_ids) {
    bank_.delete_vectors(agent_id, hash_ids);
}

Value NativeDeskBuilder::process_file_chunks(const std::string &agent_id, const std::string &file_path,
                                             Array records, const std::string &language,
                                             const std::optional<std::string> &file_hash) {
    // The intake adapters wrap store_ and bank_ for this call only. file_hash passes through
    // unchanged, and is empty when the caller supplied its own chunks.
    NativeIntakeStore store(store_);
    NativeIntakeVectors vectors(bank_);
    IntakeParts intake{store, vectors, client_, sink_};
    return coding::process_file_chunks(intake, agent_id, file_path, std::move(records), language, "", file_hash);
}

}  // namespace tv::coding::desk
