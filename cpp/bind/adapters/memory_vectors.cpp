/*
 * Adapts a host memory vector store, or a caller's list of memory records, to the engine's vector
 * interface. One constructor sits over our own store object and reaches only its `_load_vectors`
 * and `_save_vectors` steps. The other holds a module, a tuple snapshot of the records and an
 * embedding client. PyRecords lets the shared rules in memory::records read that snapshot field by
 * field, and hits() turns the engine's search hits back into dicts. embed_query must run before
 * similarity, since it sets the client, query vector and `create_vector` that similarity uses.
 */
#include "bind/adapters/memory_vectors.hpp"

#include <iterator>
#include <utility>

#include "bind/adapters/embedding_client.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "memory/embedbank/records.hpp"

namespace tv::bind::adapters {

namespace {

using memory::records::Field;
using memory::records::Missing;

// Interned key strings of the fields read, and what a record without one gives.
struct RecordKeys {
    // Indexed by the integer value of Field, one interned key for each entry of kFieldKeys.
    nb::object keys[std::size(memory::records::kFieldKeys)];
    nb::object empty_text = nb::str(""), default_importance = nb::float_(memory::kDefaultImportance),
               one = nb::int_(1), unit = nb::float_(1);
    RecordKeys() {
        for (size_t i = 0; i < std::size(keys); ++i) keys[i] = to_py_str(memory::records::kFieldKeys[i]);
    }
    // Built on first call, which creates Python objects and so needs the GIL held; every caller
    // shown reaches it inside call_foreign.
    static const RecordKeys &get() {
        static const RecordKeys *keys = new RecordKeys();  // kept for the life of the process
        return *keys;
    }
};

// record.get(key, default)
Held record_get(nb::handle record, nb::handle key, nb::handle fallback) {
    // An exact dict is read natively without running caller code, and dict_get's invalid result
    // means the key is absent; subclasses and other objects go through their own `get`.
    if (PyDict_CheckExact(record.ptr())) {
        nb::object found = dict_get(record, key);
        return found.is_valid() ? Held(std::move(found)) : Held::borrow(fallback);
    }
    return call_method(record, "get", key, fallback);
}

// `value.lower()` into `out`: natively for text, else through the value's
// own method (whose error, such as a missing attribute, is the host's). With
// no `out` the value is only checked: text needs no work then.
void lower_into(nb::handle value, std::string *out) {
    PyObject *raw = value.ptr();
    if (PyUnicode_CheckExact(raw)) {
        if (!out) return;
        // ASCII-only text is lowered byte by byte: the difference is cast to unsigned char, so one
        // compare tests both bounds. 'Z' gives 25 < 26 and becomes 'z'; '@' gives -1, which wraps
        // to 255 and stays as it is.
        if (PyUnicode_IS_ASCII(raw)) {
            const char *data = static_cast<const char *>(PyUnicode_DATA(raw));
            out->assign(data, static_cast<size_t>(PyUnicode_GET_LENGTH(raw)));
            for (char &c : *out) c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26u ? 32 : 0));
        } else {
            *out = text::lower(from_py_str(value));
        }
        return;
    }
    auto lowered = call_method(nb::handle(raw), "lower");
    // A non-text result of `lower()` is refused with the host's own TypeError text, chosen by
    // whether the result is bytes-like.
    if (!PyUnicode_Check(lowered.ptr())) {
        bool bytes_like = PyBytes_Check(lowered.ptr()) || PyByteArray_Check(lowered.ptr());
        throw TypeError(bytes_like ? std::string("a bytes-like object is required, not 'str'")
                                   : "argument of type '" + tv::bind::type_name(lowered) +
                                         "' is not a container or iterable");
    }
    // Even with no `out`, the value's own `lower()` has already run, so its errors still reach the
    // caller.
    if (out) *out = from_py_str(lowered);
}

// Record `i` of a snapshot of the caller's list: caller code run between two
// reads (a record's own `get`, `lower`, `__add__`) cannot change it.
nb::handle record_at(nb::handle records, size_t i) { return PyTuple_GET_ITEM(records.ptr(), Py_ssize_t(i)); }

// The host's memory records, for the engine's reading rules (memory/embedbank/records.hpp).
struct PyRecords {
    using Value = Held;
    nb::handle list;  // a snapshot (a tuple) of the caller's records
    // One fresh empty list per PyRecords, shared as the fallback by every record that lacks the
    // field.
    nb::object no_items = checked(PyList_New(0));  // what a record without keywords or persons gives

