#include "bind/adapters/memory_store.hpp"

#include <utility>

#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"

namespace tv::bind::adapters {

using namespace nb::literals;
using memory::RecordKind;

namespace {

// The store's operations on each list, in RecordKind order.
struct RecordOperations {
    const char *list, *count, *remove;
} constexpr kOperations[] = {{"list_memories", "count_memories", "delete_memory"},
                             {"list_documents", "count_documents", "delete_document"},
                             {"list_checkpoints", "count_checkpoints", "delete_checkpoint"},
                             {"list_logs", "count_logs", "delete_log"}};
const RecordOperations &operations(RecordKind kind) { return kOperations[static_cast<size_t>(kind)]; }

// Whether the engine holds the value exactly, so that it prints as the host
// prints it: text, numbers, None, and lists and dicts (with text keys) of them.
bool held_exactly(nb::handle v, int depth = 0) {
    PyObject *o = v.ptr();
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o))
        return true;
    if (depth > 64) return false;
    bool exactly = true;
    if (PyList_CheckExact(o)) {
        list_walk(o, [&](nb::handle item) { exactly = exactly && held_exactly(item, depth + 1); });
        return exactly;
    }
    if (!PyDict_CheckExact(o)) return false;
    dict_walk(o, [&](nb::handle key, nb::handle value) {
        exactly = exactly && PyUnicode_CheckExact(key.ptr()) && held_exactly(value, depth + 1);
    });
    return exactly;
}

// One field of a record as a listing reads it. A value the engine cannot
// hold exactly becomes its str() text where the listing prints or measures
// it, and a stand-in that is no text or number where the listing needs one,
// so the record is left out as the host leaves it out.
Value printed_field(std::string_view key, nb::handle v) {
    if (held_exactly(v)) return from_python(v);
    if (std::optional<Value> stand_in = memory::listing_stand_in(key, [&] { return truth(v); }))
        return std::move(*stand_in);
    return Value(from_py_str(str_of(v)));
}

}  // namespace

// Printing a field runs the caller's code (`__bool__`, `__str__`), which may
// change the list or a record: both are read from copies that hold every
// record, key and value for the whole walk.
Value printed_records(nb::handle records) {
    if (!PyList_Check(records.ptr())) return from_foreign(records);
    Array out;
    for (nb::handle record : snapshot(records)) {
        if (!PyDict_Check(record.ptr())) {
            out.push_back(Value());  // no record: the listing leaves it out
            continue;
        }
        Object fields;
        for (nb::handle item : items_snapshot(record)) {
            PyObject *key = PyTuple_GET_ITEM(item.ptr(), 0);
            if (!PyUnicode_CheckExact(key)) continue;
            std::string name = from_py_str(key);
            fields.set(name, printed_field(name, PyTuple_GET_ITEM(item.ptr(), 1)));
        }
        out.push_back(Value(std::move(fields)));
    }
    return Value(std::move(out));
}

namespace {

// Runs `bind` with the GIL held; the host's ImportError makes the link unavailable.
template <class F>
void unless_missing(F &&bind) {
    try {
        bind();
    } catch (const std::exception &e) {
        if (!is_python_error(e, PyExc_ImportError)) throw;
        throw memory::LinkUnavailable(exception_text(e));
    }
}

}  // namespace

std::shared_ptr<PyMemoryStore> PyMemoryStore::lists_of(nb::handle self) {
    auto lists = std::make_shared<PyMemoryStore>(nb::handle());
    lists->store_ = self;
    std::initializer_list<const char *> steps{"_load_agent_data", "_save_agent_data", "_ensure_agent"};
    lists->list_steps_.emplace(self, nb::type<memory::Recallbank>(), steps);
    return lists;
}

void PyMemoryStore::bind_vector_store() {
    unless_missing([&] {
        nb::object getter = import_from("tarvoline_mcp.brisol.embedbank", "get_embedbank");
        const std::string &root = nb::inst_ptr<memory::Recallbank>(store_)->root_path();
        set_attr(store_, "_embedbank", call_object(getter, "root_path"_a = to_py_str(root)));
    });
}

void PyMemoryStore::bind_retriever(const std::function<void()> &vector_store) {
    using Search = memory::RecallbankSearch;
    unless_missing([&] {
        nb::object getter = import_from("tarvoline_mcp.brisol.blendfinder", "get_retriever");
        nb::object config_type = import_from("tarvoline_mcp.brisol.blendfinder", "RetrievalConfig");
        auto config = call_object(config_type, "semantic_weight"_a = Search::kSemanticWeight,
                                        "keyword_weight"_a = Search::kKeywordWeight, "enable_reflection"_a = false);
        vector_store();
        nb::object vectors = attr(store_, "_embedbank");
        set_attr(store_, "_blendfinder", call_object(getter, "embedbank"_a = vectors, "config"_a = config));
    });
}

Value PyMemoryStore::list(RecordKind kind, const std::string &agent_id, const std::string &word,
                          std::optional<int64_t> limit) {
    return call_foreign([&] {
        nb::str agent = to_py_str(agent_id), type = to_py_str(word);
        // All of a folder's records: as many as the store counts.
        Held n = limit ? Held(nb::int_(*limit)) : call_method(store_, operations(kind).count, agent, type);
        auto records = call_method(store_, operations(kind).list, agent, type, "limit"_a = n);
        return form == RecordForm::AsPrinted ? printed_records(records) : from_foreign(records);
    });
}

std::vector<Value> PyMemoryStore::counts(RecordKind kind, const std::string &agent_id,
                                         const std::vector<std::string> &words) {
    return call_foreign([&] {
        nb::str agent = to_py_str(agent_id);
        std::vector<Value> out;
        for (const std::string &word : words)
            out.push_back(from_foreign(call_method(store_, operations(kind).count, agent, word)));
        return out;
    });
}

Value PyMemoryStore::remove(RecordKind kind, const std::string &agent_id, const std::string &id) {
    return ask(store_, operations(kind).remove, agent_id, id);
}

}  // namespace tv::bind::adapters
