/*
 * Chooses the adapters one engine call works through. The store is chosen when the call is made:
 * natively when native() accepts it for the listed operations, and through its Python methods
 * otherwise. The object store is opened only when the engine first asks for history. Both stay in
 * Parts until the call ends, so a store or _dag set meanwhile does not change what the call uses.
 */
#include "bind/edge/atlas.hpp"

#include "bind/adapters/coding_store.hpp"
#include "bind/adapters/object_store.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "layers/object_store.hpp"
#include "layers/object_store_history.hpp"

namespace tv::bind {

using namespace nb::literals;

// Returns the cached _dag when one is set. Otherwise it tries each history module in turn, moving
// on only after ImportError or AttributeError, and builds the class at the store's root_path
// joined with kHistoryFolder, caching it. When no module imports, None is returned uncached, so
// the next call tries again.
Held bind_dag(SourceatlasObject &self) {
    Held held = self.dag.get();
    if (!held.is_none()) return held;
    nb::object cls;
    for (const char *module : coding::kHistoryModules) {
        try {
            cls = import_from(module, coding::kHistoryClass);
            break;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
    }
    if (!cls.is_valid()) return Held::borrow(Py_None);
    Held store = self.store.get();
    nb::object root = true_divide(attr(store, "root_path"), to_py_str(coding::kHistoryFolder));
    auto dag = call_object(cls, "root_path"_a = str_of(root));
    self.dag.set(dag);
    return dag;
}

struct AtlasCall::Parts {
    Chosen<coding::AtlasStore, coding::NativeAtlasStore, adapters::PyCodingStore> store;
    Chosen<layers::AgentHistory, layers::NativeHistory, adapters::PyObjectStore> history;
};

AtlasCall::AtlasCall(SourceatlasObject &self) : self_(self), parts_(std::make_unique<Parts>()) {
    // An operation set on the store object itself is called through Python, override and all.
    auto &store = parts_->store;
    store.hold(self.store.get());
    auto *ours = native<coding::CodingContextStore>(
        store.held(), {"_load_agent_data", "get_stats", "get_token_savings_report", "store_file_context", "delete_context"});
    if (ours)
        store.use_native(*ours, tokens_per_char());
    else
        store.use_foreign(store.held());
}

AtlasCall::~AtlasCall() = default;

coding::AtlasStore &AtlasCall::store() { return *parts_->store; }

layers::AgentHistory *AtlasCall::history() {
    // The first successful choice is kept, so later requests in the same call reuse it. A None dag
    // gives nullptr, and the engine then runs without history.
    return call_foreign([&]() -> layers::AgentHistory * {
        auto &history = parts_->history;
        if (history) return history.get();  // the object store this call started with
        Held dag = bind_dag(self_);
        if (dag.is_none()) return nullptr;
        return &history.choose<layers::ObjectStore>(
            dag, {"set_agent", "reset", "add", "commit", "log", "export_state", "diff"});
    });
}

}  // namespace tv::bind
