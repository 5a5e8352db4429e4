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

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/sinks.hpp"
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
    static FolderTable held;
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

// Any store object, called through its Python methods.
class PyFolderBank final : public tv::memory::FolderBank {
public:
    explicit PyFolderBank(nb::handle store) : store_(store) {}

    Value list(RecordKind kind, const std::string &agent_id, const std::string &word,
               std::optional<int64_t> limit) override {
        return call_foreign([&] {
            nb::str agent = to_py_str(agent_id), type = to_py_str(word);
            // All of a folder's records: as many as the store counts.
            nb::object n = limit ? nb::object(nb::int_(*limit)) : store_.attr(operations(kind).count)(agent, type);
            return from_foreign(store_.attr(operations(kind).list)(agent, type, "limit"_a = n));
        });
    }
    std::vector<Value> counts(RecordKind kind, const std::string &agent_id,
                              const std::vector<std::string> &words) override {
        return call_foreign([&] {
            nb::str agent = to_py_str(agent_id);
            std::vector<Value> out;
            for (const std::string &word : words)
                out.push_back(from_foreign(store_.attr(operations(kind).count)(agent, to_py_str(word))));
            return out;
        });
    }
    Value list_agents() override {
        return call_foreign([&] { return from_foreign(store_.attr("list_agents")()); });
    }
    Value add_memory(const std::string &agent_id, const std::string &content, const std::string &memory_type,
                     const Value &metadata) override {
        return call_foreign([&] {
            return from_foreign(store_.attr("add_memory")("agent_id"_a = to_py_str(agent_id),
                                                          "content"_a = to_py_str(content),
                                                          "memory_type"_a = to_py_str(memory_type),
                                                          "metadata"_a = to_python(metadata)));
        });
    }
    Value add_document(const std::string &agent_id, const std::string &filename, const std::string &content,
                       const std::string &folder, const Value &metadata) override {
        return call_foreign([&] {
            return from_foreign(store_.attr("add_document")(
                "agent_id"_a = to_py_str(agent_id), "filename"_a = to_py_str(filename),
                "content"_a = to_py_str(content), "folder"_a = to_py_str(folder), "metadata"_a = to_python(metadata)));
        });
    }
    Value remove(RecordKind kind, const std::string &agent_id, const std::string &id) override {
        return call_foreign(
            [&] { return from_foreign(store_.attr(operations(kind).remove)(to_py_str(agent_id), to_py_str(id))); });
    }

private:
    nb::handle store_;
};

// FOLDER_PERMISSIONS[folder_type].<actor>_<action>, false for anything the
// table does not cover (an unhashable folder_type included).
inline bool check_permission(nb::handle folder_type, const std::string &actor, const std::string &action) {
    if ((actor != "user" && actor != "agent") || (action != "read" && action != "write" && action != "delete"))
        return false;
    nb::object permissions = nb::borrow(table().module_dict)["FOLDER_PERMISSIONS"];
    PyObject *entry = PyObject_GetItem(permissions.ptr(), folder_type.ptr());
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError) && !PyErr_ExceptionMatches(PyExc_TypeError))
            throw nb::python_error();
        PyErr_Clear();
        return false;
    }
    nb::object flag = nb::steal(entry).attr((actor + "_" + action).c_str());
    return truth(flag);
}

class TablePermits final : public tv::memory::FolderPermits {
public:
    bool allows(size_t folder, const std::string &actor, const std::string &action) override {
        return call_foreign([&] { return check_permission(table().folder_types[folder], actor, action); });
    }
};

// The engine's view of one call, over the store object held now.
class Call {
public:
    explicit Call(nb::handle store) : py_store_(store) {
        // Our own store is read natively unless a reading operation was set on the object itself.
        auto *ours = tv::bind::ours_as_is<tv::memory::Recallbank>(
            store, {"list_memories", "list_documents", "list_checkpoints", "list_logs", "count_memories",
                         "count_documents", "count_checkpoints", "count_logs", "list_agents"});
        if (ours) native_store_.emplace(*ours, py_store_);
        store_ = native_store_ ? static_cast<tv::memory::FolderBank *>(&*native_store_) : &py_store_;
    }

    // Runs engine work with the GIL released; the adapters take it back.
    template <class F>
    nb::object run(F &&work) {
        tv::memory::Folderatlas view{*store_, permits_, tv::bind::python_sink()};
        Value result;
        {
            nb::gil_scoped_release release;
            result = work(view);
        }
        return to_python(result);
    }

private:
    PyFolderBank py_store_;
    std::optional<tv::memory::NativeFolderBank> native_store_;
    tv::memory::FolderBank *store_;
    TablePermits permits_;
};

}  // namespace tv::bind::folderatlas
