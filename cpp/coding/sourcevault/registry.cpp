// The chunk registry and the global symbol index, shared by all agents of a root.
#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace tv::coding {

namespace {

// Throws the type error for a value that should be an object. In cache_chunks it fires inside the
// loop, before any save, so one bad record leaves the whole batch unwritten.
[[noreturn]] void not_a_dict(const Value &v) {
    throw expected_type_error("dict", v);
}

// The registry entry: the record without its vector.
Value registry_entry(const Value &record) {
    // Copies each key in its order except "vector". The keys come from one object, so they are
    // already distinct.
    Object entry;
    entry.reserve(record.as_object().size());
    for (const auto &[k, v] : record.as_object())
        if (k != "vector") entry.push_back_unchecked(k, v);
    return Value(std::move(entry));
}

}  // namespace

void CodingContextStore::Impl::log_warning(const std::string &message) const {
    sink->log(kLoggerName, LogLevel::Warning, message);
}

// If an earlier read marked `rel` unreadable, the tracker moves that file aside and returns where
// it went; otherwise it returns empty. It runs before each write of the registry or index, so
// unreadable content is kept and logged instead of being overwritten.
void CodingContextStore::Impl::move_aside_if_unreadable(const std::string &rel, const char *what) {
    std::string target = unreadable.move_aside_if_marked(disk, rel);
    if (!target.empty())
        log_warning(std::string(what) + " " + disk.full(rel) + " was unreadable; moved it to " + target +
                    " before writing a new one");
}

CodingContextStore::Impl::List CodingContextStore::Impl::load_registry() {
    List r{kChunksFile, vault::JsonDoc(Value(Object{})), {}};
    vault::Taken t = unreadable.take_object(disk, kChunksFile);
    // A missing file gives the empty registry made above, with a default identity.
    if (!t.exists) return r;
    r.doc = std::move(t.doc);
    r.stat = t.stat;
    return r;
}

void CodingContextStore::Impl::save_registry(List registry) {
    move_aside_if_unreadable(kChunksFile, "Chunk registry");
    save(std::move(registry));
}

void CodingContextStore::Impl::save_index() {
    // Callers such as update_global_index already hold mu, so taking it again here needs mu to be
    // re-entrant.
    std::lock_guard g(mu);
    move_aside_if_unreadable(kIndexFile, "Global symbol index");
    // Records the identity of the file just written, so the next sync_index sees its own write as
    // unchanged and keeps the in-memory index.
    gindex_stat = disk.write_pieces(kIndexFile, [&](const files::TextPut &put) { gindex.render_pieces(put); });
}

Value CodingContextStore::Impl::read_index_file() {
    return unreadable.read_object(disk, kIndexFile).value_or(Value(Object{}));
}

void CodingContextStore::Impl::sync_index() {
    // Reloads only when the file on disk is not the one last seen, for example after another
    // object or process wrote it. If the file vanished after being seen, the reload reads it as
    // empty.
    files::Stat now = disk.stat(kIndexFile);
    const bool both_missing = now.kind == files::Kind::Missing && gindex_stat.kind == files::Kind::Missing;
    if (both_missing || files::same_file(now, gindex_stat)) return;
    gindex = vault::GlobalIndex::from_value(read_index_file());
    gindex_stat = now;
}

Value CodingContextStore::load_chunks() {
    std::lock_guard g(impl_->mu);
    Impl::List r = impl_->load_registry();
    // The caller gets a copy. The list goes back through keep, not save, because nothing changed.
    Value copy = r.doc.value();
    impl_->keep(std::move(r));
    return copy;
}

void CodingContextStore::save_chunks(Value chunks) {
    if (!chunks.is_object()) not_a_dict(chunks);
    std::lock_guard g(impl_->mu);
    impl_->save_registry(Impl::List{kChunksFile, vault::JsonDoc(std::move(chunks)), {}});
}

Value CodingContextStore::get_cached_chunk(const std::string &hash_id) {
    std::lock_guard g(impl_->mu);
    Impl::List r = impl_->load_registry();
    const Value *entry = r.doc.find(hash_id);
    Value out = entry ? *entry : Value();
    impl_->keep(std::move(r));
    return out;
}

void CodingContextStore::cache_chunk(const Value &chunk_data) {
    if (!chunk_data.is_object()) not_a_dict(chunk_data);
    const Value *hash = chunk_data.get("hash_id");
    // A record without a truthy hash_id is skipped without error.
    if (!hash || !hash->truthy()) return;
    cache_chunks({{vault::key_text(*hash), &chunk_data}});
}

size_t CodingContextStore::cache_chunks(const ChunkRefs &entries) {
    std::lock_guard g(impl_->mu);
    Impl::List r = impl_->load_registry();
    size_t added = 0;
    for (const auto &[hash, record] : entries) {
        // Empty hashes are skipped. Entries inserted earlier in this loop are found here, so the
        // first of equal hashes wins. With ("a",r1), ("a",r2), ("b",r3) and no "a" stored, r1 and
        // r3 are added and 2 is returned.
        if (hash.empty()) continue;
        if (!record->is_object()) not_a_dict(*record);
        if (r.doc.find(hash)) continue;
        r.doc.insert_new(hash, registry_entry(*record));
        ++added;
    }
    // The file is written only when something was added.
    if (added)
        impl_->save_registry(std::move(r));
    else
        impl_->keep(std::move(r));
    return added;
}

Value CodingContextStore::global_index() const {
    std::lock_guard g(impl_->mu);
    // Syncs first, so changes written by others are in the returned copy.
    impl_->sync_index();
    return impl_->gindex.to_value();
}

void CodingContextStore::set_global_index(const Value &index) {
    // The conversion happens before the lock is taken, so an index that fails to convert throws
    // with nothing changed.
    vault::GlobalIndex replacement = vault::GlobalIndex::from_value(index);
    std::lock_guard g(impl_->mu);
    impl_->gindex = std::move(replacement);
    // The file is not written. Marking its current identity as seen keeps the next sync from
    // reloading it over the replacement, unless the file changes later.
    impl_->gindex_stat = impl_->disk.stat(kIndexFile);
}

Value CodingContextStore::load_global_index() {
    std::lock_guard g(impl_->mu);
    return impl_->read_index_file();
}

void CodingContextStore::save_global_index() { impl_->save_index(); }

void CodingContextStore::update_global_index(const std::string &file_path, const std::vector<std::string> &symbols) {
    std::string path = paths::normpath(file_path);
    std::lock_guard g(impl_->mu);
    // Syncing before the edit keeps another writer's changes. Removing first makes the new symbols
    // replace the path's old ones.
    impl_->sync_index();
    impl_->gindex.remove_path(path);
    impl_->gindex.add_path(path, symbols);
    impl_->save_index();
}

void CodingContextStore::remove_from_global_index(const std::string &file_path, bool save) {
    std::string path = paths::normpath(file_path);
    std::lock_guard g(impl_->mu);
    impl_->sync_index();
    impl_->gindex.remove_path(path);
    // With save false, the removal stays in memory only, and a later sync that finds the file
    // changed would reload it and lose the removal.
    if (save) impl_->save_index();
}

}  // namespace tv::coding
