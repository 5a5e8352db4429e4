// Lookup, removal, listing and counting, shared by the store's four lists.
#include <algorithm>
#include <cstdint>

#include "core/errors.hpp"
#include "core/host_records.hpp"
#include "core/host_slice.hpp"
#include "core/host_value.hpp"
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

using host::get;
using host::kEmptyText;
using host::kNull;

// A string id is returned as it is, any other id as host_str renders it, and a missing id as
// kEmptyText.
std::string id_text(const Value &record) {
    const Value &id = get(record, "id", kEmptyText);
    return id.is_string() ? id.as_string() : host_str(id);
}

// The reference points into the record or into kEmptyText, which is why the rvalue overload is
// deleted. A non-string value raises the host's comparison TypeError.
const std::string &created_at_key(const Value &record) {
    const Value &v = get(record, "created_at", kEmptyText);
    if (!v.is_string())
        throw TypeError("'<' not supported between instances of '" + host_type_name(v) + "' and 'str'");
    return v.as_string();
}

namespace {

// Only a string id can match; a numeric id never equals the text.
bool id_equals(const Value &record, const std::string &id) {
    const Value &v = get(record, "id", kNull);
    return v.is_string() && v.as_string() == id;
}

// An absent or empty filter matches every record.
bool matches_filter(const Value &record, const char *key, const std::optional<std::string> &filter) {
    if (!filter || filter->empty()) return true;
    const Value &v = get(record, key, kNull);
    return v.is_string() && v.as_string() == *filter;
}

}  // namespace

void Recallbank::append(const std::string &agent_id, const std::string &data_type, Value record) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->change_list(agent_id, data_type);
    list.doc.append(std::move(record));
    impl_->save(std::move(list));
}

void Recallbank::append_all(const std::string &agent_id, const std::string &data_type, Array records) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->change_list(agent_id, data_type);
    for (Value &record : records) list.doc.append(std::move(record));
    impl_->save(std::move(list));
}

// True when the list can be taken as a list; it goes back to the cache unchanged.
bool Recallbank::list_reads(const std::string &agent_id, const std::string &data_type) {
    std::lock_guard g(impl_->disk.lock());
    try {
        impl_->keep(impl_->take_list(agent_id, data_type));
        return true;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;  // an interrupt or a lack of memory is no unreadable list
        return false;
    }
}

// Takes the first record in stored order whose id equals the query or whose id text starts with
// it. "abc" finds "abc123", and an empty id finds the first record.
Value Recallbank::find(const std::string &agent_id, const std::string &data_type, const std::string &id) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, data_type);
    Value found;
    for (const Value &record : list.doc.items())
        if (id_equals(record, id) || id_text(record).starts_with(id)) {
            found = record;
            break;
        }
    impl_->keep(std::move(list));
    return found;
}

// Unlike find, only an exact string id matches, and only the first such record is erased. When
// nothing matches, the list is kept, not saved.
bool Recallbank::remove(const std::string &agent_id, const std::string &data_type, const std::string &id) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->change_list(agent_id, data_type);
    const Array &items = list.doc.items();
    auto it = std::find_if(items.begin(), items.end(), [&](const Value &r) { return id_equals(r, id); });
    if (it == items.end()) {
        impl_->keep(std::move(list));
        return false;
    }
    list.doc.erase(static_cast<size_t>(it - items.begin()));
    impl_->save(std::move(list));
    return true;
}

// Removes every record whose string id is in ids, duplicates included; records with other kinds of
// id stay. The file is rewritten only when something was removed.
size_t Recallbank::remove_all(const std::string &agent_id, const std::string &data_type,
                              const std::unordered_set<std::string> &ids) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->change_list(agent_id, data_type);
    size_t removed = list.doc.retain([&](const Value &record) {
        const Value &id = get(record, "id", kNull);
        return !id.is_string() || !ids.count(id.as_string());
    });
    if (removed == 0)
        impl_->keep(std::move(list));
    else
        impl_->save(std::move(list));
    return removed;
}

namespace {

// created_at stays null for a lone record, which is never compared.
struct Keyed {
    const std::string *created_at;
    size_t position;  // in stored order: ties keep it, as the host's stable sort does
    const Value *record;
};

// The records of the listing, in stored order, with their sort keys.
std::vector<Keyed> listed(const Array &items, const char *key, const std::optional<std::string> &filter) {
    std::vector<Keyed> keyed;
    for (size_t i = 0; i < items.size(); ++i)
        if (matches_filter(items[i], key, filter)) keyed.push_back({nullptr, i, &items[i]});
    // The host compares keys only when there are at least two records.
    if (keyed.size() > 1)
        for (Keyed &k : keyed) k.created_at = &created_at_key(*k.record);
    return keyed;
}

// Puts the first `count` records in their newest-first places.
void order_newest(std::vector<Keyed> &keyed, size_t count) {
    // A single record has no key to compare, and an empty page no place:
    // partial_sort would still compare the first record with itself.
    if (count == 0 || keyed.size() < 2) return;
    // Greater time-stamp text sorts first, so "b" comes before "a". count never exceeds
    // keyed.size(), because it is a page end.
    std::partial_sort(keyed.begin(), keyed.begin() + static_cast<std::ptrdiff_t>(count), keyed.end(),
                      [](const Keyed &a, const Keyed &b) {
                          int c = a.created_at->compare(*b.created_at);
                          // Equal stamps fall back to stored position, which keeps the order
                          // stable.
                          return c != 0 ? c > 0 : a.position < b.position;
                      });
}

}  // namespace

