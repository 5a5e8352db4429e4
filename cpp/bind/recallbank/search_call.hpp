// The memory store's vector and hybrid searches as one call of the binding:
// the retriever and the vector store are called through their Python
// methods, the keyword fallback natively unless a subclass replaced it.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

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

// The call's own argument objects: a Python collaborator is handed them as
// they came.
struct SearchArgs {
    nb::object agent_id, query, top_k, memory_type;
};

// A retriever's `retrieve` or a vector store's `semantic_search`; a result
// that is neither a list nor None is its failure.
class PyRanking final : public memory::MemoryRanking {
public:
    PyRanking(nb::object target, const char *method, const SearchArgs &args)
        : target_(std::move(target)), method_(method), args_(args) {}

    void rank(const memory::MemoryQuery &, const Value &memories) override {
        call_foreign([&] {
            hits = call_method(result::list_or_none, target_, method_, "agent_id"_a = args_.agent_id,
                               "query"_a = args_.query, "memories"_a = to_python(memories), "top_k"_a = args_.top_k);
        });
    }
    nb::object hits;

private:
    nb::object target_;
    const char *method_;
    const SearchArgs &args_;
};

// A subclass's own search_memory.
class SubclassKeywordSearch final : public memory::MemoryKeywordSearch {
public:
    SubclassKeywordSearch(nb::handle self, const SearchArgs &args) : self_(self), args_(args) {}

    void search(const memory::MemoryQuery &) override {
        call_foreign([&] {
            hits = call_method(self_, "search_memory", args_.agent_id, args_.query, args_.top_k, args_.memory_type);
        });
    }
    nb::object hits;

private:
    nb::handle self_;  // the store object, which the caller holds
    const SearchArgs &args_;
};

// The store's switch and its lazy links, read with the GIL held: a link
// gives None when it has no object.
struct SearchLinks {
    std::function<bool()> vectors_on;
    std::function<nb::object()> retriever, vector_store;
};

// One search of the store, made and run with the GIL held; the engine runs
// without it and the collaborators take it back.
class SearchCall {
public:
    SearchCall(memory::Recallbank &bank, nb::handle self, SearchArgs args, SearchLinks links)
        : bank_(bank), self_(self), args_(std::move(args)), links_(std::move(links)) {
        if (!own_step<memory::Recallbank>(self, "search_memory"))
            subclass_keyword_.emplace(self, args_);
        else
            our_keyword_.emplace(bank, [this] { return call_foreign([&] { return stopwords_of(self_); }); });
    }
    // Its collaborators hold on to its arguments.
    SearchCall(const SearchCall &) = delete;
    SearchCall &operator=(const SearchCall &) = delete;

    using Search = memory::SearchAnswer (memory::RecallbankSearch::*)(const memory::MemoryQuery &);

    // The results, and whether the keyword search gave them.
    std::pair<nb::object, bool> run(Search search, const memory::MemoryQuery &query) {
        memory::MemoryKeywordSearch &keyword =
            subclass_keyword_ ? static_cast<memory::MemoryKeywordSearch &>(*subclass_keyword_) : *our_keyword_;
        memory::RecallbankSearch searches{
            bank_,
            [this] { return call_foreign([&] { return links_.vectors_on(); }); },
            [this] { return ranking(links_.retriever, "retrieve"); },
            [this] { return ranking(links_.vector_store, "semantic_search"); },
            keyword,
            python_sink()};
        switch (without_gil([&] { return (searches.*search)(query); })) {
        case memory::SearchAnswer::no_memories:
            return {nb::list(), false};
        case memory::SearchAnswer::ranked:
            return {ranking_->hits, false};
        case memory::SearchAnswer::keyword:
            break;
        }
        return {subclass_keyword_ ? subclass_keyword_->hits : to_python(our_keyword_->hits), true};
    }

private:
    memory::MemoryRanking *ranking(const std::function<nb::object()> &link, const char *method) {
        return call_foreign([&]() -> memory::MemoryRanking * {
            nb::object target = link();
            if (target.is_none()) return nullptr;
            return &ranking_.emplace(std::move(target), method, args_);
        });
    }

    memory::Recallbank &bank_;
    nb::handle self_;  // the store object, which the caller holds
    SearchArgs args_;
    SearchLinks links_;
    std::optional<SubclassKeywordSearch> subclass_keyword_;
    std::optional<memory::BankKeywordSearch> our_keyword_;
    std::optional<PyRanking> ranking_;
};

}  // namespace tv::bind::recallbank
