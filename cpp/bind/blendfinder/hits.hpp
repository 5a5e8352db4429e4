// Reading hybrid hits and analysis records as the vector store and the
// retriever's steps hand them over: Python dicts (or objects with the same
// `get`). The engine reads hit lists through adapters/hits.hpp; dates are
// read in time_range.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "core/text.hpp"
#include "memory/blendfinder.hpp"

namespace tv::bind::blendfinder {

namespace nb = nanobind;
namespace engine = tv::memory::blendfinder;

// Interned key texts, made once and kept for the process.
inline PyObject *key(const char *text) { return PyUnicode_InternFromString(text); }
#define TV_KEY(name)                                  \
    inline PyObject *k_##name() {                     \
        static PyObject *k = key(#name);              \
        return k;                                     \
    }
TV_KEY(id)
TV_KEY(hybrid_score)
TV_KEY(persons)
TV_KEY(keywords)
TV_KEY(start)
TV_KEY(end)
TV_KEY(get)
TV_KEY(lower)
TV_KEY(complexity)
#undef TV_KEY

// hit.get(key, fallback): a dict directly, anything else through its own `get`.
inline Held hit_get(nb::handle hit, PyObject *key, nb::handle fallback) {
    if (PyDict_Check(hit.ptr())) {
        nb::object found = dict_get(hit, key);
        return found.is_valid() ? Held(std::move(found)) : Held::borrow(fallback);
    }
    return call_method(hit, nb::handle(k_get()), nb::handle(key), fallback);
}

inline nb::object zero() { return nb::int_(0); }

// A score the engine can order exactly as the host compares it: a float that
// is not NaN or an integer that a double holds exactly.
inline std::optional<double> plain_score(nb::handle score) {
    PyObject *o = score.ptr();
    if (PyFloat_CheckExact(o)) {
        double d = PyFloat_AS_DOUBLE(o);
        if (std::isnan(d)) return std::nullopt;
        return d;
    }
    if (PyLong_Check(o)) {
        int overflow = 0;
        long long v = as_long_long(o, &overflow);
        if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return std::nullopt;
        return static_cast<double>(v);
    }
    return std::nullopt;
}

// item.lower() as engine text: a str directly, anything else through its own
// `lower` (so a number fails as the host fails).
inline std::string lowered_text(nb::handle item) {
    if (PyUnicode_Check(item.ptr())) return tv::text::lower(from_py_str(item));
    auto lowered = call_method(item, nb::handle(k_lower()));
    if (!PyUnicode_Check(lowered.ptr()))
        throw tv::bind::expected_type_error("str", lowered);
    return from_py_str(lowered);
}

inline std::vector<std::string> lowered_texts(nb::handle items) {
    std::vector<std::string> out;
    for (nb::handle item : iterate(items)) out.push_back(lowered_text(item));
    return out;
}

// The texts of a list from a query analysis record, as written.
inline std::vector<std::string> record_texts(nb::handle items, const char *what) {
    std::vector<std::string> out;
    for (nb::handle item : iterate(items)) {
        if (!PyUnicode_Check(item.ptr()))
            throw nb::type_error((std::string(what) + " must be str, not " + Py_TYPE(item.ptr())->tp_name).c_str());
        out.push_back(from_py_str(item));
    }
    return out;
}

}  // namespace tv::bind::blendfinder
