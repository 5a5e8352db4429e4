// Single virtual files: reading, writing and deleting the record a path names.
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/host_records.hpp"
#include "core/host_value.hpp"
#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/sink.hpp"
#include "core/text.hpp"
#include "memory/folderatlas/shared.hpp"

namespace tv::memory {

namespace {

using host::kEmptyText;
using folders::field;
using folders::text_form;

const Value &kEmptyDict = lifetime::immortal<const Value>(Object{});
const Value &kMarkdown = lifetime::immortal<const Value>("markdown");

// Whether the text form of the record's identifier begins with `id`.
bool id_begins_with(const Value &record, const std::string &id) {
    const Value &value = field(record, "id", kEmptyText);
    return value.is_string() ? value.as_string().starts_with(id) : text_form(value).starts_with(id);
}

// The one record of the folder that a file name names: the record listed
// under that very name, else the only one whose identifier begins with the
// name's file id (none when several do). Of several records listed under
// the name, the one written last, as a second write to a path in a file
// system leaves the second text: the store shows them in the order written,
// so it is the last one seen. One pass over the folder's records.
std::optional<Value> resolve(FolderBank &store, RecordKind kind, const std::string &agent_id,
                             std::string_view category, const std::string &word, const std::string &file_name) {
    const std::string id = folders::file_id(file_name);
    std::optional<Value> by_name, by_id;
    size_t ids = 0;
    auto visit = [&](const Value &record) {
        if (!record.is_object()) return;
        if (folders::listed_as(kind, record, file_name)) by_name = record;
        if (!id.empty() && id_begins_with(record, id) && ids++ == 0) by_id = record;
    };
    for (const std::string &w : folders::folder_words(category, word)) store.each(kind, agent_id, w, visit);
    if (by_name) return by_name;
    return ids == 1 ? by_id : std::nullopt;
}

// Whether the table lets `actor` do `action` in the folder `category`/`word`;
// a refusal is logged with its reason.
bool allowed(Folderatlas &view, const std::string &actor, const char *action, const std::string &category,
             const std::string &word) {
    const std::optional<size_t> folder = fixed_folder(category, word);
    if (folder && view.permits.allows(*folder, actor, action)) return true;
    std::string why = folder ? text::repr(actor) + " may not " + action + " in " + fixed_folders()[*folder].path
                             : "the permission table has no folder " + text::repr(category + "/" + word);
    view.sink.log(folders::kLogger, LogLevel::Warning, "Permission denied: " + why);
    return false;
}

Value file_content(RecordKind kind, const Value &record) {
    Object out;
    switch (kind) {
        case RecordKind::Memories:
            out.set("content", json::dumps(record, 2, true));
            out.set("metadata", field(record, "metadata", kEmptyDict));
            out.set("type", "json");
            break;
        case RecordKind::Documents:
            out.set("content", field(record, "content", kEmptyText));
            out.set("metadata", field(record, "metadata", kEmptyDict));
            out.set("type", field(record, "content_type", kMarkdown));
            break;
        case RecordKind::Checkpoints:
            out.set("content", json::dumps(record, 2));
            out.set("metadata", field(record, "metadata", kEmptyDict));
            out.set("type", "json");
            break;
        case RecordKind::Logs:
            out.set("content", text_form(field(record, "created_at", kEmptyText)) + " - " +
                                   text_form(field(record, "action", kEmptyText)) + "\n\nDetails:\n" +
                                   json::dumps(field(record, "details", kEmptyDict), 2));
            out.set("metadata", Object{});
            out.set("type", "text");
            break;
    }
    return Value(std::move(out));
}

Value new_id(Value answer) {
    if (!answer.is_null() && !answer.is_string()) throw expected_type_error("str", answer);
    return answer;
}

}  // namespace

Value Folderatlas::read_file(const std::string &agent_id, const std::string &virtual_path) {
    const std::vector<std::string> parts = paths::virtual_segments(virtual_path);
    if (parts.size() < 3) return Value();
    const std::string category = text::lower(parts[0]);
    const std::optional<RecordKind> kind = folders::kind_of(category);
    if (!kind) return Value();
    std::optional<Value> record = resolve(store, *kind, agent_id, category, parts[1], parts[2]);
    if (!record || !record->truthy()) return Value();
    return file_content(*kind, *record);
}

Value Folderatlas::write_file(const std::string &agent_id, const std::string &virtual_path, const std::string &content,
                              const Value &metadata, const std::string &actor) {
    const std::vector<std::string> parts = paths::virtual_segments(virtual_path);
    if (parts.size() < 2) return Value();
    const std::string category = text::lower(parts[0]);
    const std::string &word = parts[1];
    const Value meta = metadata.is_object() && !metadata.as_object().empty() ? metadata : Value(Object{});
    if (category == "context") {
        if (!allowed(*this, actor, "write", category, word)) return Value();
        return new_id(store.add_memory(agent_id, content, word, meta));
    }
    if (category == "documents") {
        if (!allowed(*this, actor, "write", category, word)) return Value();
        const std::string name = parts.size() >= 3 ? parts[2] : "doc_" + clock::now_strftime("%Y%m%d_%H%M%S") + ".md";
        return new_id(store.add_document(agent_id, name, content, word, meta));
    }
    return Value();
}

Value Folderatlas::delete_file(const std::string &agent_id, const std::string &virtual_path,
                               const std::string &actor) {
    const std::vector<std::string> parts = paths::virtual_segments(virtual_path);
    if (parts.size() < 3) return Value(false);
    const std::string category = text::lower(parts[0]);
    const std::optional<RecordKind> kind = folders::kind_of(category);
    if (!kind || !allowed(*this, actor, "delete", category, parts[1])) return Value(false);
    std::optional<Value> record = resolve(store, *kind, agent_id, category, parts[1], parts.back());
    const Value *id = record ? record->get("id") : nullptr;
    if (!id || !id->is_string()) return Value(false);
    return store.remove(*kind, agent_id, id->as_string());
}

}  // namespace tv::memory
