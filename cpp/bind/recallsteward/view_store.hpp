// The memory store the manager's views read, as one call sees it: our own
// store as it is read in place, any other store (or ours with one of the
// operations replaced) through its Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include "bind/adapters/memory_store.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/stopwords.hpp"
#include "memory/recallsteward_answers.hpp"

namespace tv::bind::recallsteward {

namespace nb = nanobind;
namespace steward = memory::steward;

// Our own store as it is, for the views and the export; nullptr when it is
// to be called through Python.
inline memory::Recallbank *read_natively(nb::handle store) {
    return native<memory::Recallbank>(store, {"list_memories", "count_memories", "search_memory", "export_memories"});
}

// The views' store for one call, chosen with the GIL held. The stop words
// are read (for a search) only from our own store.
struct ViewStoreCall {
    Chosen<steward::ViewStore, steward::BankViewStore, adapters::PyMemoryStore> store;

    explicit ViewStoreCall(nb::handle manager_store, bool searches = false) {
        store.hold(manager_store);
        if (memory::Recallbank *bank = read_natively(store.held()))
            store.use_native(*bank, searches ? stopwords_of(store.held()) : memory::StopWords{});
        else
            store.use_foreign(store.held());
    }
    steward::ViewStore &operator*() { return *store; }
};

}  // namespace tv::bind::recallsteward
