// Recallsteward: the session and context manager over the memory store.
//
// The manager's own logic, on plain records: the message heuristics that
// judge conversation text by fixed phrase tables, and the views it renders
// from the memories the store hands it (pages, summaries, context answers,
// what is known, engagement hints). Sessions and the calls into the store
// and the folder view are the binding's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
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

// The text a memory stands for: its restatement when that is a non-empty
// text, else its content (the empty text when neither is a text).
std::string memory_text(const Value &memory);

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

}  // namespace tv::memory::steward
