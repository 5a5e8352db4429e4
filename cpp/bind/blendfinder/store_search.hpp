// The vector store's searches a retriever makes: our own store, as it is,
// natively; any other store through its methods, as the store it is.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>

#include "bind/adapters/memory_vectors.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/store.hpp"
#include "memory/embedbank.hpp"

namespace tv::bind::blendfinder {

namespace nb = nanobind;
using namespace nb::literals;
using tv::bind::adapters::PyMemoryVectors;
using tv::memory::LocalEmbedbank;

inline constexpr const char *kEmbedbankModule = "tarvoline_mcp.brisol.embedbank";

inline nb::object embedbank_module() { return tv::bind::import_module(kEmbedbankModule); }

// The hybrid searches of one retrieval, over the store and settings it
// started with. Our own store reads the memory list once for all of them.
class StoreSearch {
public:
    StoreSearch(Held embedbank, Held config, nb::handle agent_id, nb::handle memories)
        : embedbank_(std::move(embedbank)), config_(std::move(config)), agent_id_(agent_id), memories_(memories) {}

    Held hybrid(nb::handle query, nb::handle top_k) {
        nb::object semantic_weight = attr(config_, "semantic_weight"), keyword_weight = attr(config_, "keyword_weight");
        auto *ours = tv::bind::native<LocalEmbedbank>(embedbank_, {"hybrid_search"});
        if (!ours)
            return call_method(embedbank_, "hybrid_search", "agent_id"_a = agent_id_, "query"_a = query,
                               "memories"_a = memories_, "top_k"_a = top_k, "semantic_weight"_a = semantic_weight,
                               "keyword_weight"_a = keyword_weight);
        // The arguments as the store's method takes them.
        std::string agent = tv::bind::arg_str(agent_id_, "agent_id");
        std::string q = tv::bind::arg_str(query, "query");
        tv::bind::arg_list(memories_, "memories");
        int64_t k = tv::bind::arg_int_clamped(top_k, "top_k");
        double sw = tv::bind::arg_float(semantic_weight, "semantic_weight");
        double kw = tv::bind::arg_float(keyword_weight, "keyword_weight");
        if (!search_) {
            list_.emplace(embedbank_module(), tv::bind::arg_list(memories_, "memories"), ours->embedding_client());
            search_.emplace(*ours, *list_, *list_);
        }
        return list_->hits(without_gil([&] { return search_->hybrid(agent, q, k, sw, kw); }));
    }

private:
    Held embedbank_, config_;
    nb::handle agent_id_, memories_;
    std::optional<PyMemoryVectors> list_;
    std::optional<tv::memory::MemoryListSearch> search_;  // over the store first searched natively
};

// The single-pass searches of our own store, natively.
inline nb::list semantic_only(LocalEmbedbank &bank, nb::handle agent_id, nb::handle query, nb::handle memories,
                              int64_t top_k) {
    std::string agent = tv::bind::arg_str(agent_id, "agent_id");
    std::string q = tv::bind::arg_str(query, "query");
    PyMemoryVectors list(embedbank_module(), tv::bind::arg_list(memories, "memories"), bank.embedding_client());
    return list.hits(
        without_gil([&] { return tv::memory::MemoryListSearch(bank, list, list).semantic(agent, q, top_k); }));
}

inline nb::list keyword_only(LocalEmbedbank &bank, nb::handle query, nb::handle memories, int64_t top_k) {
    std::string q = tv::bind::arg_str(query, "query");
    PyMemoryVectors list(embedbank_module(), tv::bind::arg_list(memories, "memories"), bank.embedding_client());
    return list.hits(without_gil([&] { return tv::memory::MemoryListSearch(bank, list, list).keyword(q, top_k); }));
}

}  // namespace tv::bind::blendfinder
