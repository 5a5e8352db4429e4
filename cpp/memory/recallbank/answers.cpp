// What the store reports as a whole: agent statistics, imports, and the
// vector statistics while vectors are off.
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

// Builds an object whose only key is "error", holding kVectorsOff.
Value vectors_off_stats() { return Value(Object{{"error", Value(kVectorsOff)}}); }

// Only the exact text "replace" gives true. Any other mode, the empty one included, imports
// without replacing.
bool import_replaces(std::string_view merge_mode) { return merge_mode == "replace"; }

Value ImportResult::answer() const {
    return Value(Object{{"status", Value("success")}, {"imported", Value(imported)}, {"skipped", Value(skipped)}});
}

// Hands the mode on as the bool import_memories takes, then turns the count of imported and
// skipped records into the success answer.
Value Recallbank::import_answer(const std::string &agent_id, const Array &memories, std::string_view merge_mode) {
    return import_memories(agent_id, memories, import_replaces(merge_mode)).answer();
}

// Each count below takes the store's lock on its own, so the figures are not one snapshot.
// history_entries runs last, after every list has been counted.
Value Recallbank::agent_stats(const std::string &agent_id, const std::function<int64_t()> &history_entries) {
    Object memories{{"total", Value(count(agent_id, kMemories, "memory_type", std::nullopt))}};
    std::vector<int64_t> counts = memory_counts(agent_id);
    // memory_counts sizes its vector by kMemoryKinds, so index i names a kind in the same order.
    for (size_t i = 0; i < counts.size(); ++i) memories.set(kMemoryKinds[i], Value(counts[i]));
    Object out{{"agent_id", Value(agent_id)}, {"memories", Value(std::move(memories))}};
    out.set("documents", Value(count(agent_id, kDocuments, "folder", std::nullopt)));
    out.set("checkpoints", Value(count(agent_id, kCheckpoints, "checkpoint_type", std::nullopt)));
    out.set("logs", Value(count(agent_id, kLogs, "log_type", std::nullopt)));
    out.set("dag_history", Value(history_entries()));
    return Value(std::move(out));
}

}  // namespace tv::memory
