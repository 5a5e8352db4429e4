// Context summaries: one cached file in brief, normal or detailed form, after
// re-indexing a file that is missing from the cache or stale.
#include <algorithm>

#include "coding/sourcedesk/internal.hpp"
#include "core/files.hpp"
#include "core/host_value.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::desk {

namespace {

// At most this many class or function names follow "Key:" in the brief summary.
constexpr size_t kKeyNames = 8;
// The type assumed for a chunk that has no "type" field.
const Value &kBlock = lifetime::immortal<const Value>("block");

bool field_is(const Value &result, const char *key, const char *text) {
    const Value *v = result.get(key);
    // A field that is missing or is not text counts as a mismatch, never as an error.
    return v && v->is_string() && v->as_string() == text;
}

Value error(std::string message) {
    Object out;
    out.set("status", "error");
    out.set("message", std::move(message));
    return Value(std::move(out));
}

// "<file> (<language>): <n> chunks — 3 functions, 1 blocks. Key: a, b"
std::string brief_summary(const std::string &file, const Value &language, const Array &chunks) {
    // Types are counted in first-seen order and pluralised by appending "s". For example, the
    // types function, function, block give "2 functions, 1 blocks".
    std::vector<std::pair<std::string, int64_t>> counts;
    std::vector<std::string> names;
    for (const Value &chunk : chunks) {
        const Value &type_value = get(chunk, "type", kBlock);
        const std::string type = host_str(type_value);
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto &c) { return c.first == type; });
        if (it == counts.end())
            counts.emplace_back(type, 1);
        else
            ++it->second;
        // Names come only from chunks whose type is the text "class" or "function", and only when
        // the name is truthy.
        if (type_value.is_string() && (type == "class" || type == "function")) {
            const Value *name = vault::as_record(chunk).find("name");
            if (name && name->truthy() && names.size() < kKeyNames) names.push_back(host_str(*name));
        }
    }
    std::vector<std::string> parts;
    for (const auto &[type, count] : counts) parts.push_back(std::to_string(count) + " " + type + "s");
    return file + " (" + host_str(language) + "): " + std::to_string(chunks.size()) + " chunks \u2014 " +
           text::join(parts, ", ") + ". Key: " + text::join(names, ", ");
}

Array chunk_digests(const Array &chunks) {
    Array out;
    for (const Value &chunk : chunks) {
        Object digest;
        // A digest keeps only these fields, empty where absent, plus keywords, which default to an
        // empty list.
        for (const char *key : {"name", "type", "content", "summary"}) digest.set(key, get_or_empty(chunk, key));
        digest.set("keywords", get(chunk, "keywords", vault::kEmptyList));
        out.emplace_back(std::move(digest));
    }
    return out;
}

}  // namespace

Value summarize_context(DeskStore &store, const std::string &agent_id, const std::string &file_path,
                        const std::string &verbosity, const std::function<void(const std::string &)> &reindex) {
    // The path is normalised so the cache lookup, the reindex and the record search all use the
    // same key.
    const std::string path = paths::normpath(file_path);
    Value lookup = store.retrieve_file_context(agent_id, path);
    // A miss or a stale entry leads to one reindex and a second lookup, but only if the file still
    // exists. Otherwise the first result stands and normally fails the cache_hit test below.
    if (field_is(lookup, "status", "cache_miss") || field_is(lookup, "freshness", "stale")) {
        if (files::exists(path)) {
            reindex(path);
            lookup = store.retrieve_file_context(agent_id, path);
        }
    }
    // Anything other than cache_hit after the retry is an error naming the normalised path.
    if (!field_is(lookup, "status", "cache_hit")) return error("Could not retrieve context: " + path);

    Value record;
    // The matching record is copied out because the list is only lent for the callback.
    store.read_file_contexts(agent_id, [&](const Array &list) {
        if (const Value *found = find_record(list, path)) record = *found;
    });
    if (!record.truthy()) return error("Context not found in store: " + path);
    const Array &chunks = chunks_of(record);
    const Value &language = get(record, "language", vault::kUnknown);
    const std::string file = paths::basename(path);

    Object out;
    out.set("status", "ok");
    // Any verbosity other than "brief" or "detailed", a misspelling included, gives the normal
    // form.
    if (verbosity == "brief") {
        out.set("verbosity", "brief");
        out.set("file", file);
        out.set("language", language);
        out.set("summary", brief_summary(file, language, chunks));
    } else if (verbosity == "detailed") {
        out.set("verbosity", "detailed");
        out.set("file", file);
        out.set("language", language);
        Array digests = chunk_digests(chunks);
        const size_t total = digests.size();
        out.set("chunks", Value(std::move(digests)));
        out.set("total_chunks", Value(static_cast<long long>(total)));
    } else {
        out.set("verbosity", "normal");
        out.set("file", file);
        out.set("language", language);
        // The normal form takes code_flow and freshness from the lookup result, not from the
        // stored record. Their defaults are an empty object and the unknown marker.
        const Value *flow = lookup.get("code_flow");
        out.set("code_flow", flow ? *flow : Value(Object{}));
        const Value *freshness = lookup.get("freshness");
        out.set("freshness", freshness ? *freshness : vault::kUnknown);
    }
    return Value(std::move(out));
}

}  // namespace tv::coding::desk