    size_t size() const { return static_cast<size_t>(PyTuple_GET_SIZE(list.ptr())); }
    // The fallback follows the field's Missing kind: a field whose kind is empty_list gets
    // `no_items`, and Missing::none leaves None.
    Held get(size_t i, Field field) const {
        const RecordKeys &keys = RecordKeys::get();
        nb::handle fallback = Py_None;
        switch (memory::records::missing_value(field)) {
            case Missing::none: break;
            case Missing::empty_text: fallback = keys.empty_text; break;
            case Missing::empty_list: fallback = no_items; break;
            case Missing::default_importance: fallback = keys.default_importance; break;
        }
        return record_get(record_at(list, i), keys.keys[static_cast<int>(field)], fallback);
    }
    static bool truth(nb::handle v) { return tv::bind::truth(v); }
    static bool is_text(nb::handle v) { return PyUnicode_Check(v.ptr()); }
    static std::string text(nb::handle v) { return from_py_str(v); }
    static std::string type_name(nb::handle v) { return tv::bind::type_name(v); }
    // Text as it is, numbers and booleans as their JSON text; any other key cannot be written.
    static std::string key_text(nb::handle id) {
        if (PyUnicode_Check(id.ptr())) return from_py_str(id);
        if (PyBool_Check(id.ptr()) || PyLong_Check(id.ptr()) || PyFloat_Check(id.ptr())) {
            nb::dict holder;
            dict_set(holder, id, nb::none());
            return from_python(holder).as_object().items().front().first;
        }
        throw TypeError("keys must be str, int, float, bool or None, not " + tv::bind::type_name(id));
    }
    static void lower(nb::handle v, std::string *out) { lower_into(v, out); }
    static void lower_items(nb::handle value, std::vector<std::string> *out) {
        // Strings already in `out` are reused by position and the vector grows only when needed;
        // the final resize drops any left over from a longer earlier list. With no `out`, each
        // item is only checked.
        size_t n = 0;
        auto put = [&](nb::handle item) {
            if (out && out->size() <= n) out->emplace_back();
            lower_into(item, out ? &(*out)[n] : nullptr);
            ++n;
        };
        if (PyList_CheckExact(value.ptr()))
            list_walk(value, put);
        else
            for (nb::handle item : iterate(value)) put(item);
        if (out) out->resize(n);
    }
    // Only an exact float counts; ints and float subclasses give nullopt and are left to the
    // engine's other paths.
    static std::optional<double> exact_real(nb::handle v) {
        if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
        return std::nullopt;
    }
    static nb::object one() { return RecordKeys::get().one; }
    static nb::object add(nb::handle a, nb::handle b) { return tv::bind::add(a, b); }
    // Ints convert directly; any other sum is multiplied by the float 1 so the host's own
    // arithmetic decides the result before it becomes a double.
    static double multiplier(nb::handle sum) {
        if (PyLong_Check(sum.ptr())) return int_as_double(sum);
        nb::object product = multiply(RecordKeys::get().unit, sum);
        return as_double(product);
    }
    // A Python error as the engine carries foreign errors.
    static std::exception_ptr current_error() {
        try {
            throw;
        } catch (nb::python_error &e) {
            try {
                throw_foreign(e);
            } catch (...) {
                return std::current_exception();
            }
        } catch (...) {
            return std::current_exception();
        }
    }
};

}  // namespace

// Holds only a handle to `self`; steps_ records whether `_load_vectors` or `_save_vectors` is
// replaced.
PyMemoryVectors::PyMemoryVectors(Steps, nb::handle self)
    : self_(self), steps_(std::in_place, self, nb::type<memory::LocalEmbedbank>(),
                          std::initializer_list<const char *>{"_load_vectors", "_save_vectors"}) {}

// The records are snapshotted here, so later changes to the caller's list do not reach any
// reading.
PyMemoryVectors::PyMemoryVectors(nb::handle module, nb::handle memories, std::shared_ptr<layers::EmbeddingClient> client)
    : module_(nb::borrow(module)), memories_(snapshot(memories)), client_(std::move(client)) {}

