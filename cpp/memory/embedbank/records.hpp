// Reading a caller's memory records for the memory vector store, written
// once over any kind of record: the host's records at the binding (read as
// the host reads them: `get` with its default, truth tests, `.lower()`, its
// own arithmetic), plain values in the tests. A malformed record fails with
// the host's error, before the engine does any work with it.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "memory/embedbank.hpp"

namespace tv::memory::records {

// The fields read, by their keys in a record.
enum class Field { id, lossless_restatement, content, keywords, persons, topic, importance };
inline constexpr const char *kFieldKeys[] = {"id",      "lossless_restatement", "content",   "keywords",
                                             "persons", "topic",                "importance"};

// What a record without a field gives: None (id, lossless_restatement), ""
// (content, topic), an empty list (keywords, persons), kDefaultImportance.
enum class Missing { none, empty_text, empty_list, default_importance };
constexpr Missing missing_value(Field field) {
    switch (field) {
        case Field::content:
        case Field::topic: return Missing::empty_text;
        case Field::keywords:
        case Field::persons: return Missing::empty_list;
        case Field::importance: return Missing::default_importance;
        default: return Missing::none;
    }
}

// `R` gives, over its list of records (any operation may throw the host's error):
//   R::Value                          a field's value
//   size()                            the number of records
//   get(i, Field) -> Value            record i's field (kFieldKeys), or its missing_value
//   truth(v), is_text(v)              bool(v), isinstance(v, str)
//   text(v) -> std::string            a text value's UTF-8
//   type_name(v)                      type(v).__name__
//   key_text(v) -> std::string        an id as the JSON writer writes a dict key
//   lower(v, std::string *out)        v.lower() into *out (null: only checked)
//   lower_items(v, std::vector<std::string> *out)   [x.lower() for x in v], likewise
//   exact_real(v) -> optional<double> v when it is exactly a float
//   one(), add(a, b) -> Value         the integer 1 and a + b
//   multiplier(v) -> double           a float score times v, as the factor it is
//   current_error() -> exception_ptr  the error being handled, as the engine carries it

// `lossless_restatement or content`
template <class R>
typename R::Value text_value(R &r, size_t i) {
    typename R::Value text = r.get(i, Field::lossless_restatement);
    if (r.truth(text)) return text;
    return r.get(i, Field::content);
}

// The id and text of a record, for embedding. `text_error` is set for a text
// that is not text: the message of our client's argument check.
template <class R>
MemoryText memory_text(R &r, size_t i, std::string id) {
    MemoryText out;
    out.id = std::move(id);
    typename R::Value text = text_value(r, i);
    if (!r.truth(text)) return out;
    if (r.is_text(text)) out.text = r.text(text);
    else out.text_error = arg_type_message("text", "str", r.type_name(text));
    return out;
}

// The records of a batch: those with a true id, in order.
template <class R>
std::vector<MemoryText> batch_records(R &r) {
    std::vector<MemoryText> out;
    out.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) {
        typename R::Value id = r.get(i, Field::id);
        if (r.truth(id)) out.push_back(memory_text(r, i, r.key_text(id)));
    }
    return out;
}

// The semantic text of a record (an empty id: the record takes no part). A
// true id that is not text can have no stored vector; embedding it fails the
// search as our add_vector's argument check would.
template <class R>
MemoryText semantic_text(R &r, size_t i, bool auto_embed) {
    typename R::Value id = r.get(i, Field::id);
    if (!r.truth(id)) return {};
    if (r.is_text(id)) return memory_text(r, i, r.text(id));
    if (auto_embed && r.truth(text_value(r, i))) throw TypeError(arg_type_message("entry_id", "str", r.type_name(id)));
    return {};
}

// 1 + importance, as the score is multiplied by it.
template <class R>
double importance_factor(R &r, const typename R::Value &importance) {
    if (std::optional<double> plain = r.exact_real(importance)) return 1.0 + *plain;
    return r.multiplier(r.add(r.one(), importance));
}

// The keyword fields of a record, read as the host's keyword loop reads them
// (so a malformed record fails as that loop would). Keywords, persons and
// topic are kept only when `full`, otherwise only checked.
template <class R>
void read_keyword_fields(R &r, size_t i, bool full, KeywordFields &fields) {
    r.lower_items(r.get(i, Field::keywords), full ? &fields.keywords : nullptr);
    r.lower_items(r.get(i, Field::persons), full ? &fields.persons : nullptr);
    r.lower(r.get(i, Field::topic), full ? &fields.topic : nullptr);
    fields.importance_factor = importance_factor(r, r.get(i, Field::importance));
    fields.complete = full;
}

// The list read once for the searches (MemoryList::read).
template <class R>
MemorySet read_memories(R &r, bool auto_embed, const Reading &reading) {
    MemorySet set;
    const size_t n = r.size();
    if (reading.semantic) set.texts.resize(n);
    if (reading.keyword) set.fields.resize(n);
    for (size_t i = 0; i < n && i < r.size(); ++i) {
        if (reading.semantic && !set.semantic_error) {
            try {
                set.texts[i] = semantic_text(r, i, auto_embed);
            } catch (...) {
                set.semantic_error = r.current_error();
            }
        }
        if (reading.keyword && !set.keyword_error) {
            try {
                KeywordFields &fields = set.fields[i];
                r.lower(text_value(r, i), &fields.text);
                bool full = !reading.for_query || reading.for_query->text_matches(fields.text) > 0;
                read_keyword_fields(r, i, full, fields);
            } catch (...) {
                set.keyword_error = r.current_error();
            }
        }
    }
    return set;
}

// MemoryList::complete_for.
template <class R>
void complete_for(R &r, MemorySet &set, const KeywordQuery &query) {
    if (query.empty() || set.keyword_error) return;
    for (size_t i = 0; i < set.fields.size() && i < r.size(); ++i) {
        KeywordFields &fields = set.fields[i];
        if (fields.complete || query.text_matches(fields.text) == 0) continue;
        read_keyword_fields(r, i, true, fields);
    }
}

}  // namespace tv::memory::records
