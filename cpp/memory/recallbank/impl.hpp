// What the parts of the memory store share: the layout, the root's lock and
// the access to an agent's list files.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/value.hpp"
#include "memory/recallbank.hpp"

namespace tv::memory {

inline constexpr const char *kMemories = "memories";
inline constexpr const char *kDocuments = "documents";
inline constexpr const char *kCheckpoints = "checkpoints";
inline constexpr const char *kLogs = "logs";

struct Recallbank::Impl {
    std::string root, agents, index, config_path;
    Value config;
    std::shared_ptr<std::recursive_mutex> lock;  // the root's, held across each load-change-save

    std::string agent_folder(const std::string &agent_id) const;
    // The file of a data type in the agent's folder; a data type that is not
    // one plain file name is a ValueError.
    std::string agent_file(const std::string &agent_id, const std::string &data_type) const;
    void ensure_agent(const std::string &agent_id) const;
    // The agent's list (call with `lock` held): a list, or null when the file
    // holds null, or a new empty list when the file is gone.
    Value load(const std::string &agent_id, const std::string &data_type) const;
    void save(const std::string &agent_id, const std::string &data_type, const Value &data) const;
    // As load(), but the list an operation goes on to use: null fails as the host's iteration would.
    Array load_list(const std::string &agent_id, const std::string &data_type) const;
};

// The text that a record's key holds for matching: the key's text, "" when
// the key is absent; a value of another kind is its str() (host semantics of str(x)).
std::string id_text(const Value &record);
// created_at as the listings sort it ("" when absent); other kinds fail as the host's comparison would.
const std::string &created_at_key(const Value &record);

}  // namespace tv::memory
