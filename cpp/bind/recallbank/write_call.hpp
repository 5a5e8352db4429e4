// The memory store's write sequences (and its other uses of the history:
// commit_state, the statistics) as one call of the binding: our own
// object store and memory vector store are called natively, any other (and
// a subclass's own activity logging) through their Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <string>

#include "bind/adapters/memory_store.hpp"
#include "bind/adapters/memory_vectors.hpp"
#include "bind/adapters/object_store.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/store.hpp"
#include "core/errors.hpp"
#include "layers/object_store.hpp"
#include "layers/object_store_history.hpp"
#include "memory/embedbank.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::bind::recallbank {

namespace nb = nanobind;
using namespace nb::literals;

// Values written to the store's files: what JSON cannot hold becomes its str() text.
inline Value stored_or_null(const std::optional<nb::list> &v) { return v ? from_foreign(*v) : Value(); }
inline Value stored_or_null(const std::optional<nb::dict> &v) { return v ? from_foreign(*v) : Value(); }

// A new memory from the store's add_memory arguments (but the agent), checked as it checks them.
inline memory::NewMemory new_memory(nb::handle content, nb::handle memory_type, nb::handle lossless_restatement,
                                    nb::handle keywords, nb::handle persons, nb::handle entities, nb::handle topic,
                                    nb::handle importance, nb::handle metadata) {
    memory::NewMemory memory;
    memory.content = arg_str(content, "content");
    memory.memory_type = arg_str(memory_type, "memory_type");
    memory.restatement = arg_str_or_none(lossless_restatement, "lossless_restatement");
    memory.keywords = stored_or_null(arg_list_or_none(keywords, "keywords"));
    memory.persons = stored_or_null(arg_list_or_none(persons, "persons"));
    memory.entities = stored_or_null(arg_list_or_none(entities, "entities"));
    memory.topic = arg_str_or_none(topic, "topic");
    memory.importance = arg_float(importance, "importance");
    memory.metadata = stored_or_null(arg_dict_or_none(metadata, "metadata"));
    return memory;
}

// The memory vector store that our own store's writes reach, read through
// the store object: its `embedbank` link while `enable_vectors` is on.
inline Held linked_vectors(nb::handle store) {
    if (!truth(attr(store, "enable_vectors"))) return Held::borrow(Py_None);
    return attr(store, "embedbank");
}

// The write sequences of one call, over the collaborators the store holds
// when they are first needed. `vector_store` gives the store's memory vector
// store, or None while vectors are off or none can be had.
class WriteCall {
public:
    WriteCall(memory::Recallbank &bank, nb::handle self, std::function<Held()> vector_store)
        : bank_(bank), self_(self), vector_store_(std::move(vector_store)) {
        if (!own_step<memory::Recallbank>(self, "_log_activity"))
            activity_ = std::make_unique<adapters::PyMemoryStore>(self);
        else
            activity_ = std::make_unique<memory::BankActivity>(bank);
    }

    // Runs the sequence with the GIL released; the collaborators take it back.
    template <class F>
    auto run(F &&work) {
        memory::RecallbankWrites writes{bank_, [this]() -> layers::AgentHistory & { return history(); },
                                        [this] { return vectors(); }, *activity_, python_sink()};
        return without_gil([&] { return work(writes); });
    }

private:
    layers::AgentHistory &history() {
        return call_foreign([&]() -> layers::AgentHistory & {
            if (!history_)
                history_.choose<layers::ObjectStore>(attr(self_, "dag"), {"set_agent", "add", "index", "commit", "log"});
            return *history_;
        });
    }

    memory::MemoryVectors *vectors() {
        return call_foreign([&]() -> memory::MemoryVectors * {
            Held held = vector_store_();
            if (held.is_none()) return nullptr;
            return &vectors_.choose<memory::LocalEmbedbank>(held, {"add_vector", "delete_vector"});
        });
    }

    memory::Recallbank &bank_;
    nb::handle self_;  // the store object, which the caller holds
    std::function<Held()> vector_store_;
    std::unique_ptr<memory::MemoryActivity> activity_;
    Chosen<layers::AgentHistory, layers::NativeHistory, adapters::PyObjectStore> history_;
    Chosen<memory::MemoryVectors, memory::NativeMemoryVectors, adapters::PyMemoryVectors> vectors_;
};

}  // namespace tv::bind::recallbank
