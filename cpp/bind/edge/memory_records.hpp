// Reading the caller's memory records for the memory vector store: only the
// fields a search or a batch needs, read as the host reads them (`get` with
// its default, truth tests, `.lower()`), so a malformed record fails the call
// with the host's error before the engine does any work.
#pragma once

#include <nanobind/nanobind.h>

#include <exception>
#include <string>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "memory/embedbank.hpp"

namespace tv::bind::embedbank {

namespace nb = nanobind;

// Interned key strings of the fields read.
struct RecordKeys {
    nb::object id = nb::str("id"), lossless = nb::str("lossless_restatement"), content = nb::str("content"),
               keywords = nb::str("keywords"), persons = nb::str("persons"), topic = nb::str("topic"),
               importance = nb::str("importance");
    static const RecordKeys &get() {
        static const RecordKeys *keys = new RecordKeys();  // kept for the life of the process
        return *keys;
    }
};

// record.get(key, default)
inline nb::object record_get(nb::handle record, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(record.ptr())) {
        PyObject *found = PyDict_GetItemWithError(record.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        raise_if_python_error();
        return nb::borrow(fallback);
    }
    return call_method(record, "get", key, fallback);
}

// `record.get("lossless_restatement") or record.get("content", "")`
inline nb::object memory_text_of(nb::handle record) {
    const RecordKeys &keys = RecordKeys::get();
    nb::object text = record_get(record, keys.lossless, Py_None);
    if (truth(text)) return text;
    static nb::handle empty = nb::str("").release();
    return record_get(record, keys.content, empty);
}

// The id and text of a record, for embedding. `text_error` is set for a text
// that is not a str: the message of our client's argument check.
inline memory::MemoryText memory_text(nb::handle record, std::string id) {
    memory::MemoryText out;
    out.id = std::move(id);
    nb::object text = memory_text_of(record);
    if (!truth(text)) return out;
    if (PyUnicode_Check(text.ptr())) out.text = from_py_str(text);
    else out.text_error = "Argument 'text' has incorrect type (expected str, got " + tv::bind::type_name(text) + ")";
    return out;
}

// A record id as the JSON writer writes a dict key: text as it is, numbers
// and booleans as their JSON text; any other key cannot be written.
inline std::string id_key(nb::handle id) {
    if (PyUnicode_Check(id.ptr())) return from_py_str(id);
    if (PyBool_Check(id.ptr()) || PyLong_Check(id.ptr()) || PyFloat_Check(id.ptr())) {
        nb::dict holder;
        holder[id] = nb::none();
        return from_python(holder).as_object().items().front().first;
    }
    throw TypeError("keys must be str, int, float, bool or None, not " + tv::bind::type_name(id));
}

// The records of a batch: those with a true id, in order.
inline std::vector<memory::MemoryText> batch_records(const nb::list &entries) {
    const RecordKeys &keys = RecordKeys::get();
    std::vector<memory::MemoryText> out;
    out.reserve(entries.size());
    for (nb::handle record : entries) {
        nb::object id = record_get(record, keys.id, Py_None);
        if (!truth(id)) continue;
        out.push_back(memory_text(record, id_key(id)));
    }
    return out;
}

// The semantic text of a record (an empty id: the record takes no part). A
// true id that is not text can have no stored vector; embedding it fails the
// search as our add_vector's argument check would.
inline memory::MemoryText semantic_text(nb::handle record, bool auto_embed) {
    nb::object id = record_get(record, RecordKeys::get().id, Py_None);
    if (!truth(id)) return {};
    if (PyUnicode_Check(id.ptr())) return memory_text(record, from_py_str(id));
    if (auto_embed && truth(memory_text_of(record))) raise_arg_type("entry_id", "str", id);
    return {};
}

// --- Keyword fields ---

// `value.lower()` into `out`: natively for text, else through the value's
// own method (whose error, such as a missing attribute, is the host's). With
// no `out` the value is only checked: text needs no work then.
inline void lower_into(nb::handle value, std::string *out) {
    PyObject *raw = value.ptr();
    if (PyUnicode_CheckExact(raw)) {
        if (!out) return;
        if (PyUnicode_IS_ASCII(raw)) {
            const char *data = static_cast<const char *>(PyUnicode_DATA(raw));
            out->assign(data, static_cast<size_t>(PyUnicode_GET_LENGTH(raw)));
            for (char &c : *out) c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26u ? 32 : 0));
        } else {
            *out = text::lower(from_py_str(value));
        }
        return;
    }
    nb::object lowered = call_method(nb::handle(raw), "lower");
    if (!PyUnicode_Check(lowered.ptr())) {
        bool bytes_like = PyBytes_Check(lowered.ptr()) || PyByteArray_Check(lowered.ptr());
        throw TypeError(bytes_like ? std::string("a bytes-like object is required, not 'str'")
                                   : "argument of type '" + tv::bind::type_name(lowered) +
                                         "' is not a container or iterable");
    }
    if (out) *out = from_py_str(lowered);
}

// `[item.lower() for item in value]` into `out` (resized to the items), or
// only checked when `out` is null.
inline void lower_items_into(nb::handle value, std::vector<std::string> *out) {
    size_t n = 0;
    auto put = [&](nb::handle item) {
        if (out && out->size() <= n) out->emplace_back();
        lower_into(item, out ? &(*out)[n] : nullptr);
        ++n;
    };
    if (PyList_CheckExact(value.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) put(PyList_GET_ITEM(value.ptr(), i));
    } else {
        nb::object items = checked(PyObject_GetIter(value.ptr()));
        while (PyObject *item = PyIter_Next(items.ptr())) put(nb::steal(item));
        raise_if_python_error();
    }
    if (out) out->resize(n);
}

