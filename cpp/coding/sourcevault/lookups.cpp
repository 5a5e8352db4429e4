// Code lookups over an agent's cached chunks: imports, importers, symbol references.
#include <unordered_set>

#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/errors.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"
#include "core/text.hpp"

namespace tv::coding {

using vault::get;

namespace {

// An import statement: group 1 is the module of `from M import`, group 2 the
// first module of `import M`. The keywords must stand as words, so
// "reimport x" and "from a importlib" are no imports.
const Regex &import_pattern() {
    static const Regex &re = lifetime::immortal<const Regex>(
        R"((?:line:\d+\s+)?(?:\bfrom\s+([\w.]+)\s+import\b|\bimport\s+([\w.]+)))", Regex::Multiline);
    return re;
}

// A further module of `import a, b as c`: after an optional alias, a comma and the name.
const Regex &next_import_name() {
    static const Regex &re = lifetime::immortal<const Regex>(R"((?:\s+as\s+\w+)?\s*,\s*([\w.]+))");
    return re;
}

const std::string &content_text(const Value &chunk) {
    const Value &content = vault::get_or_empty(chunk, "content");
    if (!content.is_string())
        throw TypeError(std::string("expected string or bytes-like object, got '") + host_type_name(content) + "'");
    return content.as_string();
}
const std::string &content_text(const Value &&chunk) = delete;

const Value &chunks_of(const Value &record) { return get(record, "chunks", vault::kEmptyList); }
const Value &chunks_of(const Value &&record) = delete;

Value import_record(std::string_view raw, std::string_view module, bool from_form, const Value &line) {
    Object r;
    r.set("raw", text::strip(raw));
    r.set("module", module);
    r.set("type", from_form ? "from_import" : "direct_import");
    r.set("line", line);
    return Value(std::move(r));
}

bool word_before(std::string_view s, size_t pos) {
    if (pos == 0) return false;
    size_t start = pos - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return text::is_word(text::next_cp(s, start));
}

bool word_at(std::string_view s, size_t pos) {
    if (pos >= s.size()) return false;
    return text::is_word(text::next_cp(s, pos));
}

// Whether `needle` occurs in `hay` as a whole word (no word character on
// either side). An empty needle names no module and never matches.
bool contains_word(std::string_view hay, std::string_view needle) {
    if (needle.empty()) return false;
    for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1))
        if (!word_before(hay, at) && !word_at(hay, at + needle.size())) return true;
    return false;
}

// Whether "import " may occur in `s` in any ASCII case: every byte is folded
// with 0x20 (which lower-cases ASCII letters and keeps a space) and the
// folded text searched, so no chunk that holds the word is passed over.
bool may_hold_import(std::string_view s) {
    thread_local std::string buffer;
    std::string &folded = buffer;
    folded.resize(s.size());
    char *out = folded.data();
    for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(s[i] | 0x20);
    return folded.find("import ") != std::string::npos;
}

}  // namespace

Value CodingContextStore::get_file_imports(const std::string &agent_id, const std::string &file_path) {
    const std::string path = paths::normpath(file_path);
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    Value imports{Array{}};
    for (const Value &record : list.doc.items())
        if (vault::record_path(record) == path) {
            imports = record_imports(record);
            break;
        }
    s.keep(std::move(list));
    return imports;
}

Value CodingContextStore::record_imports(const Value &record) {
    Array imports;
    std::unordered_set<std::string> seen;
    for (const Value &chunk : vault::list_of(chunks_of(record))) {
        const std::string &content = content_text(chunk);
        // Both forms need the word "import": most chunks are passed over without the regex.
        if (content.find("import") == std::string::npos) continue;
        const Value &line = get(chunk, "start_line", vault::kZero);
        for (const Match &m : import_pattern().find_all(content)) {
            const bool from_form = m.groups[1].matched();
            std::string_view module = m.group(from_form ? 1 : 2);
            if (seen.emplace(module).second) imports.push_back(import_record(m.group(0), module, from_form, line));
            if (from_form) continue;
            // Every name of `import a, b` is an import of its own.
            size_t pos = m.end(0);
            while (auto more = next_import_name().match(content, pos)) {
                std::string_view name = more->group(1);
                if (seen.emplace(name).second) {
                    std::string_view raw(content.data() + m.start(0), more->end(1) - m.start(0));
                    imports.push_back(import_record(raw, name, false, line));
                }
                pos = more->end(0);
            }
        }
    }
    return Value(std::move(imports));
}

