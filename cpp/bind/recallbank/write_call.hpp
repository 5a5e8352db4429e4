// The memory store's write sequences as one call of the binding: our own
// object store and memory vector store are called natively, any other (and
// a subclass's own activity logging) through their Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <memory>
#include <string>

#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/history_step.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/store.hpp"
#include "core/errors.hpp"
#include "layers/object_store.hpp"
#include "memory/embedbank.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::bind::recallbank {

namespace nb = nanobind;
using namespace nb::literals;

inline nb::object optional_list(const std::optional<Value> &list) { return list ? to_python(*list) : nb::none(); }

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
inline nb::object linked_vectors(nb::handle store) {
    if (!truth(store.attr("enable_vectors"))) return nb::none();
    return store.attr("embedbank");
}

// A caller's object store. Each call selects the agent and acts as one step
// (see history_step.hpp).
class PyMemoryHistory final : public memory::MemoryHistory {
public:
    explicit PyMemoryHistory(nb::handle dag) : dag_(dag) {}

    void add(const std::string &agent_id, const layers::StagedEntry &e) override {
        call_foreign([&] {
            HistoryStep(dag_, agent_id).run([&](const nb::object &dag) {
                return call_method(dag, "add", "content"_a = to_py_str(e.content),
                                   "memory_type"_a = to_py_str(e.memory_type), "importance"_a = to_python(e.importance),
                                   "keywords"_a = optional_list(e.keywords), "persons"_a = optional_list(e.persons),
                                   "metadata"_a = to_python(e.metadata));
            });
        });
    }

    Value commit_staged(const std::string &agent_id, const std::string &message) override {
        return call_foreign([&] {
            return HistoryStep(dag_, agent_id).run([&](const nb::object &dag) {
                try {
                    int staged = PyObject_IsTrue(nb::object(dag.attr("index")).ptr());
                    if (staged < 0) throw nb::python_error();
                    return memory::commit_if_staged(
                        staged, [&] { return from_foreign(call_method(dag, "commit", to_py_str(message))); });
                } catch (const layers::ForeignError &e) {
                    if (!is_python_error(e, PyExc_ValueError)) throw;
                    throw ValueError(e.what());
                }
            });
        });
    }

private:
    nb::handle dag_;
};

class PyMemoryVectors final : public memory::MemoryVectors {
public:
    explicit PyMemoryVectors(nb::handle store) : store_(store) {}

    void add(const std::string &agent_id, const std::string &memory_id, const std::string &text) override {
        call_foreign(
            [&] { call_method(store_, "add_vector", to_py_str(agent_id), to_py_str(memory_id), to_py_str(text)); });
    }
    void remove(const std::string &agent_id, const std::string &memory_id) override {
        call_foreign([&] { call_method(store_, "delete_vector", to_py_str(agent_id), to_py_str(memory_id)); });
    }

private:
    nb::handle store_;
};

// A subclass's own _log_activity.
class SubclassActivity final : public memory::MemoryActivity {
public:
    explicit SubclassActivity(nb::handle self) : self_(self) {}

    void log(const std::string &agent_id, const char *action, const char *resource_type,
             const std::string &resource_id, const char *actor_type) override {
        memory::MutationFields f = memory::mutation_fields(agent_id, action, resource_type, resource_id, actor_type);
        call_foreign([&] {
            call_method(self_, "_log_activity", to_py_str(f.agent_id), f.log_type, f.action, f.resource_type,
                        to_py_str(f.resource_id), f.actor_type, to_py_str(f.actor_id));
        });
    }

private:
    nb::handle self_;
};

// The write sequences of one call, over the collaborators the store holds
// when they are first needed. `vector_store` gives the store's memory vector
// store, or None while vectors are off or none can be had.
class WriteCall {
public:
    WriteCall(memory::Recallbank &bank, nb::handle self, std::function<nb::object()> vector_store)
        : bank_(bank), self_(self), vector_store_(std::move(vector_store)) {
        if (!own_step<memory::Recallbank>(self, "_log_activity"))
            activity_ = std::make_unique<SubclassActivity>(self);
        else
            activity_ = std::make_unique<memory::BankActivity>(bank);
    }

    // Runs the sequence with the GIL released; the collaborators take it back.
    template <class F>
    auto run(F &&work) {
        memory::RecallbankWrites writes{bank_, [this]() -> memory::MemoryHistory & { return history(); },
                                        [this] { return vectors(); }, *activity_, python_sink()};
        return without_gil([&] { return work(writes); });
    }

private:
    memory::MemoryHistory &history() {
        return call_foreign([&]() -> memory::MemoryHistory & {
            if (!history_)
                history_.choose<layers::ObjectStore>(self_.attr("dag"), {"set_agent", "add", "index", "commit"});
            return *history_;
        });
    }

    memory::MemoryVectors *vectors() {
        return call_foreign([&]() -> memory::MemoryVectors * {
            nb::object held = vector_store_();
            if (held.is_none()) return nullptr;
            return &vectors_.choose<memory::LocalEmbedbank>(held, {"add_vector", "delete_vector"});
        });
    }

    memory::Recallbank &bank_;
    nb::handle self_;  // the store object, which the caller holds
    std::function<nb::object()> vector_store_;
    std::unique_ptr<memory::MemoryActivity> activity_;
    Chosen<memory::MemoryHistory, memory::NativeMemoryHistory, PyMemoryHistory> history_;
    Chosen<memory::MemoryVectors, memory::NativeMemoryVectors, PyMemoryVectors> vectors_;
};

}  // namespace tv::bind::recallbank
