// What the parts of the memory store share: the root on the store layer and
// the access to an agent's list files. Operations hold the root's lock across
// each whole load-change-save; a list they only read goes back to the shared
// parse cache unchanged.
#pragma once

#include <string>

#include "core/files.hpp"
#include "core/store/json_doc.hpp"
#include "core/store/layout.hpp"
#include "core/store/open_change.hpp"
#include "core/store/root.hpp"
#include "core/value.hpp"
#include "memory/recallbank.hpp"

namespace tv::memory {

inline constexpr const char *kMemories = "memories";
inline constexpr const char *kDocuments = "documents";
inline constexpr const char *kCheckpoints = "checkpoints";
inline constexpr const char *kLogs = "logs";

struct Recallbank::Impl {
    explicit Impl(const std::string &root_path);

    store::Root disk;
    store::Layout layout;
    Value config;
    std::shared_ptr<ListAccess> access;  // a caller's own list primitives, when set

    // An agent's list as taken from the parse cache (call with the lock held).
    struct List {
        std::string rel;
        store::JsonDoc doc;
        files::Stat stat;    // the file as read
        bool null = false;   // the file holds null
        std::string agent_id, data_type;
        ListAccess *through = nullptr;  // the caller's primitives it was loaded with, if any
        store::OpenChange open;         // held by a list taken to be changed
    };

    // The agent's folder below the root; the empty identifier is a ValueError.
    std::string agent_dir(const std::string &agent_id) const;
    // The file of a data type; one that is not a plain file name is a ValueError.
    std::string agent_file(const std::string &agent_id, const std::string &data_type) const;
    void ensure_agent(const std::string &agent_id) const;
    // `access` when it is set and in use for the list about to be taken, else nullptr.
    ListAccess *chosen_access() const { return access && access->in_use() ? access.get() : nullptr; }
    // A missing file gives an empty list; a file holding another JSON value
    // than a list or null is a TypeError. Goes through `access` when it is set
    // and in use.
    List take(const std::string &agent_id, const std::string &data_type) const;
    // take() and save() on the files themselves, whatever `access` says.
    List take_file(const std::string &agent_id, const std::string &data_type) const;
    void save_file(List list) const;
    // As take(), for an operation that goes on to use the list: null fails
    // as the host's iteration would.
    List take_list(const std::string &agent_id, const std::string &data_type) const;
    // As take_list(), for an operation that goes on to save the list: a
    // change of the list's file opened on this thread until the list is
    // saved or dropped (store/open_change.hpp).
    List change_list(const std::string &agent_id, const std::string &data_type) const;
    // Hands back a list the operation only read.
    void keep(List list) const;
    void save(List list) const;
};

// str(record.get("id", "")): the text an identifier prefix is matched against.
std::string id_text(const Value &record);
// record.get("created_at", "") as the listings sort it; other kinds fail as the host's comparison would.
const std::string &created_at_key(const Value &record);
const std::string &created_at_key(const Value &&record) = delete;

}  // namespace tv::memory
