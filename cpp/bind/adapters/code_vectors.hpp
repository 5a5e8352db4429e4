// A code chunk vector store that is not our own class as it is, as every
// engine that works on one sees it: each operation calls the object's Python
// method of that name; its errors cross the engine as foreign errors.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/adapters/embedding_client.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "coding/sourceblender/ranking.hpp"
#include "coding/sourcedesk/parts.hpp"
#include "coding/sourceintake.hpp"
#include "core/lifetime.hpp"
#include "layers/embedding.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

// Made and dropped with the GIL held; each operation takes it back.
class PyCodeVectors final : public coding::IntakeVectors,
                            public coding::desk::DeskVectors,
                            public coding::blender::VectorLookup {
public:
    explicit PyCodeVectors(nb::handle bank) : bank_(nb::borrow(bank)) {}

    // --- the ingestion pass ---
    bool has_vector(const std::string &agent_id, const std::string &hash_id) override {
        return call_foreign([&] { return truth(call_method(bank_, "get_vector", agent_id, hash_id)); });
    }
    void add_vectors(const std::string &agent_id,
                     const std::vector<std::pair<std::string, Embedding>> &vectors) override {
        call_foreign([&] {
            nb::str agent = to_py_str(agent_id);
            for (const auto &[hash, vector] : vectors)
                call_method(bank_, "add_vector_raw", agent, hash, embedding_to_python(vector));
        });
    }

    // --- the facade ---
    void delete_vectors(const std::string &agent_id, const std::vector<std::string> &hash_ids) override {
        call_foreign([&] { call_method(bank_, "delete_vectors", agent_id, hash_ids); });
    }

    // --- the ranking: the agent's vectors as `_load_vectors` returns them,
    // read once per search; only the vectors of scored chunks are converted ---
    void load_vectors(const std::string &agent_id) {
        call_foreign([&] {
            auto result = call_method(bank_, "_load_vectors", agent_id);
            if (!truth(result)) return;
            if (!PyDict_Check(result.ptr())) throw expected_type_error("dict", result);
            loaded_vectors_ = std::move(result);
        });
    }
    const Embedding *find(uint32_t, std::string_view key) override {
        return call_foreign([&]() -> const Embedding * {
            if (!loaded_vectors_.is_valid()) return nullptr;
            nb::object v = dict_get(loaded_vectors_, to_py_str(key));
            if (!v.is_valid() || v.is_none()) return nullptr;
            return &found_vectors_.emplace_back(ranked_vector(v.ptr()));
        });
    }

private:
    // A value that is no vector of numbers scores 0.0, as a failed similarity does.
    static Embedding ranked_vector(PyObject *v) {
        static const Embedding &unusable =
            lifetime::immortal<const Embedding>(Embedding::from_value(Value("unusable")));
        try {
            if (PyList_CheckExact(v)) return embedding_from_python(v);
            return Embedding(numbers_from_python(v));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            Held gone = taken(e);
            return unusable;
        } catch (const std::exception &e) {
            if (passes_on(e)) throw;
            return unusable;
        }
    }

    Held bank_;
    Held loaded_vectors_;            // a dict once load_vectors found one
    std::deque<Embedding> found_vectors_;  // what find handed out, kept for the search
};

}  // namespace tv::bind::adapters
