// File context storage and retrieval with freshness verdicts.
#include "coding/flowsketch.hpp"
#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"

#include <optional>

namespace tv::coding {

using vault::get;
using vault::kZero;

// Sorts the path into one of three kinds: missing, unreadable, or hashed. A FIFO, a device or a
// directory counts as unreadable without being opened.
Freshness file_freshness(const std::string &path) {
    files::Stat st = files::fs().stat(path);
    if (st.kind == files::Kind::Missing) return {Freshness::Kind::Missing, {}};
    // Only regular files are read: a FIFO would block and a device never ends.
    if (st.kind != files::Kind::Regular) return {Freshness::Kind::Unreadable, {}};
    try {
        // The content hash is taken from the file as it is now, at the moment of the call. A
        // caller that stores records therefore gets the file's state at store time, not at the
        // time the records were made.
        return {Freshness::Kind::Hashed, files::text_sha256_replace(path)};
    } catch (const std::exception &e) {
        // Errors that layers::passes_on selects are rethrown. Any other read failure only makes
        // the verdict unreadable.
        if (layers::passes_on(e)) throw;
        return {Freshness::Kind::Unreadable, {}};
    }
}

// Maps a freshness result and a stored hash to a text verdict. A hashed file is "fresh" only when
// the stored hash is a string equal to the new hash. For example, a null or numeric stored hash
// gives "stale".
const char *freshness_verdict(const Freshness &f, const Value &stored_hash) {
    switch (f.kind) {
        case Freshness::Kind::Missing: return "missing";
        case Freshness::Kind::Unreadable: return "unknown";
        case Freshness::Kind::Hashed:
            return stored_hash.is_string() && stored_hash.as_string() == f.hash ? "fresh" : "stale";
    }
    // This return is reached only by a kind value outside the three cases above.
    return "unknown";
}

namespace {

// A JSON text, not an object. It is the default when a record lacks compact_skeleton, and it is
// parsed into an empty object at the end of the lookup. It is immortal, so the reference stays
// valid for as long as the process runs.
const Value &kEmptySkeleton = lifetime::immortal<const Value>("{}");

// Position of the first record whose normalized file_path is `path`, or npos.
size_t find_record(const vault::JsonDoc &list, const std::string &path) {
    for (size_t i = 0; i < list.size(); ++i) {
        // A record stored under an unnormalized path is still found, because its normalized form
        // is also compared. The first match wins, so a duplicate entry further on is never
        // touched.
        const std::string &stored = vault::path_text(vault::get_or_empty(list.at(i), "file_path"));
        if (stored == path || paths::normpath(stored) == path) return i;
    }
    return std::string::npos;
}

// value + 1 as the host adds to a stored counter.
Value plus_one(const Value &count) {
    // Strings, null and other types raise the host's TypeError. A bool is accepted like a number,
    // as the host's addition allows.
    if (!count.is_number() && !count.is_bool())
        throw TypeError(std::string("unsupported operand type(s) for +: '") + host_type_name(count) + "' and 'int'");
    vault::Sum s;
    s.add(count);
    s.add(Value(1));
    return s.result();
}

}  // namespace

Value CodingContextStore::store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks,
                                            const std::string &language, const std::string &session_id) {
    // Checks the type before the file is hashed, so a bad argument does no file read.
    if (!chunks.is_array()) throw expected_type_error("list", chunks);
    return store_chunks_with_hash(agent_id, file_path, std::move(chunks), language, session_id,
                                  file_freshness(paths::normpath(file_path)).hash);
}

Value CodingContextStore::store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks,
                                            FileFlow flow, const std::string &language,
                                            const std::string &session_id) {
    if (!chunks.is_array()) throw expected_type_error("list", chunks);
    return store_chunks_with_hash(agent_id, file_path, std::move(chunks), language, session_id,
                                  file_freshness(paths::normpath(file_path)).hash, std::move(flow));
}

// Builds the code flow and keeps only its JSON text and the keys of its "index" object. When there
// is no index object, the symbols stay empty (nullopt), and the global index is then left as it
// was for this path.
FileFlow CodingContextStore::file_flow(const Value &chunks, const std::string &file_path) {
    // The flow itself is let go once its text and symbols are taken.
    Value flow = flowsketch::build_code_flow(chunks, file_path);
    FileFlow out{json::dumps(flow), std::nullopt};
    if (const Value *index = flow.get("index"); index && index->is_object()) {
        out.symbols.emplace();
        out.symbols->reserve(index->as_object().size());
        for (const auto &[symbol, ids] : index->as_object()) out.symbols->push_back(symbol);
    }
    return out;
}

