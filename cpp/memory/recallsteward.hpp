// Recallsteward: the session and context manager over the memory store.
//
// The manager's own logic, on plain records: the message heuristics that
// judge conversation text by fixed phrase tables, and the views it renders
// from the memories the store hands it (pages, summaries, context answers,
// what is known, engagement hints), and the rules for the inputs it hands
// the store. The session lifecycle is recallsteward_sessions.hpp's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tv::memory::steward {

// --- message heuristics ---

// The facts of a user message as memory inputs {"lossless_restatement",
// "topic", "keywords", "memory_type"}: one per matching category of the
// trigger table, or one conversation fact for a long message matching none.
Value extract_facts(const std::string &message);
// {"should_remember", "recommendations", "confidence"} of a message.
Value should_remember(const std::string &message);
// The reminders before answering a user message.
Value reminders(const std::string &user_message);
// The warnings before sending a planned reply: the question warning, then
// the found-memories warning when `found` > 0.
Value warnings(const std::string &about_to_say, size_t found);

// --- views of the agent's memories (records newest first) ---

// The memories a view reads, in place in the store's list.
using MemoryRefs = std::vector<const Value *>;

struct PageFilter {
    std::optional<std::string> topic;   // substring of the topic, any case
    std::optional<std::string> person;  // substring of the persons list's display text, any case
};
// The memories that pass `filter`, sliced [offset, offset + limit) with the
// host's slice rules, for integers of any size: {"memories": the page,
// "total": every match}.
Value memory_page(const MemoryRefs &memories, const PageFilter &filter, const Value &offset, const Value &limit);

// {"summary", "topics", "total_memories"} of the memories whose display text
// holds `focus_topic` (any case; all when it is empty or absent).
Value memory_summary(const MemoryRefs &memories, const std::optional<std::string> &focus_topic,
                     const std::string &summary_length);

// {"context", "sources", "source_count"} from search hits, best first.
Value context_answer(const Value &hits);

// {"known_persons", "topics", "recent_context"} of the newest memories.
Value knowledge(const Value &memories);

// The engagement suggestions for an agent's statistics record.
Value memory_hints(const Value &stats);

// --- the manager's rules ---

// How many hits each view asks of the store, and what a memory input's
// missing fields become. The session lifecycle is recallsteward_sessions.hpp's.
class StewardRules {
public:
    // Hits asked of the store's search for a context answer and for the check
    // before a reply; the newest memories read for what is known.
    static constexpr int64_t kContextHits = 10;
    static constexpr int64_t kCheckHits = 3;
    static constexpr int64_t kKnowledgeMemories = 50;

    // The key of a memory input whose value is its text: the restatement
    // unless it is missing or null, else the content, else the (null)
    // restatement; nullptr when the input has neither (the text is empty).
    static const char *text_key(bool has_restatement, bool restatement_is_null, bool has_content);
    // The value a memory input's field takes when the input leaves it out:
    // memory_type, keywords, persons, entities, topic, importance, metadata.
    static Value input_default(std::string_view key);
};

}  // namespace tv::memory::steward
