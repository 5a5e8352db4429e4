// Invalidation of file contexts, and the clean-up of contexts not used for long.
#include <unordered_set>

#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"

namespace tv::coding {

using vault::get;

namespace {

// The non-empty hash_id of each of a record's chunks, in order.
void collect_hashes(const Value &record, Array &out) {
    for (const Value &chunk : vault::list_of(get(record, "chunks", vault::kEmptyList))) {
        const Value &hash = get(chunk, "hash_id", vault::kNull);
        if (hash.truthy()) out.push_back(hash);
    }
}

// The configured clean-up threshold in days.
Value configured_threshold(const Value &config) {
    if (const Value *v = config.get("stale_days_threshold")) return *v;
    return Value(static_cast<long long>(STALE_DAYS_THRESHOLD));
}

}  // namespace

Value CodingContextStore::invalidate_with_vectors(const std::string &agent_id, const std::string &file_path) {
    const std::string path = paths::normpath(file_path);
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    size_t at = std::string::npos;
    for (size_t i = 0; i < list.doc.size() && at == std::string::npos; ++i)
        if (vault::record_path(list.doc.at(i)) == path) at = i;
    Object out;
    if (at == std::string::npos) {
        s.keep(std::move(list));
        out.set("removed", false);
        out.set("hash_ids", Value(Array{}));
        return Value(std::move(out));
    }
    Array hashes;
    collect_hashes(list.doc.at(at), hashes);
    // The list is saved first: a failing save leaves index and list as they were.
    list.doc.erase(at);
    s.save(std::move(list));
    s.sync_index();
    s.gindex.remove_path(path);
    s.save_index();
    out.set("removed", true);
    out.set("hash_ids", Value(std::move(hashes)));
    out.set("file_path", path);
    return Value(std::move(out));
}

Value CodingContextStore::invalidate_stale(const std::string &agent_id) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    Array hashes, files;
    std::vector<std::string> stale_paths;
    std::unordered_set<std::string> stale_set;
    for (const Value &rec : list.doc.items()) {
        const Value &file_path = vault::get_or_empty(rec, "file_path");
        const std::string path = normalized_or_empty(file_path);
        if (path.empty()) continue;
        Freshness f = file_freshness(path);
        // A folder, device or unreadable file in the file's place is not judged stale.
        if (f.kind == Freshness::Kind::Unreadable) continue;
        if (f.kind == Freshness::Kind::Hashed) {
            const Value &stored = get(rec, "content_hash", vault::kNull);
            if (stored.is_string() && stored.as_string() == f.hash) continue;
        }
        files.push_back(file_path);
        if (stale_set.insert(path).second) stale_paths.push_back(path);
        // Part of the guarded check: chunks that cannot be read end it with
        // the hashes found so far, and the record stays stale.
        try {
            collect_hashes(rec, hashes);
        } catch (const std::exception &e) {
            if (layers::passes_on(e)) throw;
        }
    }
    if (!stale_paths.empty()) {
        list.doc.retain([&](const Value &rec) {
            return stale_set.count(normalized_or_empty(vault::get_or_empty(rec, "file_path"))) == 0;
        });
        s.save(std::move(list));
        s.sync_index();
        for (const std::string &path : stale_paths) s.gindex.remove_path(path);
        s.save_index();
    } else {
        s.keep(std::move(list));
    }
    Object out;
    out.set("invalidated", Value(static_cast<long long>(files.size())));
    out.set("hash_ids", Value(std::move(hashes)));
    out.set("files", Value(std::move(files)));
    return Value(std::move(out));
}

Value CodingContextStore::cleanup_stale_contexts(const std::string &agent_id, std::optional<int64_t> days_threshold) {
    Impl &s = *impl_;
    const Value threshold = days_threshold && *days_threshold != 0 ? Value(static_cast<long long>(*days_threshold))
                                                                    : configured_threshold(config());
    if (!threshold.is_number() && !threshold.is_bool())
        throw TypeError(std::string("unsupported type for timedelta days component: ") + host_type_name(threshold));
    // Past the 64-bit range a day count fails just as it does at the range's end.
    const vault::Number days = vault::number_of(threshold);
    const std::string cutoff =
        clock::iso_days_ago(days.is_float ? days.d : static_cast<double>(integers::saturated(days.integer)));

    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    const size_t before = list.doc.size();
    const size_t removed = list.doc.retain([&](const Value &rec) {
        const Value &accessed = vault::get_or_empty(rec, "last_accessed_at");
        if (!accessed.is_string())
            throw TypeError(std::string("'>=' not supported between instances of '") + host_type_name(accessed) +
                            "' and 'str'");
        return accessed.as_string() >= cutoff;
    });
    if (removed)
        s.save(std::move(list));
    else
        s.keep(std::move(list));

    Object out;
    out.set("status", "ok");
    out.set("removed_count", Value(static_cast<long long>(removed)));
    out.set("remaining_count", Value(static_cast<long long>(before - removed)));
    out.set("threshold_days", threshold);
    return Value(std::move(out));
}

}  // namespace tv::coding