// 1 + importance, as the score is multiplied by it.
inline double importance_factor(nb::handle importance) {
    PyObject *raw = importance.ptr();
    if (PyFloat_CheckExact(raw)) return 1.0 + PyFloat_AS_DOUBLE(raw);
    static nb::handle one = nb::int_(1).release(), one_float = nb::float_(1.0).release();
    nb::object sum = checked(PyNumber_Add(one.ptr(), raw));
    if (PyLong_Check(sum.ptr())) {
        double factor = PyLong_AsDouble(sum.ptr());
        if (factor == -1.0) raise_if_python_error();
        return factor;
    }
    nb::object product = checked(PyNumber_Multiply(one_float.ptr(), sum.ptr()));
    double factor = PyFloat_AsDouble(product.ptr());
    if (factor == -1.0) raise_if_python_error();
    return factor;
}

// `fields` of a record, read as the host's keyword loop reads it (so a
// malformed record fails as that loop would). Keywords, persons and topic are
// kept only when `full`, otherwise only checked. `no_items` is the empty
// list a record without keywords or persons hands back.
inline void read_keyword_fields(nb::handle record, bool full, nb::handle no_items, memory::KeywordFields &fields) {
    const RecordKeys &keys = RecordKeys::get();
    static nb::handle empty = nb::str("").release(), half = nb::float_(0.5).release();
    lower_items_into(record_get(record, keys.keywords, no_items), full ? &fields.keywords : nullptr);
    lower_items_into(record_get(record, keys.persons, no_items), full ? &fields.persons : nullptr);
    lower_into(record_get(record, keys.topic, empty), full ? &fields.topic : nullptr);
    fields.importance_factor = importance_factor(record_get(record, keys.importance, half));
    fields.complete = full;
}

// The error being handled, kept in `slot` to be raised by the search that
// comes to it: a Python error as the engine carries foreign errors.
inline void keep_error(std::exception_ptr &slot) {
    try {
        throw;
    } catch (nb::python_error &e) {
        try {
            throw_foreign(e);
        } catch (...) {
            slot = std::current_exception();
        }
    } catch (...) {
        slot = std::current_exception();
    }
}

// What a search reads of the records.
struct Reading {
    bool semantic = true;
    bool keyword = true;
    // Keyword fields are kept in full only for records whose text holds a
    // word of this query (the others are only checked); null: for every record.
    const memory::KeywordQuery *for_query = nullptr;
};

// The caller's memory list read once for the searches. A record that cannot
// be read leaves its error in the set, for the pass that would read it.
inline memory::MemorySet read_memories(const nb::list &memories, bool auto_embed, const Reading &reading) {
    memory::MemorySet set;
    nb::object no_items = checked(PyList_New(0));
    const size_t n = memories.size();
    if (reading.semantic) set.texts.resize(n);
    if (reading.keyword) set.fields.resize(n);
    for (size_t i = 0; i < n && i < memories.size(); ++i) {
        nb::handle record = PyList_GET_ITEM(memories.ptr(), static_cast<Py_ssize_t>(i));
        if (reading.semantic && !set.semantic_error) {
            try {
                set.texts[i] = semantic_text(record, auto_embed);
            } catch (...) {
                keep_error(set.semantic_error);
            }
        }
        if (reading.keyword && !set.keyword_error) {
            try {
                memory::KeywordFields &fields = set.fields[i];
                lower_into(memory_text_of(record), &fields.text);
                bool full = !reading.for_query || reading.for_query->text_matches(fields.text) > 0;
                read_keyword_fields(record, full, no_items, fields);
            } catch (...) {
                keep_error(set.keyword_error);
            }
        }
    }
    return set;
}

// Completes the keyword fields of the records that `query` will score, in a
// set read for another query.
inline void complete_for(memory::MemorySet &set, const nb::list &memories, const memory::KeywordQuery &query) {
    if (query.empty() || set.keyword_error) return;
    nb::object no_items = checked(PyList_New(0));
    for (size_t i = 0; i < set.fields.size() && i < memories.size(); ++i) {
        memory::KeywordFields &fields = set.fields[i];
        if (fields.complete || query.text_matches(fields.text) == 0) continue;
        read_keyword_fields(PyList_GET_ITEM(memories.ptr(), static_cast<Py_ssize_t>(i)), true, no_items, fields);
    }
}

// --- Hybrid ids ---

// A key that tells apart the ids the host's dict tells apart (text, and the
// repr of any other hashable value); empty when the id is false.
inline std::string hybrid_id(nb::handle record) {
    nb::object id = record_get(record, RecordKeys::get().id, Py_None);
    if (!truth(id)) return std::string();
    if (PyUnicode_Check(id.ptr())) return "s" + from_py_str(id);
    if (PyObject_Hash(id.ptr()) == -1) throw nb::python_error();
    return "r" + from_py_str(nb::repr(id));
}

// A new dict of the record's keys, then `updates` set in order (a key the
// record holds keeps its place).
inline nb::dict hit_dict(nb::handle record, std::initializer_list<std::pair<const char *, double>> updates) {
    nb::dict hit = nb::steal<nb::dict>(checked(PyDict_New()).release());
    if (PyDict_Merge(hit.ptr(), record.ptr(), 1) < 0) throw nb::python_error();
    for (const auto &[key, value] : updates) hit[key] = nb::float_(value);
    return hit;
}

}  // namespace tv::bind::embedbank
