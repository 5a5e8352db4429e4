// Pages of the agent's memories with topic and person filters. Every match
// is counted, so "total" and the page agree at any offset.
#include "core/host_slice.hpp"
#include "core/host_value.hpp"
#include "core/text.hpp"
#include "memory/recallsteward.hpp"

namespace tv::memory::steward {

namespace {

// A record's value as text for a filter: a text as itself, an absent or null
// value as `absent`, anything else as the host displays it.
std::string display(const Value &memory, const char *key, const char *absent) {
    const Value *v = memory.get(key);
    if (!v || v->is_null()) return absent;
    return v->is_string() ? v->as_string() : host_str(*v);
}

bool holds(const std::string &haystack, const std::optional<std::string> &needle) {
    return text::lower(haystack).find(*needle) != std::string::npos;
}

}  // namespace

Value memory_page(const MemoryRefs &memories, const PageFilter &filter, const Value &offset, const Value &limit) {
    std::optional<std::string> topic, person;
    if (filter.topic && !filter.topic->empty()) topic = text::lower(*filter.topic);
    if (filter.person && !filter.person->empty()) person = text::lower(*filter.person);
    std::vector<const Value *> matches;
    for (const Value *m : memories) {
        if (topic && !holds(display(*m, "topic", ""), topic)) continue;
        if (person && !holds(display(*m, "persons", "[]"), person)) continue;
        matches.push_back(m);
    }
    auto [from, to] = host_page(matches.size(), offset, limit);
    Array page;
    page.reserve(to - from);
    for (size_t i = from; i < to; ++i) page.push_back(*matches[i]);
    Object out;
    out.set("memories", Value(std::move(page)));
    out.set("total", static_cast<long long>(matches.size()));
    return Value(std::move(out));
}

}  // namespace tv::memory::steward
