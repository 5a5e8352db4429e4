// File contexts made from text rather than from a file on disk (the virtual
// files of the coding folder view), their removal by id, and the agent's summary.
#include <unordered_set>

#include "coding/slicewright.hpp"
#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/files.hpp"
#include "core/ids.hpp"
#include "core/paths.hpp"

namespace tv::coding {

using vault::get;

// Builds one chunk from the text, then stores it under a hash of the text, all under the store
// mutex. It then returns the id of the first file-context record whose path equals the normalized
// path. If no record matches, context_id is null.
Value CodingContextStore::store_file_context(const std::string &agent_id, const std::string &file_path,
                                             const std::string &content, const std::string &language,
                                             const std::string &session_id, const Value &keywords,
                                             const std::string &content_summary, double tokens_per_char) {
    // One text chunk, as the chunker makes for any file, in the caller's language.
    ChunkCore core = text_chunk(content, file_path, tokens_per_char);
    // The chunk's shape comes from the chunker, but language, summary and keywords are the
    // caller's arguments, not values taken from core.
    Object chunk;
    chunk.set("hash_id", core.hash_id);
    chunk.set("content", core.content);
    chunk.set("type", core.type);
    chunk.set("name", core.name);
    chunk.set("start_line", core.start_line);
    chunk.set("end_line", core.end_line);
    chunk.set("language", language);
    chunk.set("token_count", static_cast<long long>(core.token_count));
    chunk.set("summary", content_summary);
    chunk.set("keywords", keywords);
    Value chunks(Array{Value(std::move(chunk))});
    // The hash a file holding this text would have: the path is never read.
    const std::string hash = ids::sha256_hex_utf8(files::universal_newlines(content));

    Impl &s = *impl_;
    // Holding the lock from the store through the id lookup means no other call on this store can
    // change the list in between.
    std::lock_guard g(s.mu);
    Value stored = store_chunks_with_hash(agent_id, file_path, std::move(chunks), language, session_id, hash);
    // The returned file_path is this normalized form, not the caller's text.
    const std::string path = paths::normpath(file_path);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    Value id;
    for (const Value &record : list.doc.items())
        if (vault::record_path(record) == path) {
            id = get(record, "id", vault::kNull);
            break;
        }
    // Only read here, so the list is handed back with keep rather than saved.
    s.keep(std::move(list));

    Object out;
    out.set("context_id", std::move(id));
    out.set("file_path", path);
    // An empty text when the store result has no message.
    out.set("message", get(stored, "message", vault::kEmptyText));
    return Value(std::move(out));
}

// Removes every file-context record whose id is a string equal to context_id, so two records
// sharing that id give deleted_count 2. Records with a missing or non-string id are always kept.
// If nothing matches, the list and the index are left untouched.
Value CodingContextStore::delete_context(const std::string &agent_id, const std::string &context_id) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    std::unordered_set<std::string> paths_removed;
    // The predicate returns true to keep a record. Each removed record's path is collected first.
    size_t removed = list.doc.retain([&](const Value &record) {
        const Value &id = get(record, "id", vault::kNull);
        if (!id.is_string() || id.as_string() != context_id) return true;
        paths_removed.insert(vault::record_path(record));
        return false;
    });
    if (removed) {
        // A path stays in the symbol index while another record of the agent still has it.
        for (const Value &record : list.doc.items()) paths_removed.erase(vault::record_path(record));
        // The list is saved before the index is changed.
        s.save(std::move(list));
        for (const std::string &path : paths_removed) s.gindex.remove_path(path);
        // The index is written only when at least one path actually left it.
        if (!paths_removed.empty()) s.save_index();
    } else {
        s.keep(std::move(list));
    }
    Object out;
    out.set("context_id", context_id);
    out.set("deleted_count", static_cast<long long>(removed));
    return Value(std::move(out));
}

// Totals over the agent's file-context records: token estimates, chunk counts, a count per
// language, and the number of coding sessions. Both lists are only read.
Value CodingContextStore::get_stats(const std::string &agent_id) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List contexts = s.load_list(agent_id, kFileContexts);
    Impl::List sessions = s.load_list(agent_id, kCodingSessions);
    vault::Sum tokens;
    size_t chunks = 0;
    Object languages;
    for (const Value &record : contexts.doc.items()) {
        // A record without token_estimate adds zero.
        tokens.add(get(record, "token_estimate", vault::kZero));
        chunks += vault::list_of(get(record, "chunks", vault::kEmptyList)).size();
        const Value *language = vault::as_record(record).find("language");
        // Records with languages "python", "python" and none give {"python": 2, "other": 1}. A
        // language key that is present goes through key_text whatever its value.
        Value &count = languages[language ? vault::key_text(*language) : "other"];
        // A new entry is created empty by operator[], so is_int is false and it starts at 1.
        count = Value(static_cast<long long>(count.is_int() ? count.as_int() + 1 : 1));
    }
    Object out;
    out.set("agent_id", agent_id);
    // Counts records, not distinct paths.
    out.set("total_files", static_cast<long long>(contexts.doc.size()));
    out.set("total_chunks", static_cast<long long>(chunks));
    out.set("total_tokens", tokens.result());
    out.set("languages", Value(std::move(languages)));
    out.set("coding_sessions", static_cast<long long>(sessions.doc.size()));
    s.keep(std::move(contexts));
    s.keep(std::move(sessions));
    return Value(std::move(out));
}

}  // namespace tv::coding
