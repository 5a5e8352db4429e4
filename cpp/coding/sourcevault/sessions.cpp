// Listing and deletion of file contexts, coding sessions, and agents.
#include <algorithm>

#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/host_slice.hpp"
#include "core/paths.hpp"

namespace tv::coding {

using vault::get;

namespace {

// The most sessions kept per agent. Past this cap the oldest, at the front of the list, are
// dropped.
constexpr size_t kMaxSessions = 100;

// The counter of a session record that an action updates; a record without
// it fails as the host's item lookup would.
Value &counter(Object &record, const char *key) {
    // Returns a reference into the record, so the caller can assign the new total in place.
    Value *v = record.find(key);
    if (!v) throw KeyError(key);
    return *v;
}

Value add_numbers(const Value &a, const Value &b) {
    // The left side must be a number or bool, as the host's += would require. The right side goes
    // into the sum as given.
    if (!a.is_number() && !a.is_bool())
        throw TypeError(std::string("unsupported operand type(s) for +=: '") + host_type_name(a) + "' and '" +
                        host_type_name(b) + "'");
    vault::Sum s;
    s.add(a);
    s.add(b);
    return s.result();
}

void append_once(Object &record, const char *key, const std::string &path) {
    // The field must hold a list. A path already present as a string is not added again, so
    // storing one file twice lists it once.
    Value &list = counter(record, key);
    if (!list.is_array())
        throw TypeError(std::string("argument of type '") + host_type_name(list) + "' is not iterable");
    Array &items = list.as_array();
    for (const Value &v : items)
        if (v.is_string() && v.as_string() == path) return;
    items.emplace_back(path);
}

// A fresh record with empty file lists, zero counters, the current start time and an empty end
// time.
Value new_session(const std::string &agent_id, const std::string &session_id) {
    Object s;
    s.set("session_id", session_id);
    s.set("agent_id", agent_id);
    s.set("files_stored", Value(Array{}));
    s.set("files_retrieved", Value(Array{}));
    s.set("tokens_stored", 0);
    s.set("tokens_retrieved", 0);
    s.set("cache_hits", 0);
    s.set("cache_misses", 0);
    s.set("started_at", clock::now_iso());
    s.set("ended_at", "");
    return Value(std::move(s));
}

}  // namespace

Value CodingContextStore::list_code_mems(const std::string &agent_id, const Value &limit, const Value &offset) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    const size_t n = list.doc.size();
    // host_page turns offset and limit into a range inside 0..n. The total is the full count, not
    // the page size.
    const auto [begin, end] = host_page(n, offset, limit);
    Array items;
    for (size_t i = begin; i < end; ++i) {
        const Value &record = list.doc.at(i);
        Object item;
        // Missing path or language fields come out as null.
        item.set("file_path", get(record, "file_path", vault::kNull));
        item.set("language", get(record, "language", vault::kNull));
        items.emplace_back(std::move(item));
    }
    s.keep(std::move(list));
    Object out;
    out.set("total", Value(static_cast<long long>(n)));
    out.set("items", Value(std::move(items)));
    return Value(std::move(out));
}

bool CodingContextStore::delete_code_mem(const std::string &agent_id, const std::string &file_path) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kFileContexts);
    const std::string path = paths::normpath(file_path);
    // Keeps each record whose normalised path differs, and returns how many were dropped.
    size_t removed = list.doc.retain([&](const Value &record) {
        return vault::record_path(record) != path;
    });
    // Nothing matched, so the list is handed back unsaved and the index is left alone.
    if (!removed) {
        s.keep(std::move(list));
        return false;
    }
    s.save(std::move(list));
    // Syncs before editing so that another writer's index is the one changed. The path is then
    // removed from the index shared by the whole root.
    s.sync_index();
    s.gindex.remove_path(path);
    s.save_index();
    return true;
}

void CodingContextStore::record_session_activity(const std::string &agent_id, const std::string &session_id,
                                                 const std::string &action, const std::string &file_path,
                                                 const Value &tokens) {
    Impl &s = *impl_;
    std::lock_guard g(s.mu);
    Impl::List list = s.load_list(agent_id, kCodingSessions);
    size_t at = std::string::npos;
    // Uses the first record whose session_id is exactly this string. If none matches, a new
    // session is appended at the end.
    for (size_t i = 0; i < list.doc.size(); ++i) {
        const Value *id = vault::as_record(list.doc.at(i)).find("session_id");
        if (id && id->is_string() && id->as_string() == session_id) {
            at = i;
            break;
        }
    }
    if (at == std::string::npos) {
        list.doc.append(new_session(agent_id, session_id));
        at = list.doc.size() - 1;
    }
    const std::string path = paths::normpath(file_path);
    // The record is changed on a copy, so a failing update saves nothing.
    Value record = list.doc.at(at);
    Object &fields = vault::as_record(record);
    // Any other action changes no counter, though a new session is still created and saved.
    if (action == "store") {
        append_once(fields, "files_stored", path);
        counter(fields, "tokens_stored") = add_numbers(counter(fields, "tokens_stored"), tokens);
    } else if (action == "retrieve") {
        append_once(fields, "files_retrieved", path);
        counter(fields, "tokens_retrieved") = add_numbers(counter(fields, "tokens_retrieved"), tokens);
        counter(fields, "cache_hits") = add_numbers(counter(fields, "cache_hits"), Value(1));
    } else if (action == "miss") {
        counter(fields, "cache_misses") = add_numbers(counter(fields, "cache_misses"), Value(1));
    }
    list.doc.edit(at) = std::move(record);
    // Past the cap, the first records are dropped. With 101 sessions, drop is 1, and the running
    // index discards only the oldest.
    if (list.doc.size() > kMaxSessions) {
        size_t drop = list.doc.size() - kMaxSessions;
        size_t i = 0;
        list.doc.retain([&](const Value &) { return i++ >= drop; });
    }
    s.save(std::move(list));
}

std::vector<std::string> CodingContextStore::list_agents() {
    std::vector<std::string> out;
    // With no agents folder the result is an empty list. Plain files in the folder are not counted
    // as agents.
    if (!files::exists(impl_->layout.agents)) return out;
    for (const std::string &name : files::fs().list_dir(impl_->layout.agents))
        if (files::is_dir(paths::join(impl_->layout.agents, name))) out.push_back(name);
    return out;
}

bool CodingContextStore::delete_agent_data(const std::string &agent_id) {
    // The empty identifier names the agents folder itself: never remove that.
    if (paths::agent_folder_name(agent_id).empty()) return false;
    const std::string rel = store::agent_dir(agent_id);
    std::lock_guard g(impl_->mu);
    // A link where the folder belongs is refused here, not followed.
    if (impl_->disk.stat(rel).kind == files::Kind::Missing) return false;
    // Cached documents under the folder are forgotten before removal, so later reads cannot serve
    // the deleted lists.
    vault::DocCache::shared().forget_below(impl_->disk.full(rel));
    impl_->disk.remove_tree(rel);
    return true;
}

}  // namespace tv::coding
