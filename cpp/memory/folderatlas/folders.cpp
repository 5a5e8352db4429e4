// The fixed folders, their permission table and the type words they stand for.
#include "memory/folderatlas/shared.hpp"

#include "core/lifetime.hpp"

namespace tv::memory {

namespace {

// The table gives each folder only the flags that differ from the defaults.
FolderPermissions entry(bool user_write, bool agent_write, bool user_delete = false) {
    // Fields not set here keep their defaults, so every table entry lets both actors read and
    // never lets the agent delete.
    FolderPermissions p;
    p.user_write = user_write;
    p.agent_write = agent_write;
    p.user_delete = user_delete;
    return p;
}

}  // namespace

const std::array<FixedFolder, kFixedFolders> &fixed_folders() {
    using K = RecordKind;
    // Checkpoints and log records carry the singular type words the store
    // writes ("snapshot", "session", "mutation", "access"); each folder also
    // keeps its own word, so records stored under it stay visible there.
    using Table = std::array<FixedFolder, kFixedFolders>;
    // A function-local static, built once on the first call. Positions in this table are the
    // folder numbers that fixed_folder returns and FolderPermits::allows takes, so reordering rows
    // changes which permissions a number selects.
    static const Table &table = lifetime::immortal<const Table>(Table{{
        {"EPISODIC", "context/episodic", "context", "episodic", K::Memories, {"episodic"}, entry(false, true)},
        {"SEMANTIC", "context/semantic", "context", "semantic", K::Memories, {"semantic"}, entry(true, true)},
        {"PROCEDURAL", "context/procedural", "context", "procedural", K::Memories, {"procedural"}, entry(true, true)},
        {"WORKING", "context/working", "context", "working", K::Memories, {"working"}, entry(false, true)},
        {"KNOWLEDGE", "documents/knowledge", "documents", "knowledge", K::Documents, {"knowledge"},
         entry(true, false, true)},
        {"REFERENCES", "documents/references", "documents", "references", K::Documents, {"references"},
         entry(true, false, true)},
        {"SNAPSHOTS", "checkpoints/snapshots", "checkpoints", "snapshots", K::Checkpoints, {"snapshot", "snapshots"},
         entry(false, true)},
        {"SESSIONS", "checkpoints/sessions", "checkpoints", "sessions", K::Checkpoints, {"session", "sessions"},
         entry(false, true)},
        {"ACTIVITY", "logs/activity", "logs", "activity", K::Logs, {"mutation", "access", "activity"},
         entry(false, true)},
        {"ERRORS", "logs/errors", "logs", "errors", K::Logs, {"error", "errors"}, entry(false, true)},
    }});
    return table;
}

std::optional<size_t> fixed_folder(std::string_view category, std::string_view word) {
    const auto &table = fixed_folders();
    // A linear scan with exact, case-sensitive comparison: ("documents", "references") gives 5,
    // but ("documents", "References") gives none, so callers must lower-case the category
    // themselves.
    for (size_t i = 0; i < table.size(); ++i)
        if (category == table[i].category && word == table[i].word) return i;
    return std::nullopt;
}

std::optional<std::string> permission_flag(std::string_view actor, std::string_view action) {
    // Both parts must match exactly; ("agent", "delete") gives "agent_delete", while ("Agent",
    // "read") or ("user", "list") gives none.
    if ((actor != "user" && actor != "agent") || (action != "read" && action != "write" && action != "delete"))
        return std::nullopt;
    return std::string(actor) + "_" + std::string(action);
}

std::optional<Value> listing_stand_in(std::string_view key, const std::function<bool()> &truthy) {
    // These four keys always get an empty list, and truthy() is not called for them.
    if (key == "created_at" || key == "filename" || key == "content_type" || key == "size_bytes")
        return Value(Array{});
    if (key == "content" && !truthy()) return Value("");
    return std::nullopt;
}

namespace folders {

const KindInfo &kind_info(RecordKind kind) {
    // Indexed by the enum's value, so this order must follow RecordKind's declaration order:
    // Memories, Documents, Checkpoints, Logs.
    static const KindInfo info[] = {{"context", 100}, {"documents", 100}, {"checkpoints", 50}, {"logs", 100}};
    return info[static_cast<size_t>(kind)];
}

std::optional<RecordKind> kind_of(std::string_view category) {
    // Matches only the lower-case category names, so "Context" gives none.
    for (RecordKind kind : {RecordKind::Memories, RecordKind::Documents, RecordKind::Checkpoints, RecordKind::Logs})
        if (category == kind_info(kind).category) return kind;
    return std::nullopt;
}

std::vector<std::string> folder_words(std::string_view category, const std::string &word) {
    // A fixed folder searches all its stored words, e.g. ("logs", "activity") gives {"mutation",
    // "access", "activity"}. Any other pair, e.g. ("context", "scratch"), searches only its own
    // word, {"scratch"}.
    if (auto fixed = fixed_folder(category, word)) return fixed_folders()[*fixed].stored_words;
    return {word};
}

}  // namespace folders

}  // namespace tv::memory
