// Memory updates, counts by kind and the type filter.
#include "coding/sourcevault/host_values.hpp"
#include "core/clock.hpp"
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

using coding::vault::get;
using coding::vault::kNull;

Value Recallbank::update_memory(const std::string &agent_id, const std::string &memory_id, const Object &updates) {
    std::lock_guard g(*impl_->lock);
    Array list = impl_->load_list(agent_id, kMemories);
    for (Value &record : list) {
        const Value &id = get(record, "id", kNull);
        if (!id.is_string() || id.as_string() != memory_id) continue;
        Object &fields = record.as_object();
        for (const auto &[key, value] : updates)
            if (key != "id") fields.set(key, value);
        fields.set("updated_at", clock::now_iso());
        Value changed = record;
        impl_->save(agent_id, kMemories, Value(std::move(list)));
        return changed;
    }
    return Value();
}

std::vector<int64_t> Recallbank::memory_counts(const std::string &agent_id) {
    Array list = [&] {
        std::lock_guard g(*impl_->lock);
        return impl_->load_list(agent_id, kMemories);
    }();
    std::vector<int64_t> counts(std::size(kMemoryKinds), 0);
    for (const Value &record : list) {
        const Value &type = get(record, "memory_type", kNull);
        if (!type.is_string()) continue;
        for (size_t i = 0; i < counts.size(); ++i)
            if (type.as_string() == kMemoryKinds[i]) ++counts[i];
    }
    return counts;
}

Value Recallbank::memories_of_type(const std::string &agent_id, const std::optional<std::string> &memory_type) {
    Array list = [&] {
        std::lock_guard g(*impl_->lock);
        return impl_->load_list(agent_id, kMemories);
    }();
    if (!memory_type || memory_type->empty()) return Value(std::move(list));
    Array out;
    for (Value &record : list) {
        const Value &type = get(record, "memory_type", kNull);
        if (type.is_string() && type.as_string() == *memory_type) out.push_back(std::move(record));
    }
    return Value(std::move(out));
}

}  // namespace tv::memory
