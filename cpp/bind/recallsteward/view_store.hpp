// The memory store the manager's views read, as one call sees it: our own
// store as it is read in place, any other store (or ours with one of the
// operations replaced) through its Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string>

#include "bind/edge/args.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/stopwords.hpp"
#include "memory/recallsteward_answers.hpp"

namespace tv::bind::recallsteward {

namespace nb = nanobind;
using namespace nb::literals;
namespace steward = memory::steward;

// A caller's memory store as the views read it.
class PyViewStore final : public steward::ViewStore {
public:
    explicit PyViewStore(nb::handle store) : store_(store) {}

    // A search_memory call's own depth, handed on as it came (any size).
    nb::object top_k;

    Value newest(const std::string &agent_id, int64_t limit) override {
        return call_foreign([&] {
            return from_foreign(
                call_method(result::list, store_, "list_memories", to_py_str(agent_id), "limit"_a = limit));
        });
    }
    Value count(const std::string &agent_id) override {
        return call_foreign([&] {
            return from_foreign(
                arg_int_object(call_method(store_, "count_memories", to_py_str(agent_id)), "return value"));
        });
    }
    Value search(const std::string &agent_id, const std::string &query, int64_t depth) override {
        return call_foreign([&] {
            nb::object k = top_k.is_valid() ? top_k : nb::int_(depth);
            return from_foreign(
                call_method(result::list, store_, "search_memory", to_py_str(agent_id), to_py_str(query), k));
        });
    }

private:
    nb::handle store_;  // held by the call
};

// Our own store as it is, for the views and the export; nullptr when it is
// to be called through Python.
inline memory::Recallbank *read_natively(nb::handle store) {
    return native<memory::Recallbank>(store, {"list_memories", "count_memories", "search_memory", "export_memories"});
}

// The views' store for one call, chosen with the GIL held. The stop words
// are read (for a search) only from our own store.
struct ViewStoreCall {
    Chosen<steward::ViewStore, steward::BankViewStore, PyViewStore> store;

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
