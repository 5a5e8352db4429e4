// The short text summary of the agent's memories, grouped by topic in the
// order each topic is first met (newest memory first).
#include <unordered_map>
#include <vector>

#include "core/host_value.hpp"
#include "core/text.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallsteward.hpp"

namespace tv::memory::steward {

namespace {

constexpr size_t kEntriesPerTopic = 3;
constexpr long long kEntryChars = 100;

struct TopicGroup {
    Value topic;
    std::string label;
    size_t count = 0;
    std::vector<std::string> entries;  // the newest kEntriesPerTopic texts
};

bool shows_entries(const std::string &length) { return length == "medium" || length == "detailed"; }

}  // namespace

Value memory_summary(const MemoryRefs &memories, const std::optional<std::string> &focus_topic,
                     const std::string &summary_length) {
    std::optional<std::string> focus;
    if (focus_topic && !focus_topic->empty()) focus = text::lower(*focus_topic);

    std::vector<TopicGroup> groups;
    std::unordered_map<std::string, size_t> group_of;
    long long total = 0;
    for (const Value *record : memories) {
        const Value &m = *record;
        // The focus looks at the whole record as the host displays it, key names included.
        if (focus && text::lower(host_str(m)).find(*focus) == std::string::npos) continue;
        ++total;
        const Value *t = m.get("topic");
        Value topic = t ? *t : Value("general");
        std::string label = topic.is_string() ? topic.as_string() : host_str(topic);
        // Texts and other values never share a group, even when they display alike.
        std::string key = (topic.is_string() ? "s" : "v") + label;
        auto [it, fresh] = group_of.try_emplace(key, groups.size());
        if (fresh) groups.push_back(TopicGroup{topic, label, 0, {}});
        TopicGroup &g = groups[it->second];
        ++g.count;
        if (g.entries.size() < kEntriesPerTopic) g.entries.push_back(memory_text(m));
    }

    bool entries = shows_entries(summary_length);
    std::vector<std::string> lines;
    Array topics;
    for (TopicGroup &g : groups) {
        lines.push_back("**" + g.label + "**: " + std::to_string(g.count) + " memories");
        if (entries)
            for (const std::string &e : g.entries) lines.push_back("  - " + text::slice(e, 0, kEntryChars) + "...");
        topics.push_back(std::move(g.topic));
    }
    Object out;
    out.set("summary", text::join(lines, "\n"));
    out.set("topics", Value(std::move(topics)));
    out.set("total_memories", total);
    return Value(std::move(out));
}

}  // namespace tv::memory::steward
