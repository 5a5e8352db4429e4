/*
 * Builds the keyword search's flat index and keeps built indexes per memory file. Each record's
 * type, body, keywords, topic, persons and importance are read once, lowered only when needed, and
 * appended to one text arena, and each entry stores offsets into it. Field lookups first try the
 * slot where a key was last found, so records with the same key order cost one comparison per
 * field. shared_search_index keeps up to eight indexes in a process-wide table under a mutex: it
 * returns a held one while the file's stat still matches, and otherwise builds a new one without
 * holding the lock.
 */
#include "memory/recallbank/search_index.hpp"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/host_records.hpp"
#include "core/lifetime.hpp"
#include "core/text.hpp"

namespace tv::memory {

using namespace host;

namespace {

// The importance used when a record has none; it is a lasting Value because Field::of can return a
// reference to its fallback.
const Value &kHalf = lifetime::immortal<const Value>(0.5);

// Indexes kept for this many memory lists; more are dropped, oldest use first.
constexpr size_t kMaxIndexes = 8;

// record.get(key, fallback) for records that as a rule share one key layout:
// the key is looked for first where it stood in the record before.
class Field {
public:
    // key_ is a view, so the key text must outlive the Field; build passes string literals.
    explicit Field(std::string_view key) : key_(key) {}

    // Tries the remembered slot first. On a miss it scans every item in order and moves the hint
    // to where the key was found. For a record without the key it returns the fallback and leaves
    // the hint alone. Example: with records laid out as {id, content, keywords}, the first lookup
    // of "keywords" sets the hint to 2, and each later record matches at items[2] on the first
    // comparison.
    const Value &of(const Value &record, const Value &fallback) {
        const auto &items = as_record(record).items();
        if (hint_ < items.size() && items[hint_].first == key_) return items[hint_].second;
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].first == key_) {
                hint_ = i;
                return items[i].second;
            }
        return fallback;
    }
    // The overloads taking temporaries are deleted because the returned reference may point into
    // either argument, and a temporary would leave it dangling.
    const Value &of(const Value &&record, const Value &fallback) = delete;
    const Value &of(const Value &record, const Value &&fallback) = delete;
    const Value &of(const Value &&record, const Value &&fallback) = delete;

private:
    std::string_view key_;
    size_t hint_ = 0;
};

// True for any byte at or above 0x80 or any ASCII capital. Text made only of lowercase ASCII and
// other ASCII bytes is copied as it is, while any non-ASCII text goes through lower_into.
bool needs_lowering(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80 || (c >= 'A' && c <= 'Z')) return true;
    return false;
}

// The stat the index was built against, and the tick of its last use, which decides eviction.
struct Held {
    files::Stat stat;
    std::shared_ptr<const SearchIndex> index;
    uint64_t used;
};

// The indexes of the process's memory files, kept while the files are unchanged.
struct HeldIndexes {
    lifetime::Mutex m;
    std::unordered_map<std::string, Held> held;
    uint64_t tick = 0;

    // What a thread gone with the fork was changing is forgotten.
    void after_fork_child() noexcept {
        // Only when a thread held the mutex at fork time can the child's table be half changed, so
        // only then is it renewed.
        if (m.held_at_fork()) lifetime::renew(held);
    }
    lifetime::ForkHook hook{this};
};

}  // namespace

// Spans are offsets rather than pointers, so they stay valid while later appends reallocate the
// arena.
SearchIndex::Span SearchIndex::add(std::string_view s) {
    Span span{arena_.size(), s.size()};
    arena_.append(s);
    return span;
}

// scratch is reused across calls, so lowering does not need a fresh string for each field.
SearchIndex::Span SearchIndex::add_lowered(std::string_view s, std::string &scratch) {
    if (!needs_lowering(s)) return add(s);
    text::lower_into(s, scratch);
    return add(scratch);
}

SearchIndex SearchIndex::build(const Array &memories, const std::optional<std::string> &memory_type) {
    SearchIndex index;
    Field type_field("memory_type"), restatement("lossless_restatement"), content("content"), keywords("keywords"),
        topic("topic"), persons("persons"), importance("importance");
    const bool filtered = memory_type && !memory_type->empty();
    std::string scratch;
    index.entries_.reserve(memories.size());
    // entry.record is the position in memories even when earlier records were skipped by the type
    // filter, so hits map back to the right record.
    for (size_t i = 0; i < memories.size(); ++i) {
        const Value &m = memories[i];
        const Value &type = type_field.of(m, kNull);
        if (filtered && (!type.is_string() || type.as_string() != *memory_type)) continue;
        Entry e{};
        e.record = i;
        e.typed = type.is_string();
        if (e.typed) e.type = index.add(type.as_string());
        // The fields in the order the host's scoring reads them.
        const Value &r = restatement.of(m, kNull);
        // A restatement that is missing or not truthy falls back to content, and a missing content
        // falls back to empty text.
        e.body = index.add_lowered(text_of(r.truthy() ? r : content.of(m, kEmptyText), "lower"), scratch);
        // Keywords and then persons are pushed contiguously for each entry, and the topic goes
        // only into the arena, so [keywords_begin, persons_begin) and [persons_begin, persons_end)
        // never overlap.
        e.keywords_begin = index.spans_.size();
        for (const Value &k : list_of(keywords.of(m, kEmptyList)))
            index.spans_.push_back(index.add_lowered(text_of(k, "lower"), scratch));
        e.topic = index.add_lowered(text_of(topic.of(m, kEmptyText), "lower"), scratch);
        e.persons_begin = index.spans_.size();
        for (const Value &p : list_of(persons.of(m, kEmptyList)))
            index.spans_.push_back(index.add_lowered(text_of(p, "lower"), scratch));
        e.persons_end = index.spans_.size();
        e.importance = number_of(importance.of(m, kHalf)).as_double();
        index.entries_.push_back(e);
    }
    return index;
}

std::shared_ptr<const SearchIndex> shared_search_index(const std::string &path, const files::Stat &stat,
                                                       const Array &memories) {
    if (stat.kind != files::Kind::Regular) return nullptr;
    static HeldIndexes &shared = lifetime::immortal<HeldIndexes>();
    auto &m = shared.m;
    auto &held = shared.held;
    auto &tick = shared.tick;
    {
        std::lock_guard g(m);
        auto it = held.find(path);
        // A held index is used only while same_file holds for the stored stat and the caller's
        // stat; any change leads to a rebuild below.
        if (it != held.end() && files::same_file(it->second.stat, stat)) {
            it->second.used = ++tick;
            return it->second.index;
        }
    }
    // Built outside the lock so other searches are not held up; two threads missing at once may
    // both build, and the later assignment wins.
    std::shared_ptr<const SearchIndex> index;
    try {
        index = std::make_shared<const SearchIndex>(SearchIndex::build(memories, std::nullopt));
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        return nullptr;  // a record the search cannot read: the caller's own pass reports it
    }
    std::lock_guard g(m);
    // Assigning replaces a stale index for the same path. When the ninth path arrives, the entry
    // with the smallest use tick is erased. Example: with ticks 3 to 10 held, inserting tick 11
    // drops the entry with tick 3.
    held[path] = Held{stat, index, ++tick};
    if (held.size() > kMaxIndexes) {
        auto oldest = held.begin();
        for (auto it = held.begin(); it != held.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        held.erase(oldest);
    }
    return index;
}

}  // namespace tv::memory
