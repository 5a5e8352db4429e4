// The calendar dates of a time range and of hits, read with the host's own
// datetime.fromisoformat: its accepted forms are many and version-specific,
// and a time range only ever looks at the short candidate list of one query.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "bind/blendfinder/hits.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "memory/blendfinder.hpp"
#include "memory/blendfinder/record.hpp"
#include "memory/blendfinder/retrieval.hpp"

namespace tv::bind::blendfinder {

namespace nb = nanobind;

inline nb::object fromisoformat() {
    return attr(import_from("datetime", "datetime"), "fromisoformat");
}

inline int date_field(nb::handle moment, const char *name) {
    int overflow = 0;
    return static_cast<int>(as_long_long(attr(moment, name), &overflow));
}

inline engine::CalendarDate calendar_date(nb::handle moment) {
    return {date_field(moment, "year"), date_field(moment, "month"), date_field(moment, "day")};
}

// A hit's fields as the engine's date rule reads them. A time of a kind
// whose reading fails otherwise (a byte string) raises that error.
struct PyDatedHit {
    nb::handle hit, parse;

    Held field(const char *name) const {
        return hit_get(hit, checked(PyUnicode_InternFromString(name)).ptr(), nb::none());
    }
    bool present(nb::handle value) const { return truth(value); }
    std::optional<engine::CalendarDate> date_of(nb::handle value, const char *from, const char *to) const {
        try {
            return calendar_date(call_object(parse, call_method(value, "replace", from, to)));
        } catch (const std::exception &e) {
            if (is_python_error(e, PyExc_ValueError) || is_python_error(e, PyExc_AttributeError)) return std::nullopt;
            throw;
        }
    }
};

inline std::optional<engine::CalendarDate> hit_date(nb::handle hit, nb::handle parse) {
    return engine::dated(PyDatedHit{hit, parse});
}

// The calendar dates a time range record runs between.
inline engine::DateRange date_range(nb::handle time_filter) {
    nb::object parse = fromisoformat();
    engine::CalendarDate start = calendar_date(call_object(parse, get_item(time_filter, nb::handle(k_start()))));
    return {start, calendar_date(call_object(parse, get_item(time_filter, nb::handle(k_end()))))};
}

}  // namespace tv::bind::blendfinder
