// The records the retriever's steps hand each other, laid out once over any
// kind of record: the host's dicts in the binding, plain ones in tests.
#pragma once

#include <optional>

#include "memory/blendfinder.hpp"
#include "memory/blendfinder/retrieval.hpp"

namespace tv::memory::blendfinder {

// A query's analysis as its steps pass it on: the fields in this order, no
// entities ever found. `R` gives set(name, value) and empty_list().
template <class R, class V>
void lay_out_analysis(R &record, const V &keywords, const V &persons, const V &time_filter, const V &complexity,
                      const V &query) {
    record.set("keywords", keywords);
    record.set("persons", persons);
    record.set("time_filter", time_filter);
    record.set("entities", record.empty_list());
    record.set("complexity", complexity);
    record.set("original_query", query);
}

// Reading an analysis record: `A` gives item(name) (failing when missing),
// get(name) (a false value when missing), truthy(value), is_none(value),
// lowered(value) (the texts lower-cased) and range(value) (the date range a
// time filter reads to, when asked).
//
// Whether the symbolic filter runs: the record names persons or has a time
// filter at all; both fields must be there.
template <class A>
bool narrows(const A &analysis) {
    return analysis.truthy(analysis.item("persons")) || !analysis.is_none(analysis.item("time_filter"));
}

// The symbolic query of a record: its persons, lower-cased, and its date
// range, each only when true.
template <class A>
SymbolicQuery symbolic_query(const A &analysis) {
    SymbolicQuery query;
    auto persons = analysis.get("persons");
    if (analysis.truthy(persons)) query.persons = analysis.lowered(persons);
    auto time_filter = analysis.get("time_filter");
    if (analysis.truthy(time_filter)) query.range = analysis.range(time_filter);
    return query;
}

// The calendar date of a hit: its `created_at`, else its `timestamp` (a
// false one counts as missing), an ISO text in which "Z" stands for
// "+00:00". nullopt without either. `H` gives field(name), present(value),
// and date_of(value, from, to): the date of the value with `from` replaced
// by `to`, nullopt when it does not read as a date-time.
template <class H>
std::optional<CalendarDate> dated(const H &hit) {
    auto value = hit.field("created_at");
    if (!hit.present(value)) value = hit.field("timestamp");
    if (!hit.present(value)) return std::nullopt;
    return hit.date_of(value, "Z", "+00:00");
}

}  // namespace tv::memory::blendfinder
