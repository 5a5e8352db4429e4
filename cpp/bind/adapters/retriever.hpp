// A ranking collaborator of the memory searches, called through Python: the
// store's hybrid retriever (`retrieve`), or its memory vector store
// (`semantic_search`), which ranks memories with the same arguments.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/py_call.hpp"
#include "memory/recallbank_search.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

// A result that is neither a list nor None is the ranking's failure.
class PyRetriever final : public memory::MemoryRanking {
public:
    // Made with the GIL held; holds `retriever` for as long as it lives.
    // `agent_id`, `query` and `top_k`: the search call's own argument
    // objects, handed on as they came.
    PyRetriever(Held retriever, const char *method, nb::object agent_id, nb::object query, nb::object top_k)
        : agent_id(std::move(agent_id)),
          query(std::move(query)),
          top_k(std::move(top_k)),
          retriever_(std::move(retriever)),
          method_(method) {}

    void rank(const memory::MemoryQuery &, const Value &memories) override {
        using namespace nb::literals;
        call_foreign([&] {
            hits = call_method(result::list_or_none, retriever_, method_, "agent_id"_a = agent_id, "query"_a = query,
                               "memories"_a = to_python(memories), "top_k"_a = top_k);
        });
    }

    nb::object agent_id, query, top_k;
    // What the ranking returned, handed back unchanged.
    Held hits;

private:
    Held retriever_;
    const char *method_;
};

}  // namespace tv::bind::adapters