Value CodingContextStore::store_chunks_with_hash(const std::string &agent_id, const std::string &file_path,
                                                 Value chunks, const std::string &language,
                                                 const std::string &session_id, const std::string &content_hash,
                                                 std::optional<FileFlow> flow) {
    // Checked again here because this entry point can be called directly with a flow made
    // elsewhere.
    if (!chunks.is_array()) throw expected_type_error("list", chunks);
    const std::string path = paths::normpath(file_path);
    // Taken now because the chunks are moved into the record further down.
    const size_t chunk_count = chunks.as_array().size();

    // Everything that reads no store file is done before the lock is taken.
    auto [skeleton, symbols] = flow ? std::move(*flow) : file_flow(chunks, file_path);
    vault::Sum tokens;
    // A record without token_count adds zero to the estimate.
    for (const Value &chunk : chunks.as_array()) tokens.add(get(chunk, "token_count", kZero));

    Impl &s = *impl_;
    // One lock covers both the global symbol index and the agent's file context list.
    std::lock_guard g(s.mu);
    // The path's old symbols are removed before the new ones are added. Without this, a symbol
    // dropped from the file would keep pointing at it.
    if (symbols) {
        s.sync_index();
        s.gindex.remove_path(path);
        s.gindex.add_path(path, *symbols);
        s.save_index();
    }
    // A single timestamp serves as last_accessed_at, file_modified_at and, for a new record,
    // created_at, so these fields match.
    const std::string now = clock::now_iso();
    Impl::List list = s.load_list(agent_id, kFileContexts);
    size_t at = find_record(list.doc, path);

    Object fresh_values;
    fresh_values.set("file_path", path);
    fresh_values.set("file_name", paths::basename(file_path));
    fresh_values.set("compact_skeleton", std::move(skeleton));
    fresh_values.set("chunks", std::move(chunks));
    fresh_values.set("language", language);
    fresh_values.set("agent_id", agent_id);
    fresh_values.set("session_id", session_id);
    fresh_values.set("last_accessed_at", now);
    fresh_values.set("token_estimate", tokens.result());
    fresh_values.set("file_modified_at", now);
    fresh_values.set("content_hash", content_hash);

    // An existing record keeps its id, created_at and any unlisted fields. Every listed field is
    // overwritten, and access_count goes up by one; for example, 2 becomes 3, and a missing count
    // becomes 1.
    if (at != std::string::npos) {
        Value &record = list.doc.edit(at);
        // The count is read before the record is edited. A non-numeric count throws here, before
        // any field changes and before anything is saved.
        Value count = plus_one(get(record, "access_count", kZero));
        Object &fields = vault::as_record(record);
        for (auto &[key, value] : fresh_values) fields.set(key, std::move(value));
        fields.set("access_count", std::move(count));
    } else {
        fresh_values.set("id", ids::uuid4());
        fresh_values.set("created_at", now);
        fresh_values.set("access_count", 1);
        list.doc.append(Value(std::move(fresh_values)));
    }
    s.save(std::move(list));

    Object result;
    result.set("file_path", path);
    // Uses the count captured before the chunks were moved.
    result.set("message", "File chunks stored. Count: " + std::to_string(chunk_count));
    return Value(std::move(result));
}

Value CodingContextStore::retrieve_file_context(const std::string &agent_id, const std::string &file_path) {
    const std::string path = paths::normpath(file_path);
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    size_t at = find_record(list.doc, path);
    if (at == std::string::npos) {
        // Nothing changed, so the list is passed to keep rather than save.
        s.keep(std::move(list));
        Object miss;
        miss.set("status", "cache_miss");
        miss.set("file_path", path);
        miss.set("message", "File not found in coding context cache.");
        return Value(std::move(miss));
    }
    const Value &found = list.doc.at(at);
    // The file is hashed under the lock, before the access figures are updated.
    const char *verdict = freshness_verdict(file_freshness(path), get(found, "content_hash", vault::kNull));
    // Both values are copied out before the record is edited and the list is moved into save.
    Value skeleton = get(found, "compact_skeleton", kEmptySkeleton);
    Value storage_mode = get(found, "storage_mode", vault::kNull);

    // Access figures are best effort: the lookup answers even when they cannot be saved.
    try {
        // A non-numeric count or a failing save lands in the catch below, and is logged as a
        // warning.
        Value count = plus_one(get(found, "access_count", kZero));
        Value &record = list.doc.edit(at);
        vault::as_record(record).set("access_count", std::move(count));
        vault::as_record(record).set("last_accessed_at", clock::now_iso());
        s.save(std::move(list));
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        s.log_warning(std::string("Could not record the access to ") + path + ": " + e.what());
    }

    // This check runs after the access has been recorded. A non-string skeleton therefore still
    // counts as an access before the TypeError is raised.
    if (!skeleton.is_string())
        throw TypeError(std::string("the JSON object must be str, bytes or bytearray, not ") +
                        host_type_name(skeleton));
    Object hit;
    hit.set("status", "cache_hit");
    hit.set("freshness", verdict);
    hit.set("file_path", path);
    hit.set("code_flow", json::parse(skeleton.as_string()));
    hit.set("storage_mode", std::move(storage_mode));
    hit.set("message", std::string("Code Mem retrieved. Status: ") + verdict);
    return Value(std::move(hit));
}

}  // namespace tv::coding
