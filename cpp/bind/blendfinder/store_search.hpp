// The vector store's searches a retriever makes: our own store, as it is,
// natively; any other store through its methods, as the store it is.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>

#include "bind/edge/args.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/memory_search.hpp"
#include "bind/edge/py_call.hpp"
#include "memory/embedbank.hpp"

namespace tv::bind::blendfinder {

namespace nb = nanobind;
using namespace nb::literals;
using tv::memory::LocalEmbedbank;
namespace records = tv::bind::embedbank;

inline constexpr const char *kEmbedbankModule = "tarvoline_mcp.brisol.embedbank";

// The hybrid searches of one retrieval, over the store and settings it
// started with. Our own store reads the memory list once for all of them.
class StoreSearch {
public:
    StoreSearch(nb::object embedbank, nb::object config, nb::handle agent_id, nb::handle memories)
        : embedbank_(std::move(embedbank)), config_(std::move(config)), agent_id_(agent_id), memories_(memories) {}

    nb::object hybrid(nb::handle query, nb::handle top_k) {
        nb::object semantic_weight = config_.attr("semantic_weight"), keyword_weight = config_.attr("keyword_weight");
        auto *ours = tv::bind::native<LocalEmbedbank>(embedbank_, {"hybrid_search"});
        if (!ours)
            return call_method(embedbank_, "hybrid_search", "agent_id"_a = agent_id_, "query"_a = query,
                               "memories"_a = memories_, "top_k"_a = top_k, "semantic_weight"_a = semantic_weight,
                               "keyword_weight"_a = keyword_weight);
        // The arguments as the store's method takes them.
        std::string agent = tv::bind::arg_str(agent_id_, "agent_id");
        std::string q = tv::bind::arg_str(query, "query");
        nb::list items = tv::bind::arg_list(memories_, "memories");
        int64_t k = tv::bind::arg_int_clamped(top_k, "top_k");
        double sw = tv::bind::arg_float(semantic_weight, "semantic_weight");
        double kw = tv::bind::arg_float(keyword_weight, "keyword_weight");
        if (items.size() == 0) return nb::list();
        tv::memory::KeywordQuery words(q);
        if (!set_ || set_auto_embed_ != ours->auto_embed()) {
            set_ = records::read_memories(items, ours->auto_embed(), {true, true, &words});
            set_auto_embed_ = ours->auto_embed();
        } else {
            records::complete_for(*set_, items, words);
        }
        return records::hybrid_hits(nb::module_::import_(kEmbedbankModule), *ours, agent, q, words, items, *set_, k, sw,
                                    kw, 0.0);
    }

private:
    nb::object embedbank_, config_;
    nb::handle agent_id_, memories_;
    std::optional<tv::memory::MemorySet> set_;
    bool set_auto_embed_ = false;
};

// The single-pass searches of our own store, natively.
inline nb::list semantic_only(LocalEmbedbank &bank, nb::handle agent_id, nb::handle query, nb::handle memories,
                              int64_t top_k) {
    std::string agent = tv::bind::arg_str(agent_id, "agent_id");
    std::string q = tv::bind::arg_str(query, "query");
    nb::list items = tv::bind::arg_list(memories, "memories");
    if (items.size() == 0) return nb::list();
    tv::memory::MemorySet set = records::read_memories(items, bank.auto_embed(), {true, false});
    return records::scored_hits(
        items, records::semantic_pass(nb::module_::import_(kEmbedbankModule), bank, agent, q, set, top_k, 0.0),
        "semantic_score");
}

inline nb::list keyword_only(LocalEmbedbank &bank, nb::handle query, nb::handle memories, int64_t top_k) {
    std::string q = tv::bind::arg_str(query, "query");
    nb::list items = tv::bind::arg_list(memories, "memories");
    tv::memory::KeywordQuery words(q);
    tv::memory::MemorySet set = records::read_memories(items, bank.auto_embed(), {false, !words.empty(), &words});
    return records::scored_hits(items, records::keyword_pass_released(words, set, top_k), "keyword_score");
}

}  // namespace tv::bind::blendfinder
