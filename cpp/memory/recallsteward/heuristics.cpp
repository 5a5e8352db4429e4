// The message heuristics: fixed phrase tables tested as substrings of the
// lower-cased text, one entry per matching category, in table order.
#include <initializer_list>
#include <string_view>

#include "core/text.hpp"
#include "memory/recallsteward.hpp"

namespace tv::memory::steward {

namespace {

using Phrases = std::initializer_list<std::string_view>;

// True when any phrase occurs anywhere in the text as a plain substring, so phrases must be
// lower-case to match the lowered message; an empty list matches nothing.
bool any_in(const std::string &text, Phrases phrases) {
    for (std::string_view p : phrases)
        if (text.find(p) != std::string::npos) return true;
    return false;
}

// One row of kFactCategories: the phrases that select it, and the topic, keywords and memory type
// its fact carries.
struct FactCategory {
    Phrases phrases;
    const char *topic;
    Phrases keywords;
    const char *memory_type;
};

// What auto_remember stores. The identity phrases need their trailing space.
const FactCategory kFactCategories[] = {
    {{"my name is", "i'm ", "i am "}, "personal", {"name", "identity"}, "semantic"},
    {{"i prefer", "i like", "i love", "i hate", "i don't like"},
     "preferences",
     {"preference", "like", "preference"},
     "semantic"},
    {{"working on", "my project", "building", "developing"}, "work", {"project", "work", "development"}, "semantic"},
    {{"birthday", "deadline", "meeting", "appointment"}, "dates", {"date", "event", "schedule"}, "episodic"},
};
// A message matching no category is still kept as conversation when it is longer than this.
constexpr size_t kConversationLength = 50;

struct Recommendation {
    Phrases phrases;
    const char *type;
    const char *reason;
};

const Recommendation kRecommendations[] = {
    {{"my name", "i am", "i'm"}, "personal_info", "Contains identity information"},
    {{"prefer", "like", "love", "hate", "favorite"}, "preference", "Contains preference information"},
    {{"remember", "don't forget", "important"}, "explicit_memory", "User explicitly asked to remember"},
    {{"work", "project", "building", "developing"}, "work_context", "Contains work/project information"},
};

struct Reminder {
    Phrases phrases;
    const char *text;
};

const Reminder kReminders[] = {
    {{"what", "do you know", "remember", "tell me"},
     "Check memory before answering - user might be asking about stored info"},
    {{"actually", "no,", "wrong", "correct"},
     "User might be correcting previous information - update memory if needed"},
};

// Builds one fact record with its keys in this order; it keeps the message as given, not lowered,
// and copies the keywords into a fresh array, which is empty for the conversation fallback.
Value fact(const std::string &message, const char *topic, Phrases keywords, const char *memory_type) {
    Array words;
    for (std::string_view k : keywords) words.emplace_back(k);
    Object f;
    f.set("lossless_restatement", message);
    f.set("topic", topic);
    f.set("keywords", Value(std::move(words)));
    f.set("memory_type", memory_type);
    return Value(std::move(f));
}

}  // namespace

Value extract_facts(const std::string &message) {
    std::string lowered = text::lower(message);
    Array facts;
    for (const FactCategory &c : kFactCategories)
        if (any_in(lowered, c.phrases)) facts.push_back(fact(message, c.topic, c.keywords, c.memory_type));
    // The conversation fallback applies only when no category matched: a 60-character message with
    // no phrase gives one episodic fact, and a 30-character one gives an empty array.
    if (facts.empty() && text::length(message) > kConversationLength)
        facts.push_back(fact(message, "conversation", {}, "episodic"));
    return Value(std::move(facts));
}

// Lists one recommendation per matching table row, in table order; should_remember is true as soon
// as any row matches.
Value should_remember(const std::string &message) {
    std::string lowered = text::lower(message);
    Array found;
    for (const Recommendation &r : kRecommendations) {
        if (!any_in(lowered, r.phrases)) continue;
        Object rec;
        rec.set("type", r.type);
        rec.set("reason", r.reason);
        found.emplace_back(std::move(rec));
    }
    // Three categories give 0.9999999999999999, as the double arithmetic has it.
    double confidence = static_cast<double>(found.size()) * 0.3;
    // Confidence is 0.3 per recommendation plus 0.1: none gives 0.1, one gives 0.4, and two give
    // about 0.7.
    confidence = confidence + 0.1;
    // Four matches give 1.3, which is capped to 1.0.
    if (!(confidence < 1.0)) confidence = 1.0;
    Object out;
    out.set("should_remember", !found.empty());
    out.set("recommendations", Value(std::move(found)));
    out.set("confidence", confidence);
    return Value(std::move(out));
}

// Each reminder row whose phrases appear in the lowered message contributes its text once, in
// table order.
Value reminders(const std::string &user_message) {
    std::string lowered = text::lower(user_message);
    Array out;
    for (const Reminder &r : kReminders)
        if (any_in(lowered, r.phrases)) out.emplace_back(r.text);
    return Value(std::move(out));
}

// Any question mark in the draft triggers the first warning; the second names the count of
// memories found and appears only when that count is above zero.
Value warnings(const std::string &about_to_say, size_t found) {
    Array out;
    if (about_to_say.find('?') != std::string::npos)
        out.emplace_back("You're about to ask a question - did you check memory first?");
    if (found > 0)
        out.emplace_back("Found " + std::to_string(found) + " potentially relevant memories - consider referencing them");
    return Value(std::move(out));
}

}  // namespace tv::memory::steward
