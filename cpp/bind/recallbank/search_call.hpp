// The memory store's vector and hybrid searches as one call of the binding:
// the retriever and the vector store are called through their Python
// methods, the keyword fallback natively unless a subclass replaced it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <utility>

#include "bind/adapters/memory_store.hpp"
#include "bind/adapters/retriever.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/stopwords.hpp"
#include "bind/edge/store.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallbank_search.hpp"

namespace tv::bind::recallbank {

namespace nb = nanobind;
using namespace nb::literals;

// One search of the store, made and run with the GIL held; the engine runs
// without it and the collaborators take it back.
class SearchCall {
public:
    // Checks the arguments; a Python collaborator is handed the objects as
    // they came (`top_k` as the exact int).
    SearchCall(memory::Recallbank &bank, nb::handle agent_id, nb::handle query, nb::handle top_k,
               nb::handle memory_type)
        : bank_(bank), store_(nb::find(&bank)) {
        query_.agent_id = arg_str(agent_id, "agent_id");
        query_.query = arg_str(query, "query");
        IntArg k = arg_int_bound(top_k, "top_k");
        query_.top_k = k.clamped;
        query_.memory_type = arg_str_or_none(memory_type, "memory_type");
        store_.agent_id = nb::borrow(agent_id);
        store_.query = nb::borrow(query);
        store_.top_k = k.exact;
        store_.memory_type = nb::borrow(memory_type);
        subclass_keyword_ = !own_step<memory::Recallbank>(store_.object(), "search_memory");
        if (!subclass_keyword_)
            our_keyword_.emplace(bank, [this] { return call_foreign([&] { return stopwords_of(store_.object()); }); });
    }
    // Its collaborators hold on to its arguments.
    SearchCall(const SearchCall &) = delete;
    SearchCall &operator=(const SearchCall &) = delete;

    using Search = memory::SearchAnswer (memory::RecallbankSearch::*)(const memory::MemoryQuery &);

    // The results, and whether the keyword search gave them.
    std::pair<Held, bool> run(Search search) {
        memory::MemoryKeywordSearch &keyword =
            subclass_keyword_ ? static_cast<memory::MemoryKeywordSearch &>(store_) : *our_keyword_;
        memory::RecallbankSearch searches{
            bank_,
            [this] { return call_foreign([&] { return store_.vectors_on(); }); },
            [this] { return ranking(&adapters::PyMemoryStore::blendfinder, "retrieve"); },
            [this] { return ranking(&adapters::PyMemoryStore::vectors, "semantic_search"); },
            keyword,
            python_sink()};
        switch (without_gil([&] { return (searches.*search)(query_); })) {
        case memory::SearchAnswer::no_memories:
            return {nb::list(), false};
        case memory::SearchAnswer::ranked:
            return {ranking_->hits, false};
        case memory::SearchAnswer::keyword:
            break;
        }
        return {subclass_keyword_ ? store_.keyword_hits : to_python(our_keyword_->hits), true};
    }

private:
    // The ranking path over the store's link `link` (bound on first need), if it has an object.
    memory::MemoryRanking *ranking(Held (adapters::PyMemoryStore::*link)(), const char *method) {
        return call_foreign([&]() -> memory::MemoryRanking * {
            Held target = (store_.*link)();
            if (target.is_none()) return nullptr;
            return &ranking_.emplace(std::move(target), method, store_.agent_id, store_.query, store_.top_k);
        });
    }

    memory::Recallbank &bank_;
    memory::MemoryQuery query_;
    adapters::PyMemoryStore store_;  // its links, and the keyword search when a subclass replaced it
    bool subclass_keyword_;
    std::optional<memory::BankKeywordSearch> our_keyword_;
    std::optional<adapters::PyRetriever> ranking_;
};

}  // namespace tv::bind::recallbank
