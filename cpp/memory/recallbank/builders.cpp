// The records the store writes, keys in their file order.
#include "core/clock.hpp"
#include "core/ids.hpp"
#include "memory/recallbank.hpp"

namespace tv::memory {

namespace {

// The argument when it is a non-empty container, else a new empty one of its kind.
Value or_empty(Value v, Value empty) { return v.truthy() ? std::move(v) : std::move(empty); }

}  // namespace

// The restatement wins only when it is a non-empty string; otherwise a string content is used, and
// anything else gives "". For example, {"lossless_restatement": "", "content": "x"} gives "x".
std::string memory_text(const Value &memory) {
    const Value *restatement = memory.get("lossless_restatement");
    if (restatement && restatement->is_string() && !restatement->as_string().empty()) return restatement->as_string();
    const Value *content = memory.get("content");
    return content && content->is_string() ? content->as_string() : std::string();
}

// The caller supplies the id. The list fields and metadata fall back to empty containers when they
// are not truthy, so a null or empty argument is stored the same way.
Value memory_record(const std::string &id, const std::string &agent_id, const std::string &content,
                    const std::string &memory_type, const std::optional<std::string> &restatement,
                    Value keywords, Value persons, Value entities, const std::optional<std::string> &topic,
                    double importance, Value metadata) {
    Object m;
    m.set("id", id);
    m.set("content", content);
    // An absent or empty restatement repeats the content, so memory_text never has to fall through
    // to it for records built here.
    m.set("lossless_restatement", restatement && !restatement->empty() ? *restatement : content);
    m.set("memory_type", memory_type);
    m.set("keywords", or_empty(std::move(keywords), Array{}));
    m.set("persons", or_empty(std::move(persons), Array{}));
    m.set("entities", or_empty(std::move(entities), Array{}));
    // A missing topic is stored as an empty string, not null.
    m.set("topic", topic ? *topic : std::string());
    m.set("importance", importance);
    m.set("metadata", or_empty(std::move(metadata), Object{}));
    m.set("agent_id", agent_id);
    // The two stamps come from separate clock reads and may differ slightly.
    m.set("created_at", clock::now_iso());
    m.set("updated_at", clock::now_iso());
    return Value(std::move(m));
}

// Each call draws a fresh uuid4, so saving the same file twice gives two records with different
// ids.
Value document_record(const std::string &agent_id, const std::string &filename, const std::string &content,
                      const std::string &folder, const std::string &content_type, const std::string &description,
                      Value tags, Value metadata) {
    Object d;
    d.set("id", ids::uuid4());
    d.set("filename", filename);
    d.set("content", content);
    d.set("folder", folder);
    d.set("content_type", content_type);
    // This is the byte length of the string, so a multi-byte character counts more than once.
    d.set("size_bytes", static_cast<long long>(content.size()));
    d.set("description", description);
    d.set("tags", or_empty(std::move(tags), Array{}));
    d.set("metadata", or_empty(std::move(metadata), Object{}));
    d.set("agent_id", agent_id);
    d.set("created_at", clock::now_iso());
    d.set("updated_at", clock::now_iso());
    return Value(std::move(d));
}

// commit_hash is stored exactly as given, null included.
Value checkpoint_record(const std::string &agent_id, const std::string &name, const std::string &checkpoint_type,
                        const std::string &description, Value commit_hash, const std::vector<int64_t> &counts,
                        Value metadata) {
    Object c;
    c.set("id", ids::uuid4());
    c.set("agent_id", agent_id);
    c.set("checkpoint_type", checkpoint_type);
    c.set("name", name);
    c.set("description", description);
    c.set("commit_hash", std::move(commit_hash));
    Object per_kind;
    // Every kind gets a key. Missing counts become 0 and extra ones are ignored: counts {3} gives
    // the first kind 3 and each other kind 0.
    for (size_t i = 0; i < std::size(kMemoryKinds); ++i)
        per_kind.set(kMemoryKinds[i], static_cast<long long>(i < counts.size() ? counts[i] : 0));
    c.set("memory_counts", Value(std::move(per_kind)));
    c.set("metadata", or_empty(std::move(metadata), Object{}));
    c.set("created_at", clock::now_iso());
    return Value(std::move(c));
}

// Unlike the other records, a log has only created_at and no updated_at.
Value log_record(const std::string &agent_id, const std::string &log_type, const std::string &action,
                 const std::string &resource_type, const std::string &resource_id, const std::string &actor_type,
                 const std::string &actor_id, Value details) {
    Object l;
    l.set("id", ids::uuid4());
    l.set("agent_id", agent_id);
    l.set("log_type", log_type);
    l.set("action", action);
    l.set("resource_type", resource_type);
    l.set("resource_id", resource_id);
    l.set("actor_type", actor_type);
    l.set("actor_id", actor_id);
    l.set("details", or_empty(std::move(details), Object{}));
    l.set("created_at", clock::now_iso());
    return Value(std::move(l));
}

}  // namespace tv::memory