Value Recallbank::list_newest(const std::string &agent_id, const std::string &data_type, const char *key,
                              const std::optional<std::string> &filter, Page page) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, data_type);
    std::vector<Keyed> keyed = listed(list.doc.items(), key, filter);
    // Only places up to `to` are sorted, which is enough for the slice [from, to).
    auto [from, to] = host_page(keyed.size(), page.offset, page.limit);
    // Only the records up to the page's end need their places.
    order_newest(keyed, to);
    Array out;
    out.reserve(to - from);
    for (size_t i = from; i < to; ++i) out.push_back(*keyed[i].record);
    impl_->keep(std::move(list));
    return Value(std::move(out));
}

// The whole listing is sorted. The pointers are valid only during visit, since the list goes back
// to the cache afterwards.
void Recallbank::visit_newest(const std::string &agent_id, const std::string &data_type, const char *key,
                              const std::optional<std::string> &filter, const NewestVisitor &visit) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, data_type);
    std::vector<Keyed> keyed = listed(list.doc.items(), key, filter);
    order_newest(keyed, keyed.size());
    std::vector<const Value *> records;
    records.reserve(keyed.size());
    for (const Keyed &k : keyed) records.push_back(k.record);
    visit(records);
    impl_->keep(std::move(list));
}

// Visits in stored order without sorting. Every matching record is visited before a bad time stamp
// raises its TypeError.
void Recallbank::visit_listed(const std::string &agent_id, const std::string &data_type, const char *key,
                              const std::optional<std::string> &filter, const RecordVisitor &visit) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, data_type);
    // Each record is read once, while it is in the cache; the host's sort
    // would compare time stamps only when there are at least two records.
    size_t shown = 0;
    const Value *unordered = nullptr;
    for (const Value &record : list.doc.items()) {
        if (!matches_filter(record, key, filter)) continue;
        ++shown;
        if (!unordered && (!record.is_object() || !get(record, "created_at", kEmptyText).is_string()))
            unordered = &record;
        visit(record);
    }
    if (shown > 1 && unordered) created_at_key(*unordered);  // fails as the sort would
    impl_->keep(std::move(list));
}

int64_t Recallbank::count(const std::string &agent_id, const std::string &data_type, const char *key,
                          const std::optional<std::string> &filter) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, data_type);
    const Array &items = list.doc.items();
    // Counts matching records only; unlike the listings, it never reads created_at.
    int64_t n = std::count_if(items.begin(), items.end(), [&](const Value &r) { return matches_filter(r, key, filter); });
    impl_->keep(std::move(list));
    return n;
}

// An empty filter counts every record. The key is looked up at most once per record and shared by
// all non-empty filters.
std::vector<int64_t> Recallbank::count_each(const std::string &agent_id, const std::string &data_type,
                                            const char *key, const std::vector<std::string> &filters) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, data_type);
    std::vector<int64_t> counts(filters.size(), 0);
    for (const Value &record : list.doc.items()) {
        const Value *v = nullptr;  // read only when a filter asks, as count() does
        for (size_t i = 0; i < filters.size(); ++i) {
            if (filters[i].empty()) {
                ++counts[i];
                continue;
            }
            if (!v) v = &get(record, key, kNull);
            if (v->is_string() && v->as_string() == filters[i]) ++counts[i];
        }
    }
    impl_->keep(std::move(list));
    return counts;
}

// Wraps one record so it takes the same trimming path as a batch.
void Recallbank::append_log(const std::string &agent_id, Value record) {
    Array one;
    one.push_back(std::move(record));
    append_logs(agent_id, std::move(one));
}

void Recallbank::append_logs(const std::string &agent_id, Array records) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List logs = impl_->change_list(agent_id, kLogs);
    for (Value &record : records) logs.doc.append(std::move(record));
    // The oldest records are dropped from the front, so at most kMaxLogs remain. With kMaxLogs + 3
    // records, drop is 3, and the counter drops the first 3 records the predicate is called on.
    if (logs.doc.size() > kMaxLogs) {
        size_t drop = logs.doc.size() - kMaxLogs, seen = 0;
        logs.doc.retain([&](const Value &) { return seen++ >= drop; });
    }
    impl_->save(std::move(logs));
}

}  // namespace tv::memory