// Only the module form holds references, so only it takes the GIL to release them.
PyMemoryVectors::~PyMemoryVectors() {
    if (!store_.is_valid() && !module_.is_valid()) return;  // our own steps hold no reference
    HeldGil gil;
    store_.reset();
    module_.reset();
    memories_.reset();
    foreign_client_.reset();
    query_vector_.reset();
    create_vector_.reset();
}

void PyMemoryVectors::add(const std::string &agent_id, const std::string &memory_id, const std::string &text) {
    call_foreign([&] { call_method(store_, "add_vector", agent_id, memory_id, text); });
}

void PyMemoryVectors::remove(const std::string &agent_id, const std::string &memory_id) {
    call_foreign([&] { call_method(store_, "delete_vector", agent_id, memory_id); });
}

memory::VectorMap PyMemoryVectors::load(const std::string &agent_id) {
    return memory::VectorMap::from_value(ask(self_, "_load_vectors", agent_id));
}

bool PyMemoryVectors::save(const std::string &agent_id, const memory::VectorMap &vectors) {
    return call_foreign([&] {
        auto saved = call_method(self_, "_save_vectors", agent_id, vectors_to_python(vectors));
        // Only an explicit False counts as a failed save; None or any other return counts as
        // saved.
        return !saved.is(Py_False);
    });
}

size_t PyMemoryVectors::size() {
    return static_cast<size_t>(PyTuple_GET_SIZE(memories_.ptr()));
}

memory::MemorySet PyMemoryVectors::read(bool auto_embed, const memory::Reading &reading) {
    return call_foreign([&] {
        PyRecords records{memories_};
        return memory::records::read_memories(records, auto_embed, reading);
    });
}

void PyMemoryVectors::complete_for(memory::MemorySet &set, const memory::KeywordQuery &query) {
    call_foreign([&] {
        PyRecords records{memories_};
        memory::records::complete_for(records, set, query);
    });
}

// Text, and the repr of any other hashable value.
std::string PyMemoryVectors::merge_key(size_t index) {
    return call_foreign([&] {
        Held id = record_get(record_at(memories_, index), RecordKeys::get().keys[int(Field::id)], Py_None);
        if (!truth(id)) return std::string();
        // Appended, not "s" + text: GCC 12 takes that for an overlapping copy (-Wrestrict).
        std::string key;
        if (PyUnicode_Check(id.ptr())) return key.append("s").append(from_py_str(id));
        hash_of(id);
        return key.append("r").append(from_py_str(repr_of(id)));
    });
}

// Sets the state similarity reads; calling similarity before this leaves those objects unset.
void PyMemoryVectors::embed_query(const std::string &query) {
    call_foreign([&] {
        foreign_client_ = python_embedding_client(client_);
        query_vector_ = call_method(foreign_client_, "embed", query);
        create_vector_ = attr(module_, "create_vector");
    });
}

// Each stored embedding becomes a host vector through the module's `create_vector`, then the
// client's `cosine_similarity` compares it with the query vector.
double PyMemoryVectors::similarity(const Embedding &stored) {
    return call_foreign([&] {
        auto vector = call_object(create_vector_, embedding_to_python(stored));
        auto result = call_method(foreign_client_, "cosine_similarity", query_vector_, vector);
        return as_double(result);
    });
}

// Each hit becomes a new dict: the record's fields are copied in first, then the hit's scores are
// set over them, so a score key replaces the record's own value.
nb::list PyMemoryVectors::hits(const std::vector<memory::SearchHit> &found) const {
    nb::list out;
    for (const memory::SearchHit &hit : found) {
        nb::dict copy = nb::steal<nb::dict>(checked(PyDict_New()).release());
        dict_merge(copy, record_at(memories_, hit.index));
        for (const auto &[key, score] : hit.scores) dict_set(copy, key, nb::float_(score));
        out.append(copy);
    }
    return out;
}

std::vector<memory::MemoryText> memory_batch(nb::handle entries) {
    // The snapshot stays alive in `now` while `records` reads it through a bare handle.
    const Held now = snapshot(entries);  // the records read: held for the whole reading
    PyRecords records{now};
    return memory::records::batch_records(records);
}

nb::dict vectors_to_python(const memory::VectorMap &map) {
    PauseCollector pause;
    nb::dict out;
    for (const memory::VectorMap::Entry &entry : map.entries())
        dict_set(out, to_py_str(entry.key), embedding_to_python(entry.vector));
    return out;
}

}  // namespace tv::bind::adapters
