// Memory updates, counts by kind and the type filter.
#include "core/host_records.hpp"
#include "core/clock.hpp"
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

using host::get;
using host::kNull;

namespace {

bool is_text(const Value &v, const std::string &text) { return v.is_string() && v.as_string() == text; }

}  // namespace

// Matches the first record whose id string equals memory_id exactly; there is no prefix match as
// in find. Keys named "id" are skipped, and updated_at is set after the updates, so a supplied
// updated_at is overwritten. With no match the list goes back unsaved and a null Value is
// returned.
Value Recallbank::update_memory(const std::string &agent_id, const std::string &memory_id, const Object &updates) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->change_list(agent_id, kMemories);
    for (size_t i = 0; i < list.doc.size(); ++i) {
        if (!is_text(get(list.doc.at(i), "id", kNull), memory_id)) continue;
        Value &record = list.doc.edit(i);
        Object &fields = record.as_object();
        for (const auto &[key, value] : updates)
            if (key != "id") fields.set(key, value);
        fields.set("updated_at", clock::now_iso());
        // Copied before save, because save takes the list and its record by move.
        Value changed = record;
        impl_->save(std::move(list));
        return changed;
    }
    impl_->keep(std::move(list));
    return Value();
}

// A record whose memory_type is missing, not a string or not one of kMemoryKinds is counted
// nowhere.
std::vector<int64_t> Recallbank::memory_counts(const std::string &agent_id) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, kMemories);
    std::vector<int64_t> counts(std::size(kMemoryKinds), 0);
    for (const Value &record : list.doc.items()) {
        const Value &type = get(record, "memory_type", kNull);
        for (size_t i = 0; i < counts.size(); ++i)
            if (is_text(type, kMemoryKinds[i])) ++counts[i];
    }
    impl_->keep(std::move(list));
    return counts;
}

// An absent or empty type returns every record in stored order, including records that have no
// memory_type.
Value Recallbank::memories_of_type(const std::string &agent_id, const std::optional<std::string> &memory_type) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_list(agent_id, kMemories);
    Array out;
    for (const Value &record : list.doc.items())
        if (!memory_type || memory_type->empty() || is_text(get(record, "memory_type", kNull), *memory_type))
            out.push_back(record);
    impl_->keep(std::move(list));
    return Value(std::move(out));
}

}  // namespace tv::memory
