#include "bind/adapters/object_store.hpp"

#include <utility>

#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "core/errors.hpp"
#include "layers/object_store.hpp"

namespace tv::bind::adapters {

using namespace nb::literals;

namespace {

// The object when it is our own store (a subclass included), else nullptr.
layers::ObjectStore *ours(nb::handle dag) {
    layers::ObjectStore *store = nullptr;
    return nb::try_cast<layers::ObjectStore *>(dag, store) ? store : nullptr;
}

// What the object's agent_id attribute says, when it is text; else invalid.
nb::object reported_agent(nb::handle dag) {
    nb::object agent = attr_or(dag, "agent_id", nb::handle());
    return agent.is_valid() && PyUnicode_Check(agent.ptr()) ? agent : nb::object();
}

// fn() with the GIL, the object's refusal (the host's ValueError, a subclass
// included) as the engine's ValueError; any other error leaves as ForeignError.
template <class Fn>
auto refusals_as_value_error(Fn &&fn) {
    try {
        return call_foreign(std::forward<Fn>(fn));
    } catch (const layers::ForeignError &e) {
        if (!is_python_error(e, PyExc_ValueError)) throw;
        throw ValueError(e.what());
    }
}

// dag.add(content=, memory_type=, importance=, <each given list>, metadata=).
template <size_t List = 0, class... Named>
void call_add(nb::handle dag, const layers::StagedEntry &e, Named &&...named) {
    if constexpr (List == 3) {
        call_method(dag, "add", "content"_a = to_py_str(e.content), "memory_type"_a = to_py_str(e.memory_type),
                    "importance"_a = to_python(e.importance), std::forward<Named>(named)...,
                    "metadata"_a = to_python(e.metadata));
    } else {
        static constexpr const char *kNames[] = {"tags", "keywords", "persons"};
        const std::optional<Value> &list = List == 0 ? e.tags : List == 1 ? e.keywords : e.persons;
        if (list)
            call_add<List + 1>(dag, e, std::forward<Named>(named)..., nb::arg(kNames[List]) = to_python(*list));
        else
            call_add<List + 1>(dag, e, std::forward<Named>(named)...);
    }
}

}  // namespace

// One step on the object, as the header says. Made with the GIL held; ends
// with or without it. A step that ends without finish() (an error left it)
// gives the selection back when destroyed, and an error of the stand-in's
// `set_agent` then goes to the host's unraisable hook.
class PyObjectStore::ObjectStep final : public Step {
public:
    ObjectStep(nb::handle dag, const std::string &agent_id) : dag_(nb::borrow(dag)) {
        layers::ObjectStore *store = ours(dag_);
        if (store && own_step<layers::ObjectStore>(dag_, "set_agent")) {
            ReleasedGil released;
            selection_.emplace(*store, agent_id);
            return;
        }
        {
            ReleasedGil released;
            held_ = std::make_unique<layers::ObjectStepLock>(dag_.ptr());
        }
        try {
            reported_ = reported_agent(dag_);
            if (store) {
                ReleasedGil released;
                selection_.emplace(*store, agent_id);
            }
            call_method(dag_, "set_agent", agent_id);
        } catch (...) {
            // A failed selection has nothing to give back; the earlier one stands.
            reported_.reset();
            release();
            throw;
        }
    }

    ~ObjectStep() override {
        HeldGil gil;
        if (reported_.is_valid()) {
            PyObject *pending = PyErr_GetRaisedException();
            try {
                call_method(dag_, "set_agent", reported_);
            } catch (const std::exception &e) {
                discard_as_unraisable(e, "giving a thread its object store selection back");
            }
            PyErr_SetRaisedException(pending);
            reported_.reset();
        }
        release();
        dag_.reset();
    }

    // An error of its `set_agent` (an interrupt included) reaches the caller.
    void finish() override {
        call_foreign([&] {
            Held reported = std::move(reported_);  // given back once, whatever set_agent does
            if (reported.is_valid()) call_method(dag_, "set_agent", reported);
        });
    }

private:
    // Puts back the selection and lets the object go; called with the GIL.
    void release() noexcept {
        ReleasedGil released;  // the store's mutex may be held by a thread that waits for the GIL
        selection_.reset();
        held_.reset();
    }

    Held dag_;
    std::unique_ptr<layers::ObjectStepLock> held_;  // for an object whose selection may be its own state
    Held reported_;                                 // what such an object's agent_id said before the step
    std::optional<layers::ObjectStore::StepSelection> selection_;  // when the object is one of ours
};

bool PyObjectStore::truthy() {
    return call_foreign([&] { return truth(dag_); });
}

std::unique_ptr<layers::AgentHistory::Step> PyObjectStore::select(const std::string &agent_id) {
    return call_foreign([&] { return std::make_unique<ObjectStep>(dag_, agent_id); });
}

void PyObjectStore::reset() {
    call_foreign([&] { call_method(dag_, "reset"); });
}

void PyObjectStore::add(const layers::StagedEntry &entry) {
    call_foreign([&] { call_add(dag_, entry); });
}

bool PyObjectStore::has_staged() {
    return refusals_as_value_error([&] { return truth(nb::object(attr(dag_, "index"))); });
}

Value PyObjectStore::commit(const std::string &message, const std::optional<std::string> &author,
                            layers::CommitAnswer answer) {
    const ResultKind &kind = answer == layers::CommitAnswer::text_or_null ? result::str_or_none : result::any;
    return refusals_as_value_error([&] {
        Held id = author ? call_method(kind, dag_, "commit", "message"_a = to_py_str(message),
                                             "author"_a = to_py_str(*author))
                               : call_method(kind, dag_, "commit", message);
        return from_foreign(id);
    });
}

Value PyObjectStore::log(const Value &limit) {
    return call_foreign(
        [&] { return from_foreign(call_method(result::list_or_none, dag_, "log", "limit"_a = to_python(limit))); });
}

int64_t PyObjectStore::log_length(const Value &limit) {
    return call_foreign(
        [&] { return static_cast<int64_t>(length(call_method(dag_, "log", "limit"_a = to_python(limit)))); });
}

Value PyObjectStore::export_state(const std::string &sha) {
    return ask(result::dict_or_none, dag_, "export_state", sha);
}

Value PyObjectStore::diff(const std::string &sha_a, const std::string &sha_b) {
    return ask(result::dict_or_none, dag_, "diff", sha_a, sha_b);
}

}  // namespace tv::bind::adapters