Value CodingContextStore::find_importers(const std::string &agent_id, const std::string &module_name) {
    const std::string module_lower = text::lower(module_name);
    const size_t dot = module_name.rfind('.');
    const std::string base_lower = text::lower(dot == std::string::npos ? module_name : module_name.substr(dot + 1));
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    Array importers;
    for (const Value &record : list.doc.items()) {
        for (const Value &chunk : vault::list_of(chunks_of(record))) {
            const std::string &content = vault::text_of(vault::get_or_empty(chunk, "content"), "lower");
            // Only ASCII letters lower to those of "import ": a chunk
            // without the word in any case is passed over unlowered.
            if (!may_hold_import(content)) continue;
            const std::string lowered = text::lower(content);
            if (!(contains_word(lowered, module_lower) || contains_word(lowered, base_lower))) continue;
            if (lowered.find("import ") == std::string::npos) continue;
            Object r;
            r.set("file_path", vault::get_or_empty(record, "file_path"));
            r.set("import_statement", text::strip(content));
            r.set("line", get(chunk, "start_line", vault::kZero));
            importers.emplace_back(std::move(r));
            break;
        }
    }
    s.keep(std::move(list));
    return Value(std::move(importers));
}

Value CodingContextStore::find_symbol_references(const std::string &agent_id, const std::string &symbol) {
    const std::string wanted = text::lower(symbol);
    Impl &s = *impl_;
    std::lock_guard g(s.mu);

    // Files whose indexed symbols contain the symbol, or are contained in it:
    // only their chunk text is searched for usages.
    std::unordered_set<std::string> searched;
    s.sync_index();
    s.gindex.for_each([&](const std::string &key, const std::vector<std::string> &paths) {
        const std::string key_lower = text::lower(key);
        if (key_lower.find(wanted) != std::string::npos || wanted.find(key_lower) != std::string::npos)
            searched.insert(paths.begin(), paths.end());
    });

    Impl::List list = s.load_list(agent_id, kFileContexts);
    Array refs;
    std::unordered_set<std::string> files;
    for (const Value &record : list.doc.items()) {
        const Value &stored_path = vault::get_or_empty(record, "file_path");
        const bool file_searched = searched.count(paths::normpath(vault::path_text(stored_path))) > 0;
        for (const Value &chunk : vault::list_of(chunks_of(record))) {
            const std::string name = text::lower(vault::text_of(vault::get_or_empty(chunk, "name"), "lower"));
            bool keyword_hit = false;
            for (const Value &k : vault::list_of(get(chunk, "keywords", vault::kEmptyList)))
                if (text::lower(vault::text_of(k, "lower")) == wanted) keyword_hit = true;
            const std::string &content = vault::text_of(vault::get_or_empty(chunk, "content"), "lower");
            const bool hit = name.find(wanted) != std::string::npos || keyword_hit ||
                             (file_searched && text::lower(content).find(wanted) != std::string::npos);
            if (!hit) continue;
            const char *reason = name == wanted ? "definition" : keyword_hit ? "keyword" : "usage";
            Object r;
            r.set("file_path", stored_path);
            r.set("chunk_name", get(chunk, "name", vault::kUnknown));
            r.set("chunk_type", get(chunk, "type", vault::kUnknown));
            r.set("start_line", get(chunk, "start_line", vault::kZero));
            r.set("end_line", get(chunk, "end_line", vault::kZero));
            r.set("context", text::length(content) > 200 ? text::slice(content, 0, 200) + "..." : content);
            r.set("match_reason", reason);
            refs.emplace_back(std::move(r));
            files.insert(vault::path_text(stored_path));
        }
    }
    s.keep(std::move(list));
    Object report;
    report.set("symbol", symbol);
    report.set("total_references", Value(static_cast<long long>(refs.size())));
    report.set("files_matched", Value(static_cast<long long>(files.size())));
    report.set("references", Value(std::move(refs)));
    return Value(std::move(report));
}

}  // namespace tv::coding
