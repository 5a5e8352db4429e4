#include "bind/edge/atlas.hpp"

#include "bind/adapters/coding_store.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/history_step.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "layers/object_store.hpp"

namespace tv::bind {

using namespace nb::literals;

namespace {

// A result that must be of one kind (or None).
Value checked(nb::handle result, bool ok, const char *expected) {
    if (!result.is_none() && !ok)
        throw expected_type_error(expected, result);
    return from_foreign(result);
}

class PyAtlasHistory final : public coding::AtlasHistory {
public:
    // Made with the GIL held.
    explicit PyAtlasHistory(nb::handle dag) : dag_(nb::borrow(dag)) {}

    bool truthy() override {
        return call_foreign([&] { return truth(dag_); });
    }
    std::unique_ptr<coding::HeldStep> select(const std::string &agent_id) override {
        return call_foreign([&] { return std::make_unique<Step>(dag_, agent_id); });
    }
    void reset() override {
        call_foreign([&] { call_method(dag_, "reset"); });
    }
    void add(const coding::SnapshotEntry &e) override {
        call_foreign([&] {
            call_method(dag_, "add", "content"_a = to_py_str(e.content), "memory_type"_a = coding::kSnapshotMemoryType,
                        "importance"_a = coding::kSnapshotImportance, "tags"_a = to_python(e.tags),
                        "metadata"_a = to_python(e.metadata));
        });
    }
    Value commit(const std::string &message, const std::string &author) override {
        return call_foreign([&] {
            nb::object r =
                call_method(dag_, "commit", "message"_a = to_py_str(message), "author"_a = to_py_str(author));
            return checked(r, PyUnicode_CheckExact(r.ptr()), "str");
        });
    }
    Value log(const Value &limit) override {
        return call_foreign([&] {
            nb::object r = call_method(dag_, "log", "limit"_a = to_python(limit));
            return checked(r, PyList_CheckExact(r.ptr()), "list");
        });
    }
    Value export_state(const std::string &sha) override {
        return call_foreign([&] {
            nb::object r = call_method(dag_, "export_state", to_py_str(sha));
            return checked(r, PyDict_CheckExact(r.ptr()), "dict");
        });
    }
    Value diff(const std::string &sha_a, const std::string &sha_b) override {
        return call_foreign([&] {
            nb::object r = call_method(dag_, "diff", to_py_str(sha_a), to_py_str(sha_b));
            return checked(r, PyDict_CheckExact(r.ptr()), "dict");
        });
    }

private:
    struct Step final : coding::HeldStep {
        Step(nb::handle dag, const std::string &agent_id) : step(dag, agent_id) {}
        void finish() override {
            call_foreign([&] { step.finish(); });
        }
        HistoryStep step;
    };

    nb::object dag_;
};

}  // namespace

nb::object bind_dag(SourceatlasObject &self) {
    nb::object held = self.dag.get();
    if (!held.is_none()) return held;
    nb::object cls;
    for (const char *module : coding::kHistoryModules) {
        try {
            cls = nb::module_::import_(module).attr(coding::kHistoryClass);
            break;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
        }
    }
    if (!cls.is_valid()) return nb::none();
    nb::object store = self.store.get();
    nb::object root =
        nb::steal(PyNumber_TrueDivide(store.attr("root_path").ptr(), nb::str(coding::kHistoryFolder).ptr()));
    if (!root.is_valid()) throw nb::python_error();
    nb::object dag = call_object(cls, "root_path"_a = nb::str(root));
    self.dag.set(dag);
    return dag;
}

struct AtlasCall::Parts {
    Chosen<coding::AtlasStore, coding::NativeAtlasStore, adapters::PyCodingStore> store;
    Chosen<coding::AtlasHistory, coding::NativeAtlasHistory, PyAtlasHistory> history;
};

AtlasCall::AtlasCall(SourceatlasObject &self) : self_(self), parts_(std::make_unique<Parts>()) {
    // An operation set on the store object itself is called through Python, override and all.
    auto &store = parts_->store;
    store.hold(self.store.get());
    auto *ours = native<coding::CodingContextStore>(
        store.held(), {"_load_agent_data", "get_stats", "get_token_savings_report", "store_file_context", "delete_context"});
    if (ours)
        store.use_native(*ours, tokens_per_char());
    else
        store.use_foreign(store.held());
}

AtlasCall::~AtlasCall() = default;

coding::AtlasStore &AtlasCall::store() { return *parts_->store; }

coding::AtlasHistory *AtlasCall::history() {
    return call_foreign([&]() -> coding::AtlasHistory * {
        auto &history = parts_->history;
        if (history) return history.get();  // the object store this call started with
        nb::object dag = bind_dag(self_);
        if (dag.is_none()) return nullptr;
        return &history.choose<layers::ObjectStore>(
            dag, {"set_agent", "reset", "add", "commit", "log", "export_state", "diff"});
    });
}

}  // namespace tv::bind
