// A memory store as the engines call it through Python: a caller's own store
// object, or our store class where a subclass or the instance replaced the
// steps an operation takes. Our own store as it is runs natively instead
// (Chosen, edge/foreign.hpp).
//
// Made with the GIL held; every call takes it back inside call_foreign,
// except the lazy links, which the binding binds with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/step_choice.hpp"
#include "core/value.hpp"
#include "memory/folderatlas.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallbank_links.hpp"
#include "memory/recallbank_search.hpp"
#include "memory/recallbank_writes.hpp"
#include "memory/recallsteward_answers.hpp"
#include "memory/recallsteward_sessions.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;
using namespace nb::literals;

// How a caller's store's records reach the folder view: as stored (what the
// store's JSON writing makes of them, which a read of a record shows) or as
// printed (the values the store returned, as the host's str() shows them,
// which a listing measures and names by).
enum class RecordForm { AsStored, AsPrinted };

// A store's records as printed; anything but a list is left to the engine to report.
Value printed_records(nb::handle records);

class PyMemoryStore final : public memory::ListAccess,
                            public memory::MemoryKeywordSearch,
                            public memory::MemoryActivity,
                            public memory::MemoryLinks,
                            public memory::FolderBank,
                            public memory::steward::SessionStore,
                            public memory::steward::SessionCheckpoints,
                            public memory::steward::ViewStore {
public:
    // Over `store`, held for as long as this lives.
    explicit PyMemoryStore(nb::handle store, RecordForm form = RecordForm::AsStored)
        : form(form), held_(nb::borrow(store)), store_(store) {}
    // The list primitives of our own store object `self`, for its engine:
    // not held, since `self` owns the engine that owns them.
    static std::shared_ptr<PyMemoryStore> lists_of(nb::handle self);
    nb::handle object() const { return store_; }  // the store object, alive while this is

    // A search_memory call's own argument objects, handed on as they came
    // (the manager's views hand on only `top_k`, when their caller gave one).
    nb::object agent_id, query, top_k, memory_type;
    // The key point list a session checkpoint hands on as it came.
    nb::object key_points = nb::none();
    RecordForm form;
    // What the store's search_memory returned, handed back unchanged.
    Held keyword_hits;

    // The list primitives: those of our own store object in use while
    // `_load_agent_data`, `_save_agent_data` or `_ensure_agent` is replaced.
    bool in_use() override { return !list_steps_ || list_steps_->replaced(); }
    Value load(const std::string &agent_id, const std::string &data_type) override {
        return ask(store_, "_load_agent_data", agent_id, data_type);
    }
    void save(const std::string &agent_id, const std::string &data_type, const Value &data) override {
        call_foreign([&] { call_method(store_, "_save_agent_data", agent_id, data_type, data); });
    }

    void search(const memory::MemoryQuery &) override {
        call_foreign([&] { keyword_hits = call_method(store_, "search_memory", agent_id, query, top_k, memory_type); });
    }

    void log(const std::string &agent_id, const char *action, const char *resource_type,
             const std::string &resource_id, const char *actor_type) override {
        log_activity(memory::mutation_fields(agent_id, action, resource_type, resource_id, actor_type));
    }
    void log_session_start(const std::string &agent_id, const std::string &session_id) override {
        log_activity(memory::steward::session_start_record(agent_id, session_id));
    }

    // Our own store object's switch and lazy links (`enable_vectors`,
    // `_embedbank`, `_blendfinder`), with the GIL held: a missing module (the
    // host's ImportError) makes a link unavailable.
    bool vectors_on() override { return truth(attr(store_, "enable_vectors")); }
    void turn_vectors_off() override { set_attr(store_, "enable_vectors", nb::bool_(false)); }
    bool holds_vector_store() override { return !Held(attr(store_, "_embedbank")).is_none(); }
    bool holds_retriever() override { return !Held(attr(store_, "_blendfinder")).is_none(); }
    void bind_vector_store() override;
    void bind_retriever(const std::function<void()> &vector_store) override;
    // The links' objects, bound on first need; None when none can be had.
    Held embedbank() {
        memory::bind_vector_store_link(*this, python_sink());
        return attr(store_, "_embedbank");
    }
    Held blendfinder() {
        memory::bind_retriever_link(*this, python_sink());
        return attr(store_, "_blendfinder");
    }
    // The memory vector store while vectors are on, else None.
    Held vectors() { return vectors_on() ? embedbank() : Held::borrow(Py_None); }

    Value list(memory::RecordKind kind, const std::string &agent_id, const std::string &word,
               std::optional<int64_t> limit) override;
    std::vector<Value> counts(memory::RecordKind kind, const std::string &agent_id,
                              const std::vector<std::string> &words) override;
    Value list_agents() override { return ask(store_, "list_agents"); }
    Value add_memory(const std::string &agent_id, const std::string &content, const std::string &memory_type,
                     const Value &metadata) override {
        return call_foreign([&] {
            return from_foreign(call_method(store_, "add_memory", "agent_id"_a = to_py_str(agent_id),
                                            "content"_a = to_py_str(content), "memory_type"_a = to_py_str(memory_type),
                                            "metadata"_a = to_python(metadata)));
        });
    }
    Value add_document(const std::string &agent_id, const std::string &filename, const std::string &content,
                       const std::string &folder, const Value &metadata) override {
        return call_foreign([&] {
            return from_foreign(call_method(store_, "add_document", "agent_id"_a = to_py_str(agent_id),
                                            "filename"_a = to_py_str(filename), "content"_a = to_py_str(content),
                                            "folder"_a = to_py_str(folder), "metadata"_a = to_python(metadata)));
        });
    }
    Value remove(memory::RecordKind kind, const std::string &agent_id, const std::string &id) override;

    void ensure_agent(const std::string &agent_id) override {
        call_foreign([&] { call_method(store_, "_ensure_agent", agent_id); });
    }
    Value newest(const std::string &agent_id, int64_t limit) override {
        return call_foreign(
            [&] { return from_foreign(call_method(result::list, store_, "list_memories", agent_id, "limit"_a = limit)); });
    }
    Value count(const std::string &agent_id) override {
        return call_foreign([&] {
            return from_foreign(arg_int_object(call_method(store_, "count_memories", agent_id), "return value"));
        });
    }
    Value search(const std::string &agent_id, const std::string &query, int64_t depth) override {
        return call_foreign([&] {
            nb::object k = top_k.is_valid() ? top_k : nb::int_(depth);
            return from_foreign(call_method(result::list, store_, "search_memory", agent_id, query, k));
        });
    }
    Value create(const std::string &agent_id, const memory::steward::SessionCheckpoint &checkpoint) override {
        return call_foreign([&] {
            nb::dict metadata;
            dict_set(metadata, "key_points", checkpoint.given_key_points ? key_points : nb::object(nb::list()));
            if (checkpoint.session_id) dict_set(metadata, "session_id", to_python(*checkpoint.session_id));
            return from_foreign(call_method(store_, "create_checkpoint", "agent_id"_a = to_py_str(agent_id),
                                            "name"_a = to_py_str(checkpoint.name), "checkpoint_type"_a = kType,
                                            "description"_a = to_py_str(checkpoint.description),
                                            "metadata"_a = metadata));
        });
    }

private:
    void log_activity(const memory::MutationFields &f) {
        call_foreign([&] {
            call_method(store_, "_log_activity", f.agent_id, f.log_type, f.action, f.resource_type, f.resource_id,
                        f.actor_type, f.actor_id);
        });
    }

    Held held_;  // none for the list primitives of the store's own engine
    nb::handle store_;
    std::optional<StepChoice> list_steps_;
};

}  // namespace tv::bind::adapters
