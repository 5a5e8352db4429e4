// What the parts of the coding folder view share: the guard around object
// store work and the readers of stored records.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/value.hpp"
#include "core/errors.hpp"

namespace tv::coding::atlas {

// Any failure of `work` gives the neutral result; an interruption of the host passes.
template <class F>
Value guarded(Value neutral, F &&work) {
    try {
        return work();
    } catch (const layers::ForeignError &e) {
        if (e.interrupt) throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
    }
    return neutral;
}

// record.get(key, fallback): a present value, even null, is kept.
Value get_or(const Object &record, std::string_view key, Value fallback);
// Fails unless the value is a record (the host would call `.get` on it).
const Object &record_of(const Value &v);
const Object &record_of(const Value &&v) = delete;
// Fails unless the value is a list (the host would iterate over it).
const Array &list_of(const Value &v);
const Array &list_of(const Value &&v) = delete;
// The first `n` characters of a value the host would slice: text only.
std::string first_chars(const Value &v, long long n);

// A record's language folder: its "language", "other" without one; a value
// that is not text is shown as the host prints it.
std::string language_of(const Value &record);
// The last segment a listing gives a file context record: the first 8
// characters of its id, "_" and its file name; none when either is not text.
std::optional<std::string> listed_segment(const Object &record);
// The position of the record that a listed file path names: the language
// folder and the record's listed segment.
std::optional<size_t> find_listed(const Array &records, const std::string &language, const std::string &segment);

}  // namespace tv::coding::atlas
