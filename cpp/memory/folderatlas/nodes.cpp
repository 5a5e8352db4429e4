// Folder node records and the names under which store records are listed.
#include <cmath>
#include <stdexcept>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/integers.hpp"
#include "core/lifetime.hpp"
#include "core/text.hpp"
#include "memory/folderatlas/shared.hpp"

namespace tv::memory {

namespace {

// Throws the host-style TypeError naming the argument, the expected type and the value's host type
// name.
[[noreturn]] void wrong_type(const char *arg, const char *expected, const Value &got) {
    throw TypeError(arg_type_message(arg, expected, host_type_name(got)));
}

// int(x) of a number argument: bools count as 0 or 1, floats are truncated.
Value integer_of(const Value &v, const char *arg) {
    // Integers of any size, big ones included, pass unchanged; text or any other non-number is a
    // TypeError naming `arg`.
    if (v.is_int() || v.is_bigint()) return v;
    if (v.is_bool()) return Value(v.as_bool() ? 1 : 0);
    if (!v.is_double()) wrong_type(arg, "int", v);
    const double d = v.as_double();
    if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(d)) throw std::overflow_error("cannot convert float infinity to integer");
    return integers::from_double(d);
}

using folders::field;
using folders::text_form;

// Fails unless the value is a record, as the host's `.get` on it would.
const Value &record_of(const Value &record) {
    // Only object values count as records; anything else fails with the host's missing-attribute
    // message.
    if (!record.is_object()) throw TypeError("'" + host_type_name(record) + "' object has no attribute 'get'");
    return record;
}
// Deleted so the returned reference cannot outlive a temporary argument.
const Value &record_of(const Value &&record) = delete;

const Value &kNothing = lifetime::immortal<const Value>();
const Value &kNoText = lifetime::immortal<const Value>("");
const Value &kZero = lifetime::immortal<const Value>(0);
const Value &kEmptyDict = lifetime::immortal<const Value>(Object{});
const Value &kUnknown = lifetime::immortal<const Value>("unknown");
const Value &kMarkdown = lifetime::immortal<const Value>("markdown");

// The creation time as a name part: to the second, ":" made "-"; "unknown" without one.
std::string stamp_of(const Value &record) {
    // For example, a stamp ending "T03:04:05.123456" becomes one ending "T03-04-05": 19 characters
    // cover the date and the time to the second.
    std::string stamp = text::replace(text::slice(text_form(field(record, "created_at", kNoText)), 0, 19), ":", "-");
    return stamp.empty() ? "unknown" : stamp;
}

// The first 8 characters of the id's text form, or "unknown" when the record has no id.
std::string short_id(const Value &record) { return text::slice(text_form(field(record, "id", kUnknown)), 0, 8); }

// file_name.endswith("_" + short_id(record) + ext), with no text built for
// an identifier that is text: a folder's every record is looked at this way.
bool ends_with_short_id(std::string_view file_name, const Value &record, std::string_view ext) {
    if (!file_name.ends_with(ext)) return false;
    file_name.remove_suffix(ext.size());
    const Value &id = field(record, "id", kUnknown);
    // An id that is not text takes the slow way, through its text form.
    if (!id.is_string()) return file_name.ends_with(std::string("_").append(short_id(record)));
    std::string_view text = id.as_string();
    // The cut falls at the byte offset of the 8th character, so a multi-byte id is cut where
    // short_id cuts it.
    text = text.substr(0, text::byte_offset(text, 8));
    // The prefix must follow a "_" inside the name: with id "abcdef1234", "Log_x_abcdef12.txt"
    // matches but "Log_xabcdef12.txt" does not.
    return file_name.size() > text.size() && file_name.ends_with(text) &&
           file_name[file_name.size() - text.size() - 1] == '_';
}

Value id_of(const Value &record) { return Value(text_form(field(record, "id", kUnknown))); }

const std::string &name_text(const Value &name) {
    if (!name.is_string()) wrong_type("name", "str", name);
    return name.as_string();
}
const std::string &name_text(const Value &&name) = delete;

// The size is the character length of the value's text form, so a value that is not text is
// measured as the host prints it.
Value text_size(const Value &v) { return Value(static_cast<long long>(text::length(text_form(v)))); }

Value memory_node(const Value &record, const std::string &base) {
    const Value &r = record_of(record);
    const std::string name = stamp_of(r) + "_" + short_id(r) + ".json";
    const Value *content = &field(r, "content", kNoText);
    // A falsy content, such as an empty text, falls back to the restatement for the size.
    if (!content->truthy()) content = &field(r, "lossless_restatement", kNoText);
    return folder_node(name, false, base + "/" + name, text_size(*content), field(r, "created_at", kNothing), "json",
                       id_of(r));
}

Value document_node(const Value &record, const std::string &base) {
    const Value &r = record_of(record);
    const Value *given = r.get("filename");
    // A stored filename is kept as is and must be text (checked by name_text below); without one
    // the name is "Doc_<short id>.md".
    const Value name = given ? *given : Value("Doc_" + short_id(r) + ".md");
    const std::string path = base + "/" + text_form(name);
    const Value &content_type = field(r, "content_type", kMarkdown);
    if (!content_type.is_string()) wrong_type("content_type", "str", content_type);
    // The stored size_bytes is used, not the content's length; folder_node turns it into an
    // integer or fails.
    return folder_node(name_text(name), false, path, field(r, "size_bytes", kZero), field(r, "created_at", kNothing),
                       content_type.as_string(), id_of(r));
}

Value checkpoint_node(const Value &record, const std::string &base) {
    const Value &r = record_of(record);
    const std::string name = "Checkpoint_" + stamp_of(r) + "_" + short_id(r) + ".json";
    // A checkpoint's size is the text length of its metadata, or of an empty dict when it has
    // none.
    return folder_node(name, false, base + "/" + name, text_size(field(r, "metadata", kEmptyDict)),
                       field(r, "created_at", kNothing), "json", id_of(r));
}

Value log_node(const Value &record, const std::string &base) {
    const Value &r = record_of(record);
    const std::string name = "Log_" + stamp_of(r) + "_" + short_id(r) + ".txt";
    // Logs are measured by their details and listed as .txt files with content type "text".
    return folder_node(name, false, base + "/" + name, text_size(field(r, "details", kEmptyDict)),
                       field(r, "created_at", kNothing), "text", id_of(r));
}

Value record_node(RecordKind kind, const Value &record, const std::string &base) {
    switch (kind) {
        case RecordKind::Memories: return memory_node(record, base);
        case RecordKind::Documents: return document_node(record, base);
        case RecordKind::Checkpoints: return checkpoint_node(record, base);
        case RecordKind::Logs: return log_node(record, base);
    }
    // Reached only for a value outside the four kinds.
    throw std::logic_error("unknown record kind");
}

Value records_to_nodes(RecordKind kind, const Value &records, const std::string &base, const char *arg) {
    // A non-list is a TypeError naming `arg`, such as "memories".
    if (!records.is_array()) wrong_type(arg, "list", records);
    Array out;
    for (const Value &record : records.as_array()) {
        try {
            out.push_back(record_node(kind, record, base));
        } catch (const std::exception &e) {
            // Errors that layers::passes_on selects are rethrown and end the whole listing.
            if (layers::passes_on(e)) throw;
            // A record whose entry cannot be made is left out of the listing.
        }
    }
    return Value(std::move(out));
}

}  // namespace

