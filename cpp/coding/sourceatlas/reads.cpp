// Reads, writes and deletes of single virtual files.
#include "coding/sourceatlas.hpp"
#include "coding/sourceatlas/shared.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "layers/object_store_history.hpp"

namespace tv::coding {

namespace {

// Resolves single virtual paths and acts on them: read_file returns a {content, metadata, type}
// record for a file context, a session, a snapshot or a stats report; write_file stores content as
// a new file context; delete_file removes the record that a listed file path names. Files are
// found through the same listed segment the listing builds, so only paths a listing could produce
// resolve. Each call reloads from the store. A path that names nothing gives null or false, while
// a malformed store answer still throws TypeError. kNull is the shared null answer, returned as a
// Value.
const Value &kNull = lifetime::immortal<const Value>();


Value read_result(Value content, Value metadata, Value type) {
    Object out;
    out.set("content", std::move(content));
    out.set("metadata", std::move(metadata));
    out.set("type", std::move(type));
    return Value(std::move(out));
}

// The value is rendered as JSON indented by 2, and the result is typed "json".
Value json_file(const Value &value, Value metadata) {
    return read_result(Value(json::dumps(value, 2)), std::move(metadata), Value("json"));
}

// Missing keys get defaults, but a present null is kept; the result's type is the record's
// language, or "text" without one.
Value context_file(const Object &record) {
    Object meta;
    meta.set("file_path", atlas::get_or(record, "file_path", Value("")));
    meta.set("language", atlas::get_or(record, "language", Value("")));
    meta.set("line_count", atlas::get_or(record, "line_count", Value(0)));
    meta.set("size_bytes", atlas::get_or(record, "size_bytes", Value(0)));
    meta.set("content_hash", atlas::get_or(record, "content_hash", Value("")));
    meta.set("token_estimate", atlas::get_or(record, "token_estimate", Value(0)));
    meta.set("access_count", atlas::get_or(record, "access_count", Value(0)));
    meta.set("created_at", atlas::get_or(record, "created_at", Value("")));
    meta.set("last_accessed_at", atlas::get_or(record, "last_accessed_at", Value("")));
    meta.set("keywords", atlas::get_or(record, "keywords", Value(Array{})));
    return read_result(atlas::get_or(record, "content", Value("")), Value(std::move(meta)),
                       atlas::get_or(record, "language", Value("text")));
}

// The text option of a write, as the store's argument of that name must be.
std::string text_option(const Object &options, std::string_view key, std::string fallback) {
    const Value *v = options.find(key);
    if (!v) return fallback;
    // A present option that is not text, null included, throws instead of taking the fallback.
    if (!v->is_string()) throw TypeError(arg_type_message(key, "str", host_type_name(*v)));
    return v->as_string();
}

}  // namespace

Value Sourceatlas::read_file(const std::string &agent_id, const std::string &virtual_path) {
    const std::vector<std::string> parts = paths::virtual_segments(virtual_path);
    // Paths with fewer than two segments, such as "files" or "", read nothing.
    if (parts.size() < 2) return kNull;
    const std::string category = text::lower(parts[0]);
    const std::string &last = parts.back();

    // Files need "files/<language>/<segment>"; segments between the language and the last one are
    // ignored.
    if (category == "files" && parts.size() >= 3) {
        // Every listed segment holds "_": one without it names nothing and reads no file.
        if (last.find('_') == std::string::npos) return kNull;
        const Value contexts = store.load_agent_data(agent_id, "file_contexts");
        const Array &records = atlas::list_of(contexts);
        // The language segment is matched exactly, so "files/Python/..." finds no "python" record.
        std::optional<size_t> at = atlas::find_listed(records, parts[1], last);
        return at ? context_file(records[*at].as_object()) : kNull;
    }
    if (category == "sessions") {
        // The first session whose id starts with the key wins, so two ids sharing a 12-character
        // prefix read as the first stored; "sessions/.json" gives an empty key and reads the first
        // session.
        const std::string key = text::replace(last, ".json", "");
        const Value sessions = store.load_agent_data(agent_id, "coding_sessions");
        for (const Value &record : atlas::list_of(sessions)) {
            const Value id = atlas::get_or(atlas::record_of(record), "session_id", Value(""));
            // A missing session_id becomes "" and matches only an empty key; a non-text id throws.
            if (!id.is_string()) throw TypeError("startswith first arg must be str, not " + host_type_name(id));
            if (id.as_string().starts_with(key)) return json_file(record, Value(Object{}));
        }
        return kNull;
    }
    if (category == "snapshots") {
        std::string sha = text::replace(last, ".json", "");
        // Both snapshot path forms reduce to the sha prefix: "01234567_init.json" and
        // "01234567.json" give "01234567".
        sha = sha.substr(0, sha.find('_'));
        layers::AgentHistory *dag = history();
        if (!dag) return kNull;
        return atlas::guarded(kNull, [&] {
            // A history object that tests false reads nothing.
            if (!dag->truthy()) return kNull;
            Value state = layers::in_step(*dag, agent_id, [&] { return dag->export_state(sha); });
            // A commit the store does not know names nothing.
            if (state.is_null()) return kNull;
            // The metadata carries the sha as cut from the path, which may be only a prefix.
            return json_file(state, Value(Object{{"commit_sha", sha}}));
        });
    }
    if (category == "stats") {
        // Names are matched by substring, with overview checked first, so "stats/my_overview.txt"
        // reads the overview.
        if (last.find("overview") != std::string::npos) return json_file(store.get_stats(agent_id), Value(Object{}));
        if (last.find("token_savings") != std::string::npos)
            return json_file(store.get_token_savings_report(agent_id), Value(Object{}));
    }
    return kNull;
}

Value Sourceatlas::write_file(const std::string &agent_id, const std::string &virtual_path, const std::string &content,
                              const Value &metadata) {
    const std::vector<std::string> parts = paths::virtual_segments(virtual_path);
    // Writes go only under "files/<language>/<name>", taking the language and name as given.
    if (parts.size() < 3 || text::lower(parts[0]) != "files") return kNull;
    const std::string &language = parts[1], &file_name = parts[2];
    static const Object &kNoOptions = lifetime::immortal<const Object>();
    // Metadata that is not an object, null included, means no options.
    const Object &options = metadata.is_object() ? metadata.as_object() : kNoOptions;

    // Example: "files/python/main.py" with no file_path option stores the path
    // "virtual/python/main.py".
    const std::string file_path = text_option(options, "file_path", "virtual/" + language + "/" + file_name);
    Value keywords = atlas::get_or(options, "keywords", Value(Array{}));
    // Null keywords count as an empty list; any other value that is not a list throws.
    if (keywords.is_null()) keywords = Value(Array{});
    if (!keywords.is_array()) throw TypeError(arg_type_message("keywords", "list", host_type_name(keywords)));
    const std::string session_id = text_option(options, "session_id", "");
    const std::string summary = text_option(options, "content_summary", "");

    const Value result =
        store.store_file_context(agent_id, file_path, content, language, session_id, keywords, summary);
    // The store answer must be an object; a missing context_id gives null, and a value that is
    // neither null nor text throws.
    const Value id = atlas::get_or(atlas::record_of(result), "context_id", kNull);
    if (!id.is_null() && !id.is_string()) throw expected_type_error("str", id);
    return id;
}

bool Sourceatlas::delete_file(const std::string &agent_id, const std::string &virtual_path) {
    const std::vector<std::string> parts = paths::virtual_segments(virtual_path);
    if (parts.size() < 3 || text::lower(parts[0]) != "files") return false;
    const std::string &last = parts.back();
    // Every listed segment holds "_", so a segment without one names no record.
    if (last.find('_') == std::string::npos) return false;
    const Value contexts = store.load_agent_data(agent_id, "file_contexts");
    const Array &records = atlas::list_of(contexts);
    std::optional<size_t> at = atlas::find_listed(records, parts[1], last);
    if (!at) return false;
    // A record with no id is listed as "unknown_<name>" and reaches the store here with the id "".
    const Value id = atlas::get_or(records[*at].as_object(), "id", Value(""));
    const Value result = store.delete_context(agent_id, id.as_string());
    const Value count = atlas::get_or(atlas::record_of(result), "deleted_count", Value(0));
    // The count decides success by its truth as a number: 2 gives true, 0 or -1 give false, and a
    // bool counts as itself.
    if (count.is_int() || count.is_bool()) return count.is_int() ? count.as_int() > 0 : count.as_bool();
    if (count.is_double()) return count.as_double() > 0;
    // A bigint counts as deleted unless its digits start with "-".
    if (count.is_bigint()) return count.as_bigint().digits[0] != '-';
    // A count of any other type throws.
    throw TypeError("'>' not supported between instances of '" + host_type_name(count) + "' and 'int'");
}

}  // namespace tv::coding
