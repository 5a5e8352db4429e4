// Context answers, what is known about the user and engagement hints.
#include <unordered_set>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/lifetime.hpp"
#include "core/text.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallsteward.hpp"

namespace tv::memory::steward {

namespace {

constexpr long long kSnippetChars = 100;
constexpr size_t kRecentContext = 5;

// Returns a reference to a never-destroyed empty string for missing or non-text values, so callers
// may hold the reference without it dangling.
const std::string &text_or_empty(const Value *v) {
    static const std::string &empty = lifetime::immortal<const std::string>();
    return v && v->is_string() ? v->as_string() : empty;
}

// A missing key throws KeyError with the key's name rather than yielding null.
const Value &key_of(const Value &record, const char *key) {
    const Value *v = record.get(key);
    if (!v) throw KeyError(key);
    return *v;
}
// Deleted so that a temporary record cannot be passed, since the returned reference would outlive
// it.
const Value &key_of(const Value &&record, const char *key) = delete;

// A statistic as a number, for the comparisons of the hints.
double number(const Value &v) {
    // Integers, doubles and booleans (true as 1, false as 0) compare as doubles; any other kind
    // throws TypeError naming the host type.
    if (v.is_int()) return static_cast<double>(v.as_int());
    if (v.is_double()) return v.as_double();
    if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
    throw TypeError("agent statistics hold a " + host_type_name(v) + " where a number belongs");
}

// Adds each value once, in first-seen order.
class Distinct {
public:
    // The key prefixes texts with "s" and other values with "v", so the text "1" and the number 1
    // stay distinct while two equal texts collapse into one.
    void add(const Value &v) {
        if (seen_.insert((v.is_string() ? "s" : "v") + (v.is_string() ? v.as_string() : host_str(v))).second)
            values_.push_back(v);
    }
    Value take() { return Value(std::move(values_)); }

private:
    std::unordered_set<std::string> seen_;
    Array values_;
};

}  // namespace

// Every hit yields a source, but only hits with non-empty text add to context, so source_count may
// exceed the context length; the snippet is the first kSnippetChars of content, not of the memory
// text.
Value context_answer(const Value &hits) {
    Array context, sources;
    for (const Value &hit : hits.as_array()) {
        std::string text = memory_text(hit);
        if (!text.empty()) context.emplace_back(std::move(text));
        const Value *id = hit.get("id");
        Object source;
        // A hit without an id gets a null id.
        source.set("id", id ? *id : Value());
        source.set("content", text::slice(text_or_empty(hit.get("content")), 0, kSnippetChars));
        sources.emplace_back(std::move(source));
    }
    Object out;
    out.set("context", Value(std::move(context)));
    long long count = static_cast<long long>(sources.size());
    out.set("sources", Value(std::move(sources)));
    out.set("source_count", count);
    return Value(std::move(out));
}

// Persons come only from array-valued persons fields, topics only from truthy topic values, and
// recent_context from the first kRecentContext memories in the given order.
Value knowledge(const Value &memories) {
    Distinct persons, topics;
    Array recent;
    for (const Value &m : memories.as_array()) {
        const Value *names = m.get("persons");
        if (names && names->is_array())
            for (const Value &name : names->as_array()) persons.add(name);
        const Value *topic = m.get("topic");
        if (topic && topic->truthy()) topics.add(*topic);
        if (recent.size() < kRecentContext) {
            // The restatement stands for the memory even when it is empty; a
            // record without one (or with a null one) shows its content.
            const Value *restatement = m.get("lossless_restatement");
            const std::string &text =
                restatement && restatement->is_string() ? restatement->as_string() : text_or_empty(m.get("content"));
            recent.emplace_back(text::slice(text, 0, kSnippetChars));
        }
    }
    Object out;
    out.set("known_persons", persons.take());
    out.set("topics", topics.take());
    out.set("recent_context", Value(std::move(recent)));
    return Value(std::move(out));
}

Value memory_hints(const Value &stats) {
    const Value &counts = key_of(stats, "memories");
    Array out;
    // Missing keys throw KeyError and non-numbers throw TypeError; for example, semantic 2 against
    // episodic 5 adds the extraction suggestion.
    if (number(key_of(counts, "total")) == 0)
        out.emplace_back("No memories stored yet - start by remembering user preferences");
    if (number(key_of(counts, "semantic")) < number(key_of(counts, "episodic")))
        out.emplace_back("Consider extracting semantic facts from episodic memories");
    if (number(key_of(stats, "checkpoints")) == 0)
        out.emplace_back("Create checkpoints to track conversation milestones");
    return Value(std::move(out));
}

}  // namespace tv::memory::steward
