// Usage analysis of one cached file: what it defines, which of its functions
// other cached files call through its module name, which nothing calls, and
// parameters its functions never read.
#include <unordered_set>

#include "coding/sourcedesk/internal.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/integers.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::desk {

namespace {

bool is_definition(const Value &chunk) {
    const Value &type = get(chunk, "type", vault::kNull);
    // Only "function" and "method" chunks count as definitions; classes and blocks are left out of
    // every list below.
    return type.is_string() && (type.as_string() == "function" || type.as_string() == "method");
}

// A missing target reads as empty text. The rvalue overload is deleted because the result refers
// into the call.
const std::string &target_of(const Value &call) { return vault::text_of(get_or_empty(call, "target"), "startswith"); }
const std::string &target_of(const Value &&call) = delete;

bool word_char_at(std::string_view s, size_t pos) {
    // Looks at the code point that starts at pos; the end of the text counts as a non-word side.
    if (pos >= s.size()) return false;
    return text::is_word(text::next_cp(s, pos));
}

bool word_char_before(std::string_view s, size_t pos) {
    // Looks at the code point that ends just before pos; the start of the text counts as a
    // non-word side.
    if (pos == 0) return false;
    return text::is_word(text::prev_cp(s, pos));
}

// Whether `word` stands in `body` with no word character on either side. An
// empty name cannot be looked for and counts as found.
bool has_word(std::string_view body, std::string_view word) {
    // An empty name counts as found, so it is never reported as an unused parameter.
    if (word.empty()) return true;
    // Each occurrence is tried, the search restarting one byte later. In "idx = id", for example,
    // "id" fails at 0 because x follows it and succeeds at the second occurrence.
    for (size_t at = body.find(word); at != std::string_view::npos; at = body.find(word, at + 1))
        if (!word_char_before(body, at) && !word_char_at(body, at + word.size())) return true;
    return false;
}

// Where `prefix` first occurs followed by one white-space character.
size_t marker_at(std::string_view content, const std::string &prefix) {
    // Because a white-space character must follow, prefix "line:1" skips "line:12" and matches
    // only "line:1 ".
    for (size_t at = content.find(prefix); at != std::string_view::npos; at = content.find(prefix, at + 1)) {
        size_t after = at + prefix.size();
        if (after < content.size() && text::is_space(text::next_cp(content, after))) return at;
    }
    return std::string_view::npos;
}

// The function's body: its content from the marker of its second line on;
// the whole content when the first line's marker is not there.
std::string_view body_of(std::string_view content, const Value *start_line) {
    // With no start line, or no marker for it, the whole content is the body, so names in the
    // signature count as read.
    if (!start_line || marker_at(content, "line:" + host_str(*start_line)) == std::string_view::npos) return content;
    const vault::Number first = vault::number_of(*start_line);
    // The next number keeps the start line's kind: a float start stays a float, while an integer
    // goes through integers::add. A start of 10, for example, looks for "line:11 ".
    const std::string next =
        first.is_float ? host_str(Value(first.d + 1)) : integers::to_text(integers::add(first.integer, Value(1)));
    size_t at = marker_at(content, "line:" + next);
    // When the first marker exists but the next does not, the body is empty, so each parameter of
    // such a function is reported unused.
    return at == std::string_view::npos ? std::string_view() : content.substr(at);
}

UsageAnalysis analyse(const Array &list, const std::string &file_path) {
    const std::string path = paths::normpath(file_path);
    const Value *record = find_record(list, path);
    // A file that is not found, or whose record is false, gives an error result and no unused
    // positions.
    if (!record || !record->truthy()) {
        Object out;
        out.set("status", "error");
        out.set("message", "File not indexed: " + file_path);
        return {Value(std::move(out)), {}};
    }
    const Array &chunks = chunks_of(*record);

    Array defined;
    std::vector<const Value *> definitions;
    for (const Value &chunk : chunks) {
        if (!is_definition(chunk)) continue;
        Object entry;
        entry.set("name", get(chunk, "name", vault::kNull));
        entry.set("line", get(chunk, "start_line", vault::kNull));
        defined.emplace_back(std::move(entry));
        definitions.push_back(&chunk);
    }

    const std::string module = module_name(path);
    Array used_externally;
    std::unordered_set<std::string> external_names;
    for (const Value &other : list) {
        if (record_path(other) == path) continue;  // the file is not its own user
        for (const Value &chunk : chunks_of(other))
            for (const Value &call : list_of(get(chunk, "calls", vault::kEmptyList))) {
                const std::string &target = target_of(call);
                // Only calls through the module name count: a target equal to it, or one starting
                // with it plus a dot. Module "util", for example, matches "util.parse" but not
                // "utility.parse". Each short name is listed once, in first-seen order.
                if (!(target == module || text::starts_with(target, module + "."))) continue;
                std::string short_name(called_name(target));
                if (external_names.insert(short_name).second) used_externally.push_back(Value(short_name));
            }
    }

    std::unordered_set<std::string> defined_names;
    for (const Value &entry : defined) {
        const Value &name = *entry.get("name");
        // Definitions whose name is not text are skipped here, so they can only be matched through
        // self. calls.
        if (name.is_string()) defined_names.insert(name.as_string());
    }
    std::unordered_set<std::string> internal;
    for (const Value &chunk : chunks)
        for (const Value &call : list_of(get(chunk, "calls", vault::kEmptyList))) {
            const std::string &target = target_of(call);
            // A call through "self." counts by the name called_name gives. A bare call counts only
            // when it equals a defined name exactly.
            if (text::starts_with(target, "self."))
                internal.emplace(called_name(target));
            else if (defined_names.count(target))
                internal.insert(target);
        }

    Array unused;
    std::vector<size_t> unused_at;
    for (size_t i = 0; i < defined.size(); ++i) {
        const std::string &name = vault::text_of(*defined[i].get("name"), "split");
        std::string short_name(called_name(name));
        // A definition is unused only when its called_name form is among neither the external nor
        // the internal names. unused_at records its index in functions_defined.
        if (external_names.count(short_name) || internal.count(short_name)) continue;
        unused.push_back(defined[i]);
        unused_at.push_back(i);
    }

    Array unused_params;
    for (const Value *chunk : definitions) {
        const Array &params = list_of(get(*chunk, "parameters", vault::kEmptyList));
        if (params.empty()) continue;
        // Content and parameter names are both lower-cased, so the body search ignores case.
        const std::string content = text::lower(vault::text_of(get_or_empty(*chunk, "content"), "lower"));
        std::string_view body = body_of(content, chunk->get("start_line"));
        for (const Value &param : params) {
            const Value *name = vault::as_record(param).find("name");
            // A parameter record without a "name" field throws rather than being skipped.
            if (!name) throw KeyError("'name'");
            const std::string lowered = text::lower(vault::text_of(*name, "lower"));
            if (lowered == "self" || lowered == "cls") continue;
            if (has_word(body, lowered)) continue;
            Object entry;
            entry.set("function", get(*chunk, "name", vault::kNull));
            entry.set("param", lowered);
            entry.set("line", get(*chunk, "start_line", vault::kNull));
            unused_params.emplace_back(std::move(entry));
        }
    }

    Object out;
    out.set("functions_defined", Value(std::move(defined)));
    out.set("functions_used_externally", Value(std::move(used_externally)));
    out.set("functions_unused", Value(std::move(unused)));
    out.set("parameters_unused", Value(std::move(unused_params)));
    return {Value(std::move(out)), std::move(unused_at)};
}

}  // namespace

UsageAnalysis usage_analysis(DeskStore &store, const std::string &agent_id, const std::string &file_path) {
    UsageAnalysis result;
    // When the store never calls back, the default-constructed UsageAnalysis is returned.
    store.read_file_contexts(agent_id, [&](const Array &list) { result = analyse(list, file_path); });
    return result;
}

}  // namespace tv::coding::desk
