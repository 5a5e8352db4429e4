// The memory store's write collaborators when they are not our own: an
// object store, a memory vector store or a subclass's activity logging,
// called through their Python methods.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "core/errors.hpp"
#include "layers/object_store.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::bind::recallbank {

namespace nb = nanobind;
using namespace nb::literals;

// An absent list reaches Python as None; a present one goes through to_python.
inline nb::object optional_list(const std::optional<Value> &list) { return list ? to_python(*list) : nb::none(); }

// A memory history over a Python object reached through its set_agent, add, index and commit
// methods. Only a handle is kept, so the caller must keep that object alive for as long as this
// adapter is used.
class PyMemoryHistory final : public memory::MemoryHistory {
public:
    explicit PyMemoryHistory(nb::handle dag) : dag_(dag) {}

    // set_agent runs before every add so that the entry lands under this agent. Keywords and
    // persons that are absent are passed as None.
    void add(const std::string &agent_id, const layers::StagedEntry &e) override {
        call_foreign([&] {
            dag_.attr("set_agent")(to_py_str(agent_id));
            dag_.attr("add")("content"_a = to_py_str(e.content), "memory_type"_a = to_py_str(e.memory_type),
                             "importance"_a = to_python(e.importance), "keywords"_a = optional_list(e.keywords),
                             "persons"_a = optional_list(e.persons), "metadata"_a = to_python(e.metadata));
        });
    }

    // Commits only when the object's `index` is truthy. An empty index gives a null Value and
    // makes no commit call. PyObject_IsTrue returns -1 on failure, and that failure is raised as
    // the pending Python error.
    Value commit_staged(const std::string &agent_id, const std::string &message) override {
        return call_foreign([&] {
            dag_.attr("set_agent")(to_py_str(agent_id));
            try {
                int staged = PyObject_IsTrue(nb::object(dag_.attr("index")).ptr());
                if (staged < 0) throw nb::python_error();
                if (!staged) return Value();
                return from_foreign(dag_.attr("commit")(to_py_str(message)));
            } catch (nb::python_error &e) {
                // A Python ValueError becomes the core ValueError carrying the same message. Any
                // other Python error passes on unchanged.
                if (!e.matches(PyExc_ValueError)) throw;
                throw ValueError(from_py_str(nb::str(e.value())));
            }
        });
    }

private:
    nb::handle dag_;
};

// Forwards add and remove to add_vector and delete_vector. The ids and text are passed
// positionally as str.
class PyMemoryVectors final : public memory::MemoryVectors {
public:
    explicit PyMemoryVectors(nb::handle store) : store_(store) {}

    void add(const std::string &agent_id, const std::string &memory_id, const std::string &text) override {
        call_foreign([&] { store_.attr("add_vector")(to_py_str(agent_id), to_py_str(memory_id), to_py_str(text)); });
    }
    void remove(const std::string &agent_id, const std::string &memory_id) override {
        call_foreign([&] { store_.attr("delete_vector")(to_py_str(agent_id), to_py_str(memory_id)); });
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
        call_foreign([&] {
            nb::str agent = to_py_str(agent_id);
            // The one agent str is passed twice: first as the agent and again as the last
            // argument. "mutation" is passed as the second argument.
            self_.attr("_log_activity")(agent, "mutation", action, resource_type, to_py_str(resource_id), actor_type,
                                        agent);
        });
    }

private:
    nb::handle self_;
};

}  // namespace tv::bind::recallbank
