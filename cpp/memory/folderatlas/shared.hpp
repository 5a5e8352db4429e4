// What the parts of the memory folder view share: the four lists as the view
// sees them, the type words a folder path stands for, and the names under
// which records are listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "memory/folderatlas.hpp"

namespace tv::memory::folders {

inline constexpr const char *kLogger = "tarvoline_mcp.brisol.folderatlas";

struct KindInfo {
    const char *category;  // the top folder: "context"
    int64_t limit;         // the most records one listing shows
};
const KindInfo &kind_info(RecordKind kind);
// The list behind a top folder ("context", "documents", "checkpoints", "logs").
std::optional<RecordKind> kind_of(std::string_view category);

// The type words the folder `category`/`word` shows: a fixed folder's stored
// words, else the word itself as the store's filter.
std::vector<std::string> folder_words(std::string_view category, const std::string &word);

// record.get(key, fallback) of a stored record (one that is no dict has no keys).
const Value &field(const Value &record, std::string_view key, const Value &fallback);
const Value &field(const Value &&record, std::string_view key, const Value &fallback) = delete;
const Value &field(const Value &record, std::string_view key, const Value &&fallback) = delete;
const Value &field(const Value &&record, std::string_view key, const Value &&fallback) = delete;
// str(x) of a stored value, as the host prints it.
std::string text_form(const Value &v);

// Whether the listing shows the record under the name `file_name`.
bool listed_as(RecordKind kind, const Value &record, std::string_view file_name);
// The identifier (or identifier prefix) a file name carries: the text after
// its last "_", cut before the first ".".
std::string file_id(std::string_view file_name);

// The records of `kind` that the folder `category`/`word` shows, newest first:
// the store's one listing, or its listings of each stored word merged.
Value folder_records(FolderBank &store, RecordKind kind, const std::string &agent_id, std::string_view category,
                     const std::string &word, std::optional<int64_t> limit);

}  // namespace tv::memory::folders
