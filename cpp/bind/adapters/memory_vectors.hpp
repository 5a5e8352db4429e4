// The memory vector store as the engine reaches Python: one adapter for
// every engine interface of the kind.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/edge/held.hpp"
#include "bind/edge/step_choice.hpp"
#include "memory/embedbank.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

// - memory::MemoryVectors: a caller's vector store that the memory store's
//   writes reach, through its `add_vector` and `delete_vector`;
// - memory::VectorAccess: our own store's `_load_vectors` and `_save_vectors`
//   steps, while a subclass or the instance replaces one;
// - memory::MemoryList and memory::ForeignQueryScorer: one search's memory
//   list (the caller's records, read by the engine's rules), and the store's
//   client when it is not our own, comparing its own vectors (the query as
//   its `embed` returned it, each stored vector made by `create_vector`).
// Made and destroyed with the GIL held; it takes the GIL back for each call.
class PyMemoryVectors final : public memory::MemoryVectors,
                              public memory::VectorAccess,
                              public memory::MemoryList,
                              public memory::ForeignQueryScorer {
public:
    // A caller's vector store, held by the call (Chosen).
    explicit PyMemoryVectors(nb::handle store) : store_(nb::borrow(store)) {}
    // Our own store object's load and save steps. `self` is borrowed: it
    // owns the engine that owns this.
    struct Steps {};
    PyMemoryVectors(Steps, nb::handle self);
    // A search over `memories` with the store's `client`; `module` is the
    // store's module, whose `create_vector` makes the vectors a caller's client compares.
    PyMemoryVectors(nb::handle module, nb::handle memories, std::shared_ptr<layers::EmbeddingClient> client);
    ~PyMemoryVectors() override;

    // MemoryVectors
    void add(const std::string &agent_id, const std::string &memory_id, const std::string &text) override;
    void remove(const std::string &agent_id, const std::string &memory_id) override;

    // VectorAccess
    bool in_use() override { return steps_ && steps_->replaced(); }
    memory::VectorMap load(const std::string &agent_id) override;
    bool save(const std::string &agent_id, const memory::VectorMap &vectors) override;

    // MemoryList
    size_t size() override;
    memory::MemorySet read(bool auto_embed, const memory::Reading &reading) override;
    void complete_for(memory::MemorySet &set, const memory::KeywordQuery &query) override;
    std::string merge_key(size_t index) override;

    // ForeignQueryScorer
    void embed_query(const std::string &query) override;
    double similarity(const Embedding &stored) override;

    // Each hit a new dict of its record, with its scores set (a key the
    // record holds keeps its place).
    nb::list hits(const std::vector<memory::SearchHit> &found) const;

private:
    Held store_;  // a caller's store
    nb::handle self_;   // our own store object
    std::optional<StepChoice> steps_;
    Held module_;
    Held memories_;  // a snapshot (a tuple) of the caller's records as the search began (none for our own steps)
    std::shared_ptr<layers::EmbeddingClient> client_;
    Held foreign_client_, query_vector_, create_vector_;
};

// The records of a vector batch: those with a true id, in order.
std::vector<memory::MemoryText> memory_batch(nb::handle entries);

// The agent's vectors as the Python dict our `_load_vectors` returns.
nb::dict vectors_to_python(const memory::VectorMap &map);

}  // namespace tv::bind::adapters