Value folder_node(std::string_view name, bool is_dir, std::string_view path, const Value &size, const Value &date,
                  std::string_view content_type, const Value &id) {
    // Checked before anything is built: a size that is no number, or a date or id that is neither
    // null nor text, fails the whole node.
    Value whole = integer_of(size, "size");
    if (!date.is_null() && !date.is_string()) wrong_type("date", "str", date);
    if (!id.is_null() && !id.is_string()) wrong_type("id", "str", id);
    Object node;
    node.set("name", name);
    // Outer slashes are removed, so "/logs/errors/" is stored as "logs/errors".
    node.set("path", text::strip_chars(path, "/"));
    node.set("type", is_dir ? "directory" : "file");
    node.set("size", std::move(whole));
    // A missing or empty date becomes the current time, so such nodes differ from one listing to
    // the next.
    node.set("last_modified", date.is_string() && !date.as_string().empty() ? date : Value(clock::now_iso()));
    node.set("content_type", content_type);
    node.set("id", id);
    return Value(std::move(node));
}

Value Folderatlas::memories_to_nodes(const Value &records, const std::string &base_path) {
    return records_to_nodes(RecordKind::Memories, records, base_path, "memories");
}

Value Folderatlas::documents_to_nodes(const Value &records, const std::string &base_path) {
    return records_to_nodes(RecordKind::Documents, records, base_path, "documents");
}

Value Folderatlas::checkpoints_to_nodes(const Value &records, const std::string &base_path) {
    return records_to_nodes(RecordKind::Checkpoints, records, base_path, "checkpoints");
}

Value Folderatlas::logs_to_nodes(const Value &records, const std::string &base_path) {
    return records_to_nodes(RecordKind::Logs, records, base_path, "logs");
}

namespace folders {

const Value &field(const Value &record, std::string_view key, const Value &fallback) {
    // The result refers into the record or to `fallback`; the deleted rvalue overloads keep either
    // from being a temporary.
    const Value *v = record.get(key);
    return v ? *v : fallback;
}

std::string text_form(const Value &v) { return v.is_string() ? v.as_string() : host_str(v); }

bool listed_as(RecordKind kind, const Value &record, std::string_view file_name) {
    // A value that is not a record cannot be listed, since its node would fail.
    if (!record.is_object()) return false;
    // A cheap look at the name's tell-tale part first: most records differ there.
    if (kind == RecordKind::Documents) {
        const Value *given = record.get("filename");
        // A document matches only a text filename equal to the name or, without a filename, the
        // built "Doc_<short id>.md".
        if (given ? !given->is_string() || given->as_string() != file_name
                  : "Doc_" + short_id(record) + ".md" != file_name)
            return false;
    } else if (!ends_with_short_id(file_name, record, kind == RecordKind::Logs ? ".txt" : ".json")) {
        return false;
    }
    try {
        // The full node is built with an empty base so its whole name, stamp part included, is
        // compared exactly.
        const Value node = record_node(kind, record, "");
        return node.get("name")->as_string() == file_name;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        return false;  // not listed at all
    }
}

std::string file_id(std::string_view file_name) {
    // With no "_" the whole name is used: "Log_s_abcdef12.txt" gives "abcdef12", and "notes.md"
    // gives "notes".
    const size_t underscore = file_name.rfind('_');
    std::string_view id = underscore == std::string_view::npos ? file_name : file_name.substr(underscore + 1);
    return std::string(id.substr(0, id.find('.')));
}

}  // namespace folders

}  // namespace tv::memory
