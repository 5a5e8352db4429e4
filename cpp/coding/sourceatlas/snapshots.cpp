// Snapshots of an agent's cache in the object store, and the view's statistics.
#include <algorithm>

#include "core/host_value.hpp"
#include "coding/sourceatlas.hpp"
#include "coding/sourceatlas/shared.hpp"
#include "core/host_records.hpp"
#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "layers/object_store_history.hpp"

namespace tv::coding {

namespace {

// Records the agent's file contexts as commits in the object store, reads the history back, and
// gathers per-language statistics of the cache. Each object store call first asks history(), which
// may give null, then runs inside atlas::guarded and layers::in_step for the agent. A missing
// store or a failure therefore gives the neutral null or empty list. snapshot_entry stages each
// record's description, but not its content. commit_snapshot resets the store, stages every
// current record, then commits, all in one step; kNull is the shared null answer.
const Value &kNull = lifetime::immortal<const Value>();

// How a file snapshot is staged in the object store.
constexpr const char *kSnapshotMemoryType = "coding_context";
// Importance given to every staged file entry.
constexpr double kSnapshotImportance = 0.7;

}  // namespace

layers::StagedEntry snapshot_entry(const Value &value) {
    // A missing text field becomes "" and a missing count 0, while a present null is kept.
    const Value empty_text(""), zero(0);
    const Object &record = atlas::record_of(value);
    Object content;
    for (const char *key : {"file_path", "file_name", "content_hash", "language"})
        content.set(key, atlas::get_or(record, key, empty_text));
    for (const char *key : {"line_count", "size_bytes", "token_estimate"})
        content.set(key, atlas::get_or(record, key, zero));
    layers::StagedEntry entry;
    // The entry's content is this JSON description alone; the file's text is not among its fields.
    entry.content = json::dumps(Value(std::move(content)));
    entry.memory_type = kSnapshotMemoryType;
    entry.importance = Value(kSnapshotImportance);
    // The keywords go in as tags, as stored and in whatever type they hold, with an empty list
    // when missing.
    entry.tags = atlas::get_or(record, "keywords", Value(Array{}));
    entry.metadata = Value(Object{{"file_path", atlas::get_or(record, "file_path", empty_text)},
                                  {"language", atlas::get_or(record, "language", empty_text)}});
    return entry;
}

Value Sourceatlas::commit_snapshot(const std::string &agent_id, const std::string &message) {
    layers::AgentHistory *dag = history();
    if (!dag) return kNull;
    return atlas::guarded(kNull, [&] {
        return layers::in_step(*dag, agent_id, [&] {
            // The reset comes before staging, so the commit is built from the records this call
            // stages.
            dag->reset();
            const Value contexts = store.load_agent_data(agent_id, "file_contexts");
            // A non-list store answer throws here, and guarded turns that into null; an empty
            // cache still commits with no entries.
            for (const Value &record : atlas::list_of(contexts)) dag->add(snapshot_entry(record));
            // The author names the agent: agent "a7" commits as "agent:a7".
            Value id = dag->commit(message, "agent:" + agent_id, layers::CommitAnswer::as_given);
            // Only a text commit id is returned, so callers get text or null.
            return id.is_string() ? id : kNull;  // an answer that is no text names no snapshot
        });
    });
}

Value Sourceatlas::get_history(const std::string &agent_id, const Value &limit) {
    layers::AgentHistory *dag = history();
    if (!dag) return Value(Array{});
    return atlas::guarded(Value(Array{}), [&] {
        // The limit is passed to log unchanged.
        return layers::in_step(*dag, agent_id, [&] { return dag->log(limit); });
    });
}

Value Sourceatlas::get_snapshot(const std::string &agent_id, const std::string &commit_sha) {
    layers::AgentHistory *dag = history();
    if (!dag) return kNull;
    return atlas::guarded(kNull, [&] {
        return layers::in_step(*dag, agent_id, [&] { return dag->export_state(commit_sha); });
    });
}

Value Sourceatlas::get_diff(const std::string &agent_id, const std::string &sha_a, const std::string &sha_b) {
    layers::AgentHistory *dag = history();
    if (!dag) return kNull;
    return atlas::guarded(kNull, [&] {
        return layers::in_step(*dag, agent_id, [&] { return dag->diff(sha_a, sha_b); });
    });
}

Value Sourceatlas::get_stats(const std::string &agent_id) {
    const Value zero(0);
    const Value contexts = store.load_agent_data(agent_id, "file_contexts");
    const Value sessions = store.load_agent_data(agent_id, "coding_sessions");
    const Array &records = atlas::list_of(contexts);

    struct Totals {
        long long count = 0;
        host::Sum bytes, tokens;
    };
    // A vector keeps the languages in order of first appearance, unlike the sorted map of the
    // listing.
    std::vector<std::pair<std::string, Totals>> languages;  // in order of first appearance
    for (const Value &value : records) {
        const Object &record = atlas::record_of(value);
        const Value *language = record.find("language");
        // A record without a language is counted under "other".
        const std::string key = language ? host::key_text(*language) : "other";
        auto it = std::find_if(languages.begin(), languages.end(), [&](const auto &l) { return l.first == key; });
        if (it == languages.end()) it = languages.insert(languages.end(), {key, Totals{}});
        ++it->second.count;
        it->second.bytes.add(atlas::get_or(record, "size_bytes", zero));
        it->second.tokens.add(atlas::get_or(record, "token_estimate", zero));
    }

    long long snapshots = 0;
    if (layers::AgentHistory *dag = history()) {
        atlas::guarded(kNull, [&] {
            // The count is the number of entries that log(100) returns; a failure leaves it at 0.
            const Value log = layers::in_step(*dag, agent_id, [&] { return dag->log(100); });
            snapshots = static_cast<long long>(atlas::list_of(log).size());
            return kNull;
        });
    }
    // history() is asked again, so availability can be true even when the log above failed.
    const bool available = history() != nullptr;

    Object by_language;
    for (auto &[key, totals] : languages)
        by_language.set(key, Value(Object{{"count", totals.count},
                                          {"total_bytes", totals.bytes.result()},
                                          {"total_tokens", totals.tokens.result()}}));
    host::Sum size_bytes, token_estimate;
    // Totals are summed in separate passes over all records, whatever their language.
    for (const Value &value : records) size_bytes.add(atlas::get_or(atlas::record_of(value), "size_bytes", zero));
    for (const Value &value : records) token_estimate.add(atlas::get_or(atlas::record_of(value), "token_estimate", zero));

    Object out;
    out.set("agent_id", agent_id);
    out.set("files", Value(Object{{"total", static_cast<long long>(records.size())},
                                  {"by_language", Value(std::move(by_language))}}));
    // The sessions answer must be a list, or this throws after the snapshot work is done.
    out.set("sessions", Value(Object{{"total", static_cast<long long>(atlas::list_of(sessions).size())}}));
    out.set("snapshots", Value(Object{{"total", snapshots}, {"brisol_available", available}}));
    out.set("total_size_bytes", size_bytes.result());
    out.set("total_token_estimate", token_estimate.result());
    return Value(std::move(out));
}

}  // namespace tv::coding
