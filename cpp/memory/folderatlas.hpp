// The memory virtual file system: an agent's memories, documents,
// checkpoints and activity log shown as folders ("context", "documents",
// "checkpoints", "logs", "agents"), with reads, writes and deletes of single
// virtual files, folder statistics and a per-folder permission table.
//
// It keeps nothing of its own: every call asks the memory store afresh.
// Virtual paths only ever become type filters, identifiers and record fields
// of the store, never paths on disk.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tv {
class Sink;
}  // namespace tv

namespace tv::memory {

class Recallbank;

// The four lists of the memory store.
enum class RecordKind { Memories, Documents, Checkpoints, Logs };

// Who may do what in one fixed folder.
struct FolderPermissions {
    bool user_read = true;
    bool user_write = false;
    bool user_delete = false;
    bool agent_read = true;
    bool agent_write = true;
    bool agent_delete = false;
};

// One of the ten fixed leaf folders.
struct FixedFolder {
    const char *name;       // the enumeration member: "EPISODIC"
    const char *path;       // "context/episodic"
    const char *category;   // "context"
    const char *word;       // "episodic"
    RecordKind kind;
    // The type words of the records the folder shows: its own word, and for
    // checkpoints and logs also the words the store really writes.
    std::vector<std::string> stored_words;
    FolderPermissions permissions;  // the table's entry
};

inline constexpr size_t kFixedFolders = 10;
const std::array<FixedFolder, kFixedFolders> &fixed_folders();
// The fixed folder of a category (already lower-cased) and a second path
// part, compared exactly; none for any other pair.
std::optional<size_t> fixed_folder(std::string_view category, std::string_view word);

// What the view needs of the memory store. Every answer is the store's own
// (a list, a number, text, a boolean); the view checks what it uses.
class FolderBank {
public:
    virtual ~FolderBank() = default;
    // The records of `kind` whose type word is `word` (all for the empty
    // word), newest first, the first `limit` of them (all without one).
    virtual Value list(RecordKind kind, const std::string &agent_id, const std::string &word,
                       std::optional<int64_t> limit) = 0;
    // Shows `visit` each record that list() gives for `word` without a limit,
    // in the order they were written as far as the store tells it: ours in
    // stored order (a record is appended when it is written), in place, with
    // no copy; any other through its newest-first listing, put oldest first
    // (stable, so records of one time stamp keep the listing's order).
    using RecordVisitor = std::function<void(const Value &)>;
    virtual void each(RecordKind kind, const std::string &agent_id, const std::string &word,
                      const RecordVisitor &visit);
    // The store's count of `kind` for each word, in order.
    virtual std::vector<Value> counts(RecordKind kind, const std::string &agent_id,
                                      const std::vector<std::string> &words) = 0;
    virtual Value list_agents() = 0;
    // The new record's identifier, as the store answers.
    virtual Value add_memory(const std::string &agent_id, const std::string &content, const std::string &memory_type,
                             const Value &metadata) = 0;
    virtual Value add_document(const std::string &agent_id, const std::string &filename, const std::string &content,
                               const std::string &folder, const Value &metadata) = 0;
    // The store's answer to deleting the record whose identifier is `id`.
    virtual Value remove(RecordKind kind, const std::string &agent_id, const std::string &id) = 0;
};

// Our own memory store: reads go to it natively (one read of a list per
// listing or per list counted); additions and deletions go to `writes`, which
// calls the store's own operations (they also stage, embed and log).
class NativeFolderBank final : public FolderBank {
public:
    NativeFolderBank(Recallbank &bank, FolderBank &writes) : bank_(bank), writes_(writes) {}
    Value list(RecordKind kind, const std::string &agent_id, const std::string &word,
               std::optional<int64_t> limit) override;
    void each(RecordKind kind, const std::string &agent_id, const std::string &word,
              const RecordVisitor &visit) override;
    std::vector<Value> counts(RecordKind kind, const std::string &agent_id,
                              const std::vector<std::string> &words) override;
    Value list_agents() override;
    Value add_memory(const std::string &agent_id, const std::string &content, const std::string &memory_type,
                     const Value &metadata) override;
    Value add_document(const std::string &agent_id, const std::string &filename, const std::string &content,
                       const std::string &folder, const Value &metadata) override;
    Value remove(RecordKind kind, const std::string &agent_id, const std::string &id) override;

private:
    Recallbank &bank_;
    FolderBank &writes_;
};

// The permission table as it stands when asked (callers may change it);
// `folder` is a position in fixed_folders().
class FolderPermits {
public:
    virtual ~FolderPermits() = default;
    virtual bool allows(size_t folder, const std::string &actor, const std::string &action) = 0;
};

// The flag of a permission table entry that answers whether `actor` ("user"
// or "agent") may `action` ("read", "write" or "delete"): "user_read" and so
// on; none for any other actor or action, which the table refuses.
std::optional<std::string> permission_flag(std::string_view actor, std::string_view action);

// A field of a caller's store record that the engine cannot hold exactly (an
// object of the caller's kind), as a listing reads it: the stand-in returned,
// or its str() text where none is. A listing prints and measures the text;
// the stand-ins for a field it needs as text or a number are neither, so it
// leaves the record out as the host does, and an empty content lets it
// measure the restatement. `truthy()` gives the value's truth, asked only
// where the rule needs it.
std::optional<Value> listing_stand_in(std::string_view key, const std::function<bool()> &truthy);

// One folder node record {"name", "path" (no leading or trailing "/"),
// "type", "size", "last_modified" (`date` when it is non-empty text, else
// now), "content_type", "id"}. `size` must be a number (truncated), `date`
// and `id` text or null; anything else is a TypeError naming the argument.
Value folder_node(std::string_view name, bool is_dir, std::string_view path, const Value &size, const Value &date,
                  std::string_view content_type, const Value &id);

// The view over one store.
struct Folderatlas {
    FolderBank &store;
    FolderPermits &permits;
    Sink &sink;

    Value list_dir(const std::string &agent_id, const std::string &path);
    // The file entries of store records under `base_path`; a record whose
    // entry cannot be made is left out. `records` must be a list.
    static Value memories_to_nodes(const Value &records, const std::string &base_path);
    static Value documents_to_nodes(const Value &records, const std::string &base_path);
    static Value checkpoints_to_nodes(const Value &records, const std::string &base_path);
    static Value logs_to_nodes(const Value &records, const std::string &base_path);

    // {"content", "metadata", "type"} of the record a listed path names, or null.
    Value read_file(const std::string &agent_id, const std::string &virtual_path);
    // The new record's identifier, or null when the path allows no writing
    // or the table refuses `actor` the write.
    Value write_file(const std::string &agent_id, const std::string &virtual_path, const std::string &content,
                     const Value &metadata, const std::string &actor);
    // The store's answer to the deletion; false when the path names no
    // deletable record or the table refuses `actor` the deletion.
    Value delete_file(const std::string &agent_id, const std::string &virtual_path, const std::string &actor);
    Value get_stats(const std::string &agent_id);
};

}  // namespace tv::memory
