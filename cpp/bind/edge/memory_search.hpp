// The memory vector store's three searches over a memory list read once
// (memory_records.hpp): called by the store's own methods, and natively by a
// retriever whose vector store is our own store as it is, so that several
// searches of one retrieval read the list once.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/embedding_client.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/memory_records.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/store.hpp"
#include "memory/embedbank.hpp"

namespace tv::bind::embedbank {

namespace nb = nanobind;

// A caller's own client, called through Python: the query as its `embed`
// returned it, each stored vector made by `create_vector`.
class PythonScorer final : public memory::QueryScorer {
public:
    PythonScorer(nb::object client, nb::object query, nb::object create_vector)
        : client_(std::move(client)), query_(std::move(query)), create_vector_(std::move(create_vector)) {}
    ~PythonScorer() override {
        HeldGil gil;
        client_.reset();
        query_.reset();
        create_vector_.reset();
    }

    double similarity(const Embedding &stored) override {
        return call_foreign([&] {
            nb::object vector = call_object(create_vector_, embedding_to_python(stored));
            nb::object result = call_method(client_, "cosine_similarity", query_, vector);
            double score = PyFloat_AsDouble(result.ptr());
            if (score == -1.0) raise_if_python_error();
            return score;
        });
    }

private:
    nb::object client_, query_, create_vector_;
};

// The scorer for `query`, or null after the error line when the query
// cannot be embedded. `module` is the vector store's module, whose
// `create_vector` makes the vectors a caller's client compares.
inline std::unique_ptr<memory::QueryScorer> query_scorer(nb::handle module, memory::LocalEmbedbank &bank,
                                                         const std::string &query) {
    const auto &client = bank.embedding_client();
    std::string failure;
    try {
        if (auto ours = std::dynamic_pointer_cast<layers::HashedEmbeddingClient>(client)) {
            Embedding vector = without_gil([&] { return ours->embed(query); });
            return std::make_unique<memory::CosineScorer>(vector.floats());
        }
        nb::object foreign = python_embedding_client(client);
        nb::object vector = call_method(foreign, "embed", to_py_str(query));
        return std::make_unique<PythonScorer>(foreign, vector, module.attr("create_vector"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = exception_text(e);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        if (tv::bind::passes_on(e)) throw;
        failure = exception_text(e);
    }
    python_sink().stderr_line("[Embedbank] Failed to embed query: " + failure);
    return nullptr;
}

// The semantic pass: ranked records, none when the query cannot be embedded.
inline std::vector<memory::ScoredRecord> semantic_pass(nb::handle module, memory::LocalEmbedbank &bank,
                                                       const std::string &agent, const std::string &query,
                                                       const memory::MemorySet &set, int64_t top_k,
                                                       double threshold) {
    auto scorer = query_scorer(module, bank, query);
    if (!scorer) return {};
    return without_gil([&] { return bank.rank_semantic(agent, set, *scorer, top_k, threshold); });
}

// The keyword pass, with the GIL released.
inline std::vector<memory::ScoredRecord> keyword_pass_released(const memory::KeywordQuery &query,
                                                               const memory::MemorySet &set, int64_t top_k) {
    return without_gil([&] { return memory::keyword_pass(query, set, top_k); });
}

// Each hit a new dict of its record with its score set.
inline nb::list scored_hits(const nb::list &items, const std::vector<memory::ScoredRecord> &hits,
                            const char *score_key) {
    nb::list out;
    for (const memory::ScoredRecord &hit : hits) out.append(hit_dict(items[hit.index], {{score_key, hit.score}}));
    return out;
}

// The hybrid search of `query` over `items`, read into `set` (with the
// keyword fields that `words` scores).
inline nb::list hybrid_hits(nb::handle module, memory::LocalEmbedbank &bank, const std::string &agent,
                            const std::string &query, const memory::KeywordQuery &words, const nb::list &items,
                            const memory::MemorySet &set, int64_t top_k, double semantic_weight,
                            double keyword_weight, double threshold) {
    nb::list out;
    if (items.size() == 0) return out;
    const int64_t candidates = memory::hybrid_candidates(items.size(), top_k);
    memory::PassHits semantic{semantic_pass(module, bank, agent, query, set, candidates, 0.0), {}};
    memory::PassHits keyword{keyword_pass_released(words, set, candidates), {}};
    for (const memory::ScoredRecord &hit : semantic.hits) semantic.ids.push_back(hybrid_id(items[hit.index]));
    for (const memory::ScoredRecord &hit : keyword.hits) keyword.ids.push_back(hybrid_id(items[hit.index]));
    for (const memory::HybridHit &hit :
         memory::merge_hybrid(semantic, keyword, semantic_weight, keyword_weight, threshold, top_k)) {
        const char *own = hit.source == memory::HitSource::Semantic ? "semantic_score" : "keyword_score";
        out.append(hit_dict(items[hit.index], {{own, hit.entry_score},
                                               {"hybrid_score", hit.hybrid_score},
                                               {"semantic_score", hit.semantic_score},
                                               {"keyword_score", hit.keyword_score}}));
    }
    return out;
}

}  // namespace tv::bind::embedbank
