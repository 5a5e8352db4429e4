// The folder tree and its listings.
#include <algorithm>
#include <map>

#include "coding/sourceatlas.hpp"
#include "coding/sourceatlas/shared.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "layers/object_store_history.hpp"

namespace tv::coding {

namespace atlas {

// Builds the listings of the virtual coding tree: the four root folders, language folders with
// their record counts, the file records of one language, the latest sessions, the latest snapshots
// and the two stats files. Each listing reloads the agent's records from the store and shapes
// every entry through virtual_node. The atlas helpers defined here are also used by reads and
// deletes. listed_segment builds the last path segment of a file entry and find_listed finds the
// record behind such a segment, so both must stay in step with contexts_to_nodes.
Value get_or(const Object &record, std::string_view key, Value fallback) {
    const Value *v = record.find(key);
    return v ? *v : std::move(fallback);
}

const Object &record_of(const Value &v) {
    if (!v.is_object()) throw TypeError("'" + host_type_name(v) + "' object has no attribute 'get'");
    return v.as_object();
}

const Array &list_of(const Value &v) {
    if (!v.is_array()) throw TypeError("'" + host_type_name(v) + "' object is not iterable");
    return v.as_array();
}

// A non-text value, such as a numeric id, throws here rather than being converted.
std::string first_chars(const Value &v, long long n) {
    if (!v.is_string()) throw TypeError("'" + host_type_name(v) + "' object is not subscriptable");
    return text::slice(v.as_string(), 0, n);
}

std::string language_of(const Value &record) {
    const Value *language = record_of(record).find("language");
    if (!language) return "other";
    // Only a missing key gives "other": a language that is present but null is not text, so it
    // becomes its printed host form.
    return language->is_string() ? language->as_string() : host_str(*language);
}

std::optional<std::string> listed_segment(const Object &record) {
    const Value *id = record.find("id");
    const Value *file_name = record.find("file_name");
    // A non-text id or file_name gives no segment, so the record is neither listed nor found
    // later; a missing one becomes "unknown". Example: id "a1b2c3d4e5f6" and file_name "main.py"
    // give "a1b2c3d4_main.py".
    if ((id && !id->is_string()) || (file_name && !file_name->is_string())) return std::nullopt;
    return (id ? first_chars(*id, 8) : "unknown") + "_" + (file_name ? file_name->as_string() : "unknown");
}

std::optional<size_t> find_listed(const Array &records, const std::string &language, const std::string &segment) {
    // The id prefix may itself hold "_", so the segment is matched whole, as the listing built it.
    for (size_t i = 0; i < records.size(); ++i) {
        // language_of goes through record_of, so a record that is not an object throws here,
        // before as_object is reached on the next line.
        if (language_of(records[i]) != language) continue;
        // An empty optional never equals the segment, so records without a listed segment cannot
        // match.
        if (listed_segment(records[i].as_object()) == segment) return i;
    }
    return std::nullopt;
}

}  // namespace atlas

namespace {

// Only the last 20 stored sessions are listed.
constexpr size_t kListedSessions = 20;
// Number of commits asked of the log for the snapshots listing.
constexpr int64_t kListedSnapshots = 20;

// A missing key, null or text all pass.
bool text_or_null(const Object &record, std::string_view key) {
    const Value *v = record.find(key);
    return !v || v->is_null() || v->is_string();
}

bool integer_or_absent(const Object &record, std::string_view key) {
    const Value *v = record.find(key);
    return !v || v->is_int() || v->is_bigint();
}

}  // namespace

// Only the path is stripped: "/files/python/" becomes "files/python", and the name is kept as
// given.
Value virtual_node(std::string_view name, bool is_dir, std::string_view path) {
    Object node;
    node.set("name", name);
    node.set("path", text::strip_chars(path, "/"));
    node.set("type", is_dir ? "directory" : "file");
    return Value(std::move(node));
}

Value Sourceatlas::list_dir(const std::string &agent_id, const std::string &path) {
    // An empty path, or one made only of "/", gives the four root folders.
    if (text::strip_chars(path, "/").empty()) {
        Array root;
        for (const char *name : {"files", "sessions", "snapshots", "stats"}) root.push_back(virtual_node(name, true, name));
        return Value(std::move(root));
    }
    const std::vector<std::string> parts = paths::virtual_segments(path);
    // The category is matched case-insensitively, so "Files/python" lists like "files/python";
    // later segments keep their case, and an unknown category lists nothing.
    const std::string category = text::lower(parts[0]);
    if (category == "files") return list_files(agent_id, parts);
    if (category == "sessions") return list_sessions(agent_id, parts);
    if (category == "snapshots") return list_snapshots(agent_id, parts);
    if (category == "stats") return list_stats(parts);
    return Value(Array{});
}

Value Sourceatlas::list_files(const std::string &agent_id, const std::vector<std::string> &parts) {
    // A store answer that is not a list, null included, throws in list_of instead of giving an
    // empty listing.
    const Value contexts = store.load_agent_data(agent_id, "file_contexts");
    const Array &records = atlas::list_of(contexts);
    if (parts.size() == 1) {
        std::map<std::string, long long> counts;  // code point order is UTF-8 byte order
        for (const Value &record : records) ++counts[atlas::language_of(record)];
        Array out;
        // With no records the listing is a single "(empty)" folder pointing back at "files".
        if (counts.empty()) out.push_back(virtual_node("(empty)", true, "files"));
        for (const auto &[language, count] : counts)
            out.push_back(virtual_node(language + " (" + std::to_string(count) + ")", true, "files/" + language));
        return Value(std::move(out));
    }
    if (parts.size() == 2) {
        Array matching;
        for (const Value &record : records)
            if (atlas::language_of(record) == parts[1]) matching.push_back(record);
        return contexts_to_nodes(Value(std::move(matching)), "files/" + parts[1]);
    }
    // File entries are leaves, so anything deeper than a language folder lists nothing.
    return Value(Array{});
}

Value Sourceatlas::contexts_to_nodes(const Value &contexts, const std::string &base_path) {
    Array out;
    for (const Value &value : atlas::list_of(contexts)) {
        const Object &record = atlas::record_of(value);
        // A record whose values do not fit an entry is left out of the listing.
        const std::optional<std::string> segment = atlas::listed_segment(record);
        if (!segment) continue;
        // These type checks decide only whether the record is shown; a null or fractional count
        // drops it.
        if (!integer_or_absent(record, "size_bytes") || !integer_or_absent(record, "line_count") ||
            !integer_or_absent(record, "token_estimate"))
            continue;
        if (!text_or_null(record, "last_accessed_at") || !text_or_null(record, "created_at") ||
            !text_or_null(record, "language"))
            continue;
        const Value *file_name = record.find("file_name");
        // file_name is text or missing here, since listed_segment already rejected any other type.
        out.push_back(virtual_node(file_name ? file_name->as_string() : "unknown", false, base_path + "/" + *segment));
    }
    return Value(std::move(out));
}

Value Sourceatlas::list_sessions(const std::string &agent_id, const std::vector<std::string> &parts) {
    const Value sessions = store.load_agent_data(agent_id, "coding_sessions");
    const Array &records = atlas::list_of(sessions);
    // The sessions are loaded before this check, so a malformed store answer throws even for
    // deeper paths.
    if (parts.size() != 1) return Value(Array{});
    Array out;
    // With 25 sessions the loop starts at 5 and lists the last 20 in stored order; with 20 or
    // fewer it lists them all.
    for (size_t i = records.size() > kListedSessions ? records.size() - kListedSessions : 0; i < records.size(); ++i) {
        const Value *id = atlas::record_of(records[i]).find("session_id");
        const std::string prefix = id ? atlas::first_chars(*id, 12) : "unknown";
        // The name carries "session_" but the path holds only the 12-character prefix, which
        // read_file matches as a prefix of session ids.
        out.push_back(virtual_node("session_" + prefix + ".json", false, "sessions/" + prefix + ".json"));
    }
    return Value(std::move(out));
}

Value Sourceatlas::list_snapshots(const std::string &agent_id, const std::vector<std::string> &parts) {
    layers::AgentHistory *dag = history();
    // With no object store a placeholder file stands in for the listing, whatever the depth.
    if (!dag) return Value(Array{virtual_node("(no .brisol initialized)", false, "snapshots")});
    if (parts.size() != 1) return Value(Array{});
    // Any failure of the log or of its records gives an empty listing.
    return atlas::guarded(Value(Array{}), [&] {
        Array out;
        const Value commits = layers::in_step(*dag, agent_id, [&] { return dag->log(kListedSnapshots); });
        for (const Value &commit : atlas::list_of(commits)) {
            const Object &record = atlas::record_of(commit);
            const Value *sha = record.find("sha");
            const Value *message = record.find("message");
            const std::string prefix = sha ? atlas::first_chars(*sha, 8) : "unknown";
            const std::string title = message ? atlas::first_chars(*message, 40) : "snapshot";
            // The title appears only in the name; read_file cuts the sha at the first "_", so
            // "01234567_init.json" and "01234567.json" both read commit prefix "01234567".
            out.push_back(virtual_node(prefix + "_" + title + ".json", false, "snapshots/" + prefix + ".json"));
        }
        return Value(std::move(out));
    });
}

Value Sourceatlas::list_stats(const std::vector<std::string> &parts) {
    // The two stats files are fixed; no store is called.
    if (parts.size() != 1) return Value(Array{});
    return Value(Array{virtual_node("overview.json", false, "stats/overview.json"),
                       virtual_node("token_savings.json", false, "stats/token_savings.json")});
}

const std::vector<LanguageExtensions> &language_extensions() {
    using Table = std::vector<LanguageExtensions>;
    // The table is built once, on the first call; ".h" is listed under both "cpp" and "c".
    static const Table &table = lifetime::immortal<const Table>(Table{
        {"python", {".py", ".pyw", ".pyi"}},
        {"javascript", {".js", ".jsx", ".mjs", ".cjs"}},
        {"typescript", {".ts", ".tsx"}},
        {"java", {".java"}},
        {"cpp", {".cpp", ".cc", ".cxx", ".hpp", ".h"}},
        {"c", {".c", ".h"}},
        {"csharp", {".cs"}},
        {"go", {".go"}},
        {"rust", {".rs"}},
        {"ruby", {".rb"}},
        {"php", {".php"}},
        {"swift", {".swift"}},
        {"kotlin", {".kt", ".kts"}},
        {"html", {".html", ".htm"}},
        {"css", {".css", ".less", ".scss", ".sass"}},
        {"sql", {".sql"}},
        {"shell", {".sh", ".bash", ".zsh", ".ps1", ".bat", ".cmd"}},
        {"yaml", {".yml", ".yaml"}},
        {"json", {".json", ".jsonc"}},
        {"toml", {".toml"}},
        {"markdown", {".md", ".mdx"}},
        {"xml", {".xml", ".xsd", ".xsl"}},
    });
    return table;
}

}  // namespace tv::coding
