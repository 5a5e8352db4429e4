// One call of the memory folder view on a store object: our own memory
// store is read natively, any other store object (and every addition and
// deletion) through its Python methods; the permission table is the folder
// view module's FOLDER_PERMISSIONS as it stands at each check. Used by the
// view's own methods and by callers that hold our view as it is.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/py_call.hpp"
#include "core/lifetime.hpp"
#include "core/value.hpp"
#include "memory/folderatlas.hpp"
#include "memory/recallbank.hpp"

namespace tv::bind::folderatlas {

namespace nb = nanobind;
using namespace nb::literals;
using memory::RecordKind;

// The folder view module's dict and its FolderType members in table order,
// held for the process by each module that makes calls.
struct FolderTable {
    nb::handle module_dict;
    nb::handle folder_types[memory::kFixedFolders];

    // Takes them from the folder view module (its FolderType made).
    void hold(nb::handle module) {
        module_dict = nb::object(module.attr("__dict__")).release();
        nb::object folder_type = module.attr("FolderType");
        for (size_t i = 0; i < memory::kFixedFolders; ++i)
            folder_types[i] = nb::object(folder_type.attr(memory::fixed_folders()[i].name)).release();
    }
};

inline FolderTable &table() {
    static FolderTable &held = lifetime::immortal<FolderTable>();
    return held;
}

struct StoreOperations {
    const char *list, *count, *remove;
};

inline StoreOperations operations(RecordKind kind) {
    switch (kind) {
        case RecordKind::Memories: return {"list_memories", "count_memories", "delete_memory"};
        case RecordKind::Documents: return {"list_documents", "count_documents", "delete_document"};
        case RecordKind::Checkpoints: return {"list_checkpoints", "count_checkpoints", "delete_checkpoint"};
        case RecordKind::Logs: return {"list_logs", "count_logs", "delete_log"};
    }
    return {};
}

// How a caller's store's records reach the engine: as stored (what the
// store's JSON writing makes of them, which a read of a record shows) or as
// printed (the values the store returned, as the host's str() shows them,
// which a listing measures and names by).
enum class RecordForm { AsStored, AsPrinted };

// Whether the engine holds the value exactly, so that it prints as the host
// prints it: text, numbers, None, and lists and dicts (with text keys) of them.
inline bool held_exactly(nb::handle v, int depth = 0) {
    PyObject *o = v.ptr();
    if (o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o))
        return true;
    if (depth > 64) return false;
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i)
            if (!held_exactly(PyList_GET_ITEM(o, i), depth + 1)) return false;
        return true;
    }
    if (!PyDict_CheckExact(o)) return false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(o, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || !held_exactly(value, depth + 1)) return false;
    return true;
}

// One field of a record as a listing reads it. A value the engine cannot
// hold exactly becomes its str() text where the listing prints or measures
// it, and a stand-in that is no text or number where the listing needs one,
// so the record is left out as the host leaves it out.
inline Value printed_field(std::string_view key, nb::handle v) {
    if (held_exactly(v)) return from_python(v);
    if (std::optional<Value> stand_in = memory::listing_stand_in(key, [&] { return truth(v); }))
        return std::move(*stand_in);
    return Value(from_py_str(nb::str(v)));
}

// A store's records as a listing reads them (see RecordForm); anything but a
// list is left to the engine to report.
inline Value printed_records(nb::handle records) {
    if (!PyList_Check(records.ptr())) return from_foreign(records);
    Array out;
    for (nb::handle record : nb::borrow<nb::list>(records)) {
        Object fields;
        if (PyDict_Check(record.ptr())) {
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(record.ptr(), &pos, &key, &value))
                if (PyUnicode_CheckExact(key)) {
                    std::string name = from_py_str(key);
                    fields.set(name, printed_field(name, value));
                }
            out.push_back(Value(std::move(fields)));
        } else {
            out.push_back(Value());  // no record: the listing leaves it out
        }
    }
    return Value(std::move(out));
}

// Any store object, called through its Python methods.
class PyFolderBank final : public tv::memory::FolderBank {
public:
    PyFolderBank(nb::handle store, RecordForm form) : store_(nb::borrow(store)), form_(form) {}

