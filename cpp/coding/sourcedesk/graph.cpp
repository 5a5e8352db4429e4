// Dependency graph: for up to ten cached files, their imports, importers,
// calls in and out, external packages and functions nothing seems to call.
#include <unordered_set>

#include "coding/sourcedesk/internal.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/regex.hpp"

namespace tv::coding::desk {

namespace {


// A `self.attr.method(` call in a definition's text.
const Regex &attribute_call() {
    // The pattern captures the attribute and the method of a call made through self:
    // `self.store.save(` gives "store" and "save". The immortal instance is built once and never
    // destroyed.
    static const Regex &re = lifetime::immortal<const Regex>(R"(self\.(\w+)\.(\w+)\s*\()");
    return re;
}

bool is_definition(const Value &chunk) {
    const Value &type = get(chunk, "type", vault::kNull);
    // Only a string type of exactly "function" or "method" counts; a missing or non-string type is
    // no definition.
    return type.is_string() && (type.as_string() == "function" || type.as_string() == "method");
}

// A chunk's call records; a definition without any gets those its text shows.
Array calls_of(const Value &chunk) {
    const Array &calls = list_of(get(chunk, "calls", vault::kEmptyList));
    // Stored calls win whenever there are any, so text is scanned only for definitions whose call
    // list is empty.
    if (!calls.empty() || !is_definition(chunk)) return calls;
    Array derived;
    const std::string &content = vault::text_of(get_or_empty(chunk, "content"), "finditer");
    const Value &line = get(chunk, "start_line", vault::kZero);
    for (const Match &m : attribute_call().find_all(content)) {
        Object call;
        // The derived target drops "self.", so `self.store.save(` becomes "store.save".
        call.set("target", std::string(m.group(1)) + "." + std::string(m.group(2)));
        // Each derived call gets the chunk's start line, because the match carries no line of its
        // own.
        call.set("line", line);
        derived.emplace_back(std::move(call));
    }
    return derived;
}

const std::string &target_text(const Value &call) { return vault::text_of(get_or_empty(call, "target"), "startswith"); }
// Deleting the rvalue overload stops a caller from keeping a reference into a temporary's text.
const std::string &target_text(const Value &&call) = delete;

bool names_module(std::string_view target, std::string_view module) {
    // A target names the module when it equals it or continues it after a dot: for "utils", the
    // targets "utils" and "utils.trim" match, but "utilsx.run" does not.
    return target == module || (target.size() > module.size() && target.substr(0, module.size()) == module &&
                                target[module.size()] == '.');
}

std::string graph_summary(const std::string &file, size_t imports, size_t importers) {
    return file + " depends on " + std::to_string(imports) + " modules and is used by " + std::to_string(importers) +
           " modules";
}

Value file_graph(DeskStore &store, const std::string &agent_id, const std::string &given, int64_t depth) {
    // Normalizing first lets the path compare equal with the store's record paths and with
    // importer paths normalized the same way.
    const std::string path = paths::normpath(given);
    const std::string file = paths::basename(path);
    const std::string module = module_name(path);

    Array imports;
    const Value import_records = store.get_file_imports(agent_id, path);
    for (const Value &record : import_records.as_array())
        if (const Value *m = record.get("module")) imports.push_back(*m);
    // A file that names its own module is not its own importer.
    Array imported_by;
    const Value importer_records = store.find_importers(agent_id, module);
    for (const Value &record : importer_records.as_array()) {
        const Value &importer = get_or_empty(record, "file_path");
        // Importers are compared after normpath, so a differently spelled path to this same file
        // is dropped as well.
        if (importer.is_string() && paths::normpath(importer.as_string()) == path) continue;
        imported_by.push_back(importer);
    }
    // Everything else comes from the agent's list as the store holds it.
    Array calls_to, called_by, unused, transitive;
    Object packages;
    // The list is only reachable inside this callback, so every result is copied out into the
    // locals declared above.
    store.read_file_contexts(agent_id, [&](const Array &list) {
        const Value *found = find_record(list, path);

        // Outgoing calls, with the calls derived from definitions' text.
        std::vector<Array> own_calls;
        if (found) {
            for (const Value &chunk : chunks_of(*found)) {
                // own_calls keeps each chunk's calls, derived ones included, so the unused check
                // below reuses them instead of scanning text again.
                own_calls.push_back(calls_of(chunk));
                for (const Value &call : own_calls.back()) {
                    Object entry;
                    entry.set("target", get(call, "target", vault::kNull));
                    entry.set("from", get(chunk, "name", vault::kUnknown));
                    entry.set("line", get(call, "line", vault::kZero));
                    for (const char *key : {"signature", "parameters_passed", "return_used_as"})
                        entry.set(key, get_or_empty(call, key));
                    calls_to.emplace_back(std::move(entry));
                }
            }
        }

        // Incoming calls from the other cached files.
        std::unordered_set<std::string> called_externally;
        for (const Value &record : list) {
            const Value &stored = get_or_empty(record, "file_path");
            // Records of this same path are skipped. Other files' calls are read only as stored,
            // without calls derived from text.
            if (stored.is_string() && stored.as_string() == path) continue;
            for (const Value &chunk : chunks_of(record)) {
                for (const Value &call : list_of(get(chunk, "calls", vault::kEmptyList))) {
                    const std::string &target = target_text(call);
                    if (!names_module(target, module)) continue;
                    Object entry;
                    entry.set("caller", get(chunk, "name", vault::kUnknown));
                    entry.set("caller_file", paths::basename(vault::path_text(stored)));
                    entry.set("line", get(call, "line", vault::kZero));
                    called_by.emplace_back(std::move(entry));
                    // Only the part after the last dot is noted, so a call to "utils.trim" from
                    // elsewhere marks trim as used.
                    called_externally.emplace(called_name(target));
                }
            }
        }

        // External packages: the file record's list, else those its chunks carry.
        if (found) {
            auto add = [&](const Value &names) {
                for (const Value &name : list_of(names)) {
                    Object info;
                    info.set("version", "unknown");
                    info.set("installed", true);
                    // Each package name becomes a key with placeholder info; a repeated name
                    // overwrites its earlier entry.
                    packages.set(vault::key_text(name), Value(std::move(info)));
                }
            };
            // When the file record has this key, its list alone is used, even if it is empty, and
            // the chunks' lists are ignored.
            if (const Value *own = found->get("external_imports")) {
                add(*own);
            } else {
                for (const Value &chunk : chunks_of(*found))
                    if (const Value *names = chunk.is_object() ? chunk.get("external_imports") : nullptr) add(*names);
            }
        }

        if (found) {
            const Array &chunks = chunks_of(*found);
            for (size_t i = 0; i < chunks.size(); ++i) {
                const Value &chunk = chunks[i];
                if (!is_definition(chunk)) continue;
                const Value &name_value = get_or_empty(chunk, "name");
                const std::string &name = vault::text_of(name_value, "split");
                const std::string short_name(called_name(name));
                const std::string self_call = "self." + short_name;
                // A definition counts as used when another file calls its short name, or when any
                // chunk of this file calls its full name or self.<short name>. For example, method
                // "Cache.get" is used by a call whose target is "self.get".
                bool used = called_externally.count(short_name) > 0;
                for (size_t j = 0; j < own_calls.size() && !used; ++j)
                    for (const Value &call : own_calls[j]) {
                        const Value &target = get(call, "target", vault::kNull);
                        if (target.is_string() && (target.as_string() == name || target.as_string() == self_call)) {
                            used = true;
                            break;
                        }
                    }
                if (used) continue;
                Object entry;
                entry.set("function", name_value);
                entry.set("line", get(chunk, "start_line", vault::kZero));
                entry.set("reason", "no_external_callers");
                unused.emplace_back(std::move(entry));
            }
        }

        // Transitive imports are collected only when depth exceeds 1, and they reach just one
        // level further, whatever the depth.
        if (depth > 1) {
            for (const Value &imported : imports) {
                // The import's last dotted part is matched against cached module names, so
                // "pkg.helpers" looks for a file whose module is "helpers".
                const std::string via(called_name(vault::text_of(imported, "split")));
                for (const Value &record : list) {
                    const Value &stored = get_or_empty(record, "file_path");
                    if (module_name(paths::normpath(vault::path_text(stored))) != via) continue;
                    // The store's import lookup of that path: its first record's imports.
                    const Value *first = find_record(list, paths::normpath(vault::path_text(stored)));
                    const Value further_records = store.record_imports(agent_id, *first);
                    for (const Value &further : further_records.as_array()) {
                        const Value *m = further.get("module");
                        if (!m) continue;
                        Object entry;
                        entry.set("via", via);
                        entry.set("module", *m);
                        transitive.emplace_back(std::move(entry));
                    }
                    // Only the first cached file with that module name contributes imports.
                    break;
                }
            }
        }
    });

    Object out;
    out.set("status", "ok");
    out.set("file", file);
    out.set("file_path", path);
    // The counts are taken here because the arrays are moved into the result just below.
    const size_t import_count = imports.size(), importer_count = imported_by.size();
    out.set("imports", Value(std::move(imports)));
    out.set("imported_by", Value(std::move(imported_by)));
    out.set("calls_to", Value(std::move(calls_to)));
    out.set("called_by", Value(std::move(called_by)));
    out.set("external_packages", Value(std::move(packages)));
    out.set("unused_functions", Value(std::move(unused)));
    out.set("graph_summary", graph_summary(file, import_count, importer_count));
    // The key appears only when something was found, so readers of the result must treat it as
    // optional.
    if (!transitive.empty()) out.set("transitive_imports", Value(std::move(transitive)));
    return Value(std::move(out));
}

}  // namespace

Value dependency_graph(DeskStore &store, const std::string &agent_id,
                       const std::vector<std::string> &file_paths, int64_t depth) {
    Object out;
    // The limit is checked before any file is read, so an oversized request does no store work.
    if (file_paths.size() > kMaxGraphFiles) {
        out.set("status", "error");
        out.set("message", "Too many file paths. Please limit to 10 files per call.");
        return Value(std::move(out));
    }
    Object results;
    // Results are keyed by each path as given, not by its normalized form, and every given path is
    // graphed on its own.
    for (const std::string &given : file_paths) results.set(given, file_graph(store, agent_id, given, depth));
    out.set("status", "ok");
    out.set("results", Value(std::move(results)));
    return Value(std::move(out));
}

}  // namespace tv::coding::desk
