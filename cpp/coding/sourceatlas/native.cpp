// The view over our own coding context store and object store, called natively.
#include "coding/sourceatlas.hpp"

#include <mutex>

#include "coding/sourcevault.hpp"
#include "core/integers.hpp"
#include "layers/object_store.hpp"

namespace tv::coding {

Value NativeAtlasStore::load_agent_data(const std::string &agent_id, const std::string &data_type) {
    return store_.load_agent_data(agent_id, data_type);
}

Value NativeAtlasStore::get_stats(const std::string &agent_id) { return store_.get_stats(agent_id); }

Value NativeAtlasStore::get_token_savings_report(const std::string &agent_id) {
    return store_.get_token_savings_report(agent_id);
}

Value NativeAtlasStore::store_file_context(const std::string &agent_id, const std::string &file_path,
                                           const std::string &content, const std::string &language,
                                           const std::string &session_id, const Value &keywords,
                                           const std::string &content_summary) {
    return store_.store_file_context(agent_id, file_path, content, language, session_id, keywords, content_summary,
                                     ratio_);
}

Value NativeAtlasStore::delete_context(const std::string &agent_id, const std::string &context_id) {
    return store_.delete_context(agent_id, context_id);
}

namespace {

// Our store held across the step, its agent selected for the step's thread.
struct NativeStep final : HeldStep {
    NativeStep(layers::ObjectStore &dag, const std::string &agent_id) : held(dag.step_mutex()), selection(dag, agent_id) {}
    std::unique_lock<std::recursive_mutex> held;
    layers::ObjectStore::StepSelection selection;
};

}  // namespace

std::unique_ptr<HeldStep> NativeAtlasHistory::select(const std::string &agent_id) {
    return std::make_unique<NativeStep>(dag_, agent_id);
}

void NativeAtlasHistory::reset() { dag_.reset(); }

void NativeAtlasHistory::add(const SnapshotEntry &entry) {
    layers::StagedEntry staged;
    staged.content = entry.content;
    staged.memory_type = kSnapshotMemoryType;
    staged.importance = Value(kSnapshotImportance);
    staged.tags = entry.tags;
    staged.metadata = entry.metadata;
    dag_.add(staged);
}

Value NativeAtlasHistory::commit(const std::string &message, const std::string &author) {
    std::optional<std::string> id = dag_.commit(message, author);
    return id ? Value(*id) : Value();
}

Value NativeAtlasHistory::log(const Value &limit) { return dag_.log(integers::saturated(limit)); }

Value NativeAtlasHistory::export_state(const std::string &sha) { return dag_.export_state(sha); }

Value NativeAtlasHistory::diff(const std::string &sha_a, const std::string &sha_b) { return dag_.diff(sha_a, sha_b); }

}  // namespace tv::coding
