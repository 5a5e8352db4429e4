// The coding virtual file system: an agent's coding cache shown as folders
// ("files" by language, "sessions", "snapshots", "stats"), with reads, writes
// and deletes of single virtual files, and snapshots of the cache kept in the
// object store.
//
// It keeps nothing of its own: every call reads the coding context store
// afresh. Virtual paths and metadata only ever become record keys and
// arguments of the stores, never paths on disk.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tv::coding {

class CodingContextStore;
}  // namespace tv::coding
namespace tv::layers {
class AgentHistory;
struct StagedEntry;
}  // namespace tv::layers
namespace tv::coding {

// What the view needs of the coding context store.
class AtlasStore {
public:
    virtual ~AtlasStore() = default;
    // The agent's list of `data_type` ("file_contexts", "coding_sessions");
    // an Array, or null when the store says so.
    virtual Value load_agent_data(const std::string &agent_id, const std::string &data_type) = 0;
    virtual Value get_stats(const std::string &agent_id) = 0;
    virtual Value get_token_savings_report(const std::string &agent_id) = 0;
    // The store's result (a dict holding "context_id").
    virtual Value store_file_context(const std::string &agent_id, const std::string &file_path,
                                     const std::string &content, const std::string &language,
                                     const std::string &session_id, const Value &keywords,
                                     const std::string &content_summary) = 0;
    // The store's result (a dict holding "deleted_count").
    virtual Value delete_context(const std::string &agent_id, const std::string &context_id) = 0;
};

// Where the view finds its object store: the class of the first of these
// modules that imports and has it, made on the folder of that name under the
// store's root. While none imports the view has none, and a later call looks again.
inline constexpr const char *kHistoryModules[] = {"tarvoline_mcp.brisol.object_store", "brisol.object_store"};
inline constexpr const char *kHistoryClass = "MemoryDAG";
inline constexpr const char *kHistoryFolder = ".brisol";

// Our own coding context store, called natively.
class NativeAtlasStore final : public AtlasStore {
public:
    NativeAtlasStore(CodingContextStore &store, double tokens_per_char) : store_(store), ratio_(tokens_per_char) {}
    Value load_agent_data(const std::string &agent_id, const std::string &data_type) override;
    Value get_stats(const std::string &agent_id) override;
    Value get_token_savings_report(const std::string &agent_id) override;
    Value store_file_context(const std::string &agent_id, const std::string &file_path, const std::string &content,
                             const std::string &language, const std::string &session_id, const Value &keywords,
                             const std::string &content_summary) override;
    Value delete_context(const std::string &agent_id, const std::string &context_id) override;

private:
    CodingContextStore &store_;
    double ratio_;
};

// The view over one store. `history` binds the object store on demand and
// gives null while none can be opened; its errors reach the caller.
struct Sourceatlas {
    AtlasStore &store;
    std::function<layers::AgentHistory *()> history;

    // --- listings ---
    Value list_dir(const std::string &agent_id, const std::string &path);
    Value list_files(const std::string &agent_id, const std::vector<std::string> &parts);
    Value list_sessions(const std::string &agent_id, const std::vector<std::string> &parts);
    Value list_snapshots(const std::string &agent_id, const std::vector<std::string> &parts);
    static Value list_stats(const std::vector<std::string> &parts);
    static Value contexts_to_nodes(const Value &contexts, const std::string &base_path);

    // --- single files ---
    Value read_file(const std::string &agent_id, const std::string &virtual_path);
    // The new record's id (text) or null.
    Value write_file(const std::string &agent_id, const std::string &virtual_path, const std::string &content,
                     const Value &metadata);
    bool delete_file(const std::string &agent_id, const std::string &virtual_path);

    // --- snapshots and statistics ---
    Value commit_snapshot(const std::string &agent_id, const std::string &message);
    Value get_history(const std::string &agent_id, const Value &limit);
    Value get_snapshot(const std::string &agent_id, const std::string &commit_sha);
    Value get_diff(const std::string &agent_id, const std::string &sha_a, const std::string &sha_b);
    Value get_stats(const std::string &agent_id);
};

// A virtual node record {"name", "path" (no leading or trailing "/"), "type"}.
Value virtual_node(std::string_view name, bool is_dir, std::string_view path);
// The object store entry of one file context record in a snapshot.
layers::StagedEntry snapshot_entry(const Value &record);

// The language folders and their extensions.
struct LanguageExtensions {
    const char *language;
    std::vector<const char *> extensions;
};
const std::vector<LanguageExtensions> &language_extensions();

}  // namespace tv::coding
