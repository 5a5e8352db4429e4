// The engine's hit lists over the vector store's Python hits: dicts (or
// objects with the same `get`), read and re-ranked by the engine, so that the
// hits a caller gets back are the store's own objects or plain copies of them.
// Every list is the adapter's own copy; a value a step handed on in place of
// a list is kept as it came and refuses to be read.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bind/blendfinder/hits.hpp"
#include "bind/blendfinder/time_range.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "memory/blendfinder/retrieval.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;
namespace engine = memory::blendfinder;
using blendfinder::hit_get;
using blendfinder::k_hybrid_score;
using blendfinder::zero;

class PyHits final : public engine::Hits {
public:
    // The hits of any iterable, in order.
    explicit PyHits(nb::handle items) : PyHits(as_list(items), true) {}
    // A value a step handed on: a list is read from a copy, anything else is kept as it is.
    static std::unique_ptr<PyHits> handed_on(Held value) {
        if (PyList_Check(value.ptr())) return std::make_unique<PyHits>(value);
        return std::unique_ptr<PyHits>(new PyHits(std::move(value), false));
    }
    // The list (or the value handed on in its place).
    const Held &object() const { return items_; }
    static const Held &object_of(const engine::Hits &hits) { return static_cast<const PyHits &>(hits).items_; }

    size_t size() const override { return length(items_); }
    void check(const char *argument) const override {
        if (is_list_) return;
        // As the host's argument checks refuse it.
        if (argument) arg_list(items_, argument);
        throw expected_type_error("list", items_);
    }
    std::optional<double> score(size_t i) const override {
        return blendfinder::plain_score(hit_get(hit(i), k_hybrid_score(), zero()));
    }
    std::vector<std::string> persons(size_t i) const override {
        return blendfinder::lowered_texts(hit_get(hit(i), blendfinder::k_persons(), nb::list()));
    }
    std::optional<engine::CalendarDate> date(size_t i) const override {
        return blendfinder::hit_date(hit(i), blendfinder::fromisoformat());
    }
    void raise(size_t i, double amount) override {
        nb::object record = hit(i);
        Held copy = PyDict_Check(record.ptr()) ? Held(checked(PyDict_Copy(record.ptr()))) : call_method(record, "copy");
        auto score = hit_get(record, k_hybrid_score(), zero());
        set_item(copy, nb::handle(k_hybrid_score()), add(score, nb::float_(amount)));
        if (PyList_SetItem(items_.ptr(), i, copy.take().release().ptr()) < 0) raise_python_error();
    }
    void keep(const std::vector<size_t> &positions) override {
        nb::list kept;
        for (size_t i : positions) kept.append(hit(i));
        items_ = std::move(kept);
    }
    void sort_foreign() override {
        auto key = call_method(tv::bind::import_module("operator"), "methodcaller", "get", "hybrid_score", 0);
        call_method(items_, "sort", nb::arg("key") = key, nb::arg("reverse") = true);
    }
    bool meet(const Hits &from, size_t i) override {
        auto id = hit_get(static_cast<const PyHits &>(from).hit(i), blendfinder::k_id(), nb::none());
        if (!truth(id) || set_contains(seen_ids_, id)) return false;
        set_add(seen_ids_, id);
        return true;
    }
    void append_scaled(Hits &from, size_t i, double factor) override {
        nb::object record = static_cast<PyHits &>(from).hit(i);
        auto score = hit_get(record, k_hybrid_score(), zero());
        set_item(record, nb::handle(k_hybrid_score()), multiply(score, nb::float_(factor)));
        if (PyList_Append(items_.ptr(), record.ptr()) < 0) raise_python_error();
    }

private:
    PyHits(Held value, bool is_list) : items_(std::move(value)), is_list_(is_list) {}
    // Checked and held: a step that was handed the list may have changed it.
    nb::object hit(size_t i) const { return get_item(items_, i); }

    Held items_;
    bool is_list_;
    nb::set seen_ids_;
};

}  // namespace tv::bind::adapters