    Value list(RecordKind kind, const std::string &agent_id, const std::string &word,
               std::optional<int64_t> limit) override {
        return call_foreign([&] {
            nb::str agent = to_py_str(agent_id), type = to_py_str(word);
            // All of a folder's records: as many as the store counts.
            nb::object n =
                limit ? nb::object(nb::int_(*limit)) : call_method(store_, operations(kind).count, agent, type);
            nb::object records = call_method(store_, operations(kind).list, agent, type, "limit"_a = n);
            return form_ == RecordForm::AsPrinted ? printed_records(records) : from_foreign(records);
        });
    }
    std::vector<Value> counts(RecordKind kind, const std::string &agent_id,
                              const std::vector<std::string> &words) override {
        return call_foreign([&] {
            nb::str agent = to_py_str(agent_id);
            std::vector<Value> out;
            for (const std::string &word : words)
                out.push_back(from_foreign(call_method(store_, operations(kind).count, agent, to_py_str(word))));
            return out;
        });
    }
    Value list_agents() override {
        return call_foreign([&] { return from_foreign(call_method(store_, "list_agents")); });
    }
    Value add_memory(const std::string &agent_id, const std::string &content, const std::string &memory_type,
                     const Value &metadata) override {
        return call_foreign([&] {
            return from_foreign(call_method(store_, "add_memory", "agent_id"_a = to_py_str(agent_id),
                                            "content"_a = to_py_str(content), "memory_type"_a = to_py_str(memory_type),
                                            "metadata"_a = to_python(metadata)));
        });
    }
    Value add_document(const std::string &agent_id, const std::string &filename, const std::string &content,
                       const std::string &folder, const Value &metadata) override {
        return call_foreign([&] {
            return from_foreign(call_method(store_, "add_document", "agent_id"_a = to_py_str(agent_id),
                                            "filename"_a = to_py_str(filename), "content"_a = to_py_str(content),
                                            "folder"_a = to_py_str(folder), "metadata"_a = to_python(metadata)));
        });
    }
    Value remove(RecordKind kind, const std::string &agent_id, const std::string &id) override {
        return call_foreign([&] {
            return from_foreign(call_method(store_, operations(kind).remove, to_py_str(agent_id), to_py_str(id)));
        });
    }

private:
    nb::object store_;  // held for the call: another thread may replace the view's store meanwhile
    RecordForm form_;
};

// FOLDER_PERMISSIONS[folder_type].<actor>_<action>, false for anything the
// table does not cover (an unhashable folder_type included).
inline bool check_permission(nb::handle folder_type, const std::string &actor, const std::string &action) {
    std::optional<std::string> flag_name = memory::permission_flag(actor, action);
    if (!flag_name) return false;
    nb::object permissions = nb::borrow(table().module_dict)["FOLDER_PERMISSIONS"];
    PyObject *entry = PyObject_GetItem(permissions.ptr(), folder_type.ptr());
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object flag = nb::steal(entry).attr(flag_name->c_str());
    return truth(flag);
}

class TablePermits final : public tv::memory::FolderPermits {
public:
    bool allows(size_t folder, const std::string &actor, const std::string &action) override {
        return call_foreign([&] { return check_permission(table().folder_types[folder], actor, action); });
    }
};

// The engine's view of one call, over the store object held now (and kept
// alive by the call, native part included).
class Call {
public:
    explicit Call(nb::handle store, RecordForm form = RecordForm::AsStored) {
        // Our own store is read natively unless a reading operation was set on the object itself;
        // its writes go through the object.
        store_.hold(store);
        PyFolderBank &writes = store_.use_foreign(store_.held(), form);
        auto *ours = tv::bind::native<tv::memory::Recallbank>(
            store_.held(), {"list_memories", "list_documents", "list_checkpoints", "list_logs", "count_memories",
                            "count_documents", "count_checkpoints", "count_logs", "list_agents"});
        if (ours) store_.use_native(*ours, writes);
    }

    // Runs engine work with the GIL released; the adapters take it back.
    template <class F>
    nb::object run(F &&work) {
        tv::memory::Folderatlas view{*store_, permits_, tv::bind::python_sink()};
        Value result;
        {
            ReleasedGil release;
            result = work(view);
        }
        return to_python(result);
    }

private:
    Chosen<tv::memory::FolderBank, tv::memory::NativeFolderBank, PyFolderBank> store_;
    TablePermits permits_;
};

}  // namespace tv::bind::folderatlas
