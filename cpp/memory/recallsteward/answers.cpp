// The manager's operations as finished records: every record starts with
// its "status", then the operation's own keys in a fixed order.
#include <cstdint>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "memory/recallsteward_answers.hpp"

namespace tv::memory::steward {

namespace {

// The status is set first, so it leads every record built on this.
Object ok() {
    Object out;
    out.set("status", "OK");
    return out;
}

// The record's keys after the status, in their order.
Value ok_with(const Value &record) {
    // `record` must be an object; its keys follow the status in their own order.
    Object out = ok();
    for (const auto &[key, value] : record.as_object()) out.set(key, value);
    return Value(std::move(out));
}

// The value must be an array; its element count becomes a signed integer for the record.
long long length(const Value &list) { return static_cast<long long>(list.as_array().size()); }

}  // namespace

Value start_session(Sessions &sessions, const std::string &agent_id, bool pull_context) {
    Sessions::Started started = sessions.start(agent_id, pull_context);
    Object out = ok();
    out.set("session_id", started.session_id);
    out.set("agent_id", agent_id);
    out.set("context_loaded", static_cast<long long>(started.context_loaded));
    out.set("message", "Session started for agent " + agent_id);
    return Value(std::move(out));
}

Value end_session(Sessions &sessions, const std::string &agent_id, const std::optional<std::string> &summary,
                  size_t key_points) {
    bool created = sessions.end(agent_id, summary, key_points);
    Object out = ok();
    out.set("message", "Session ended for agent " + agent_id);
    out.set("checkpoint_created", created);
    return Value(std::move(out));
}

Value checkpoint_conversation(Sessions &sessions, const std::string &agent_id, const std::string &summary,
                              size_t key_points) {
    Value id = sessions.checkpoint(agent_id, summary, key_points);
    Object out = ok();
    out.set("checkpoint_id", std::move(id));
    return Value(std::move(out));
}

Value added(const Value &entry_ids) {
    Object out = ok();
    out.set("entry_ids", entry_ids);
    out.set("count", length(entry_ids));
    return Value(std::move(out));
}

Value search(ViewStore &store, Sessions &sessions, const std::string &agent_id, const std::string &query,
             int64_t top_k) {
    Value results = store.search(agent_id, query, top_k);
    // The query is noted only after the search returns, so a search that throws leaves no note.
    sessions.note_query(agent_id, query);
    Object out = ok();
    // The count is taken before the results are moved into the record.
    long long count = length(results);
    out.set("results", std::move(results));
    out.set("count", count);
    out.set("query", query);
    return Value(std::move(out));
}

Value answer_from_context(ViewStore &store, const std::string &agent_id, const std::string &question) {
    return ok_with(context_answer(store.search(agent_id, question, StewardRules::kContextHits)));
}

Value list_page(ViewStore &store, const std::string &agent_id, const PageFilter &filter, const Value &offset,
                const Value &limit) {
    Value page = store.with_all_newest(
        agent_id, [&](const MemoryRefs &memories) { return memory_page(memories, filter, offset, limit); });
    Value out = ok_with(page);
    // offset and limit are echoed back as the caller gave them, after the page's own keys.
    out.as_object().set("offset", offset);
    out.as_object().set("limit", limit);
    return out;
}

Value summarize(ViewStore &store, const std::string &agent_id, const std::optional<std::string> &focus_topic,
                const std::string &summary_length) {
    return ok_with(store.with_all_newest(agent_id, [&](const MemoryRefs &memories) {
        return memory_summary(memories, focus_topic, summary_length);
    }));
}

Value auto_remember(const std::string &message, const std::function<bool(const Value &facts)> &remember) {
    Value facts = extract_facts(message);
    // remember is not called when no facts were found, and stored is then false.
    bool stored = !facts.as_array().empty() && remember(facts);
    Object out = ok();
    // The fact count is taken before the list is moved into the record.
    out.set("extracted_facts", length(facts));
    out.set("facts", std::move(facts));
    out.set("stored", stored);
    return Value(std::move(out));
}

Value pre_response_check(const std::string &user_message) {
    Object out = ok();
    out.set("reminders", reminders(user_message));
    out.set("check_memory", true);
    // The length comes from text::length, not from the string's byte size.
    out.set("user_message_length", static_cast<long long>(text::length(user_message)));
    return Value(std::move(out));
}

Value missing_check(ViewStore *store, const std::string &about_to_say, const std::optional<std::string> &agent_id) {
    size_t found = 0;
    // Without a store or a non-empty agent id nothing is searched and found stays 0, so only the
    // question warning can appear.
    if (store && agent_id && !agent_id->empty())
        found = store->search(*agent_id, about_to_say, StewardRules::kCheckHits).as_array().size();
    Value found_warnings = warnings(about_to_say, found);
    bool issues = !found_warnings.as_array().empty();
    Object out = ok();
    out.set("warnings", std::move(found_warnings));
    out.set("has_issues", issues);
    return Value(std::move(out));
}

Value hints(const Value &stats) {
    Object out = ok();
    out.set("suggestions", memory_hints(stats));
    out.set("stats", stats);
    return Value(std::move(out));
}

Value what_is_known(ViewStore &store, const std::string &agent_id) {
    Value newest = store.newest(agent_id, StewardRules::kKnowledgeMemories);
    Value total = store.count(agent_id);
    Object out = ok();
    out.set("total_memories", std::move(total));
    for (const auto &[key, value] : knowledge(newest).as_object()) out.set(key, value);
    return Value(std::move(out));
}

Value listing(const Value &path, const Value &nodes) {
    Object out = ok();
    out.set("path", path);
    out.set("nodes", nodes);
    out.set("count", host_len(nodes));
    return Value(std::move(out));
}

Value file_answer(const Value &path, const Value &content) {
    // Null content gives an ERROR record that carries no path.
    if (content.is_null()) {
        Object out;
        out.set("status", "ERROR");
        out.set("error", "File not found");
        return Value(std::move(out));
    }
    Object out = ok();
    out.set("path", path);
    for (const auto &[key, value] : content.as_object()) out.set(key, value);
    return Value(std::move(out));
}

Value file_read(const Value &path, FileRead &answer) {
    // A falsy answer counts as a missing file; a truthy one that is not a mapping raises
    // TypeError.
    if (!answer.truthy()) return file_answer(path, Value());
    if (!answer.is_mapping()) throw TypeError("'" + answer.type_name() + "' object is not a mapping");
    return file_answer(path, Value(answer.items()));
}

std::optional<std::string> manager_to_build(const std::optional<std::string> &given, bool has_current,
                                            const std::optional<std::string> &current_root) {
    bool named = given && !given->empty();
    if (named) {
        // Example: a given root whose abspath equals the current manager's root gives nullopt, so
        // nothing is built; any other named root is built as given. With no name, a current
        // manager is kept, and only when none exists is kDefaultRoot built.
        if (current_root && *current_root == paths::abspath(*given)) return std::nullopt;
        return *given;
    }
    if (has_current) return std::nullopt;
    return std::string(kDefaultRoot);
}

// --- the stores ---

Value ViewStore::with_all_newest(const std::string &agent_id, const View &view) {
    // INT64_MAX asks for every memory. The pointers point into `all`, which lives until the view
    // returns.
    Value all = newest(agent_id, INT64_MAX);
    MemoryRefs memories;
    memories.reserve(all.as_array().size());
    for (const Value &m : all.as_array()) memories.push_back(&m);
    return view(memories);
}

Value BankViewStore::newest(const std::string &agent_id, int64_t limit) {
    return BankSessionStore(bank_).newest(agent_id, limit);
}

Value BankViewStore::with_all_newest(const std::string &agent_id, const View &view) {
    Value out;
    // The view reads the bank's memories in place. If the visitor is never called, the result
    // stays null.
    bank_.visit_newest(agent_id, "memories", "memory_type", std::nullopt,
                       [&](const MemoryRefs &memories) { out = view(memories); });
    return out;
}

Value BankViewStore::count(const std::string &agent_id) {
    return Value(static_cast<long long>(bank_.count(agent_id, "memories", "memory_type", std::nullopt)));
}

Value BankViewStore::search(const std::string &agent_id, const std::string &query, int64_t top_k) {
    // The search runs with no memory type filter and with this store's stop words.
    return bank_.search_memory(agent_id, query, top_k, std::nullopt, stopwords_);
}

}  // namespace tv::memory::steward
