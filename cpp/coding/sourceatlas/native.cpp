// The view over our own coding context store, called natively.
#include "coding/sourceatlas.hpp"

#include "coding/sourcevault.hpp"

namespace tv::coding {

// Adapts the project's CodingContextStore to the AtlasStore interface the view uses, forwarding
// each call with its arguments unchanged. The one addition is in store_file_context, which also
// passes the tokens-per-character ratio given at construction. The adapter keeps only a reference,
// so the store must outlive it.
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

}  // namespace tv::coding
