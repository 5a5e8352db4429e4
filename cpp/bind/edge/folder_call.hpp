// One call of the memory folder view on a store object: our own memory
// store is read natively, any other store object (and every addition and
// deletion) through its Python methods; the permission table is the folder
// view module's FOLDER_PERMISSIONS as it stands at each check. Used by the
// view's own methods and by callers that hold our view as it is.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "bind/adapters/memory_store.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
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
        module_dict = nb::object(attr(module, "__dict__")).release();
        nb::object folder_type = attr(module, "FolderType");
        for (size_t i = 0; i < memory::kFixedFolders; ++i)
            folder_types[i] = nb::object(attr(folder_type, memory::fixed_folders()[i].name)).release();
    }
};

inline FolderTable &table() {
    static FolderTable &held = lifetime::immortal<FolderTable>();
    return held;
}

using adapters::RecordForm;

// FOLDER_PERMISSIONS[folder_type].<actor>_<action>, false for anything the
// table does not cover (an unhashable folder_type included).
inline bool check_permission(nb::handle folder_type, const std::string &actor, const std::string &action) {
    std::optional<std::string> flag_name = memory::permission_flag(actor, action);
    if (!flag_name) return false;
    nb::object permissions = get_item(table().module_dict, "FOLDER_PERMISSIONS");
    nb::object entry;
    try {
        entry = get_item(permissions, folder_type);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
        return false;
    }
    nb::object flag = attr(entry, flag_name->c_str());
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
        adapters::PyMemoryStore &writes = store_.use_foreign(store_.held(), form);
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
    Chosen<tv::memory::FolderBank, tv::memory::NativeFolderBank, adapters::PyMemoryStore> store_;
    TablePermits permits_;
};

}  // namespace tv::bind::folderatlas
