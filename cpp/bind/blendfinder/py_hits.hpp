// The engine's hit interface over the vector store's Python hits, and the
// conversions of hit lists between the engine and the retriever's steps.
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
#include "bind/edge/py_call.hpp"
#include "memory/blendfinder/retrieval.hpp"

namespace tv::bind::blendfinder {

namespace nb = nanobind;

class PyHit final : public engine::Hit {
public:
    explicit PyHit(nb::handle hit) : hit_(nb::borrow(hit)) {}
    const nb::object &object() const { return hit_; }

    std::optional<double> score() const override { return plain_score(hit_get(hit_, k_hybrid_score(), zero())); }
    std::vector<std::string> persons() const override {
        return lowered_texts(hit_get(hit_, k_persons(), nb::list()));
    }
    std::optional<engine::CalendarDate> date() const override { return hit_date(hit_, fromisoformat()); }
    engine::HitPtr raised(double amount) const override {
        nb::object copy = PyDict_Check(hit_.ptr()) ? checked(PyDict_Copy(hit_.ptr())) : call_method(hit_, "copy");
        nb::object score = hit_get(hit_, k_hybrid_score(), zero());
        copy[nb::handle(k_hybrid_score())] = checked(PyNumber_Add(score.ptr(), nb::float_(amount).ptr()));
        return std::make_shared<PyHit>(copy);
    }
    void scale(double factor) override {
        nb::object score = hit_get(hit_, k_hybrid_score(), zero());
        hit_[nb::handle(k_hybrid_score())] = checked(PyNumber_Multiply(score.ptr(), nb::float_(factor).ptr()));
    }

private:
    nb::object hit_;
};

inline const nb::object &py_hit(const engine::Hit &hit) { return static_cast<const PyHit &>(hit).object(); }

// The hits of any iterable, in order.
inline engine::Hits hits_of(nb::handle items) {
    engine::Hits hits;
    for (nb::handle item : nb::iter(items)) hits.push_back(std::make_shared<PyHit>(item));
    return hits;
}

inline nb::list list_of(const engine::Hits &hits) {
    nb::list out;
    for (const engine::HitPtr &hit : hits) out.append(py_hit(*hit));
    return out;
}

// A value handed on where a list of hits belongs, refused as the host's
// argument checks refuse it.
class PyNotHits final : public engine::NotHits {
public:
    explicit PyNotHits(nb::object value) : value_(std::move(value)) {}
    const nb::object &object() const { return value_; }
    size_t size() const override { return nb::len(value_); }
    [[noreturn]] void refuse(const char *argument) const override {
        if (argument) arg_list(value_, argument);
        throw expected_type_error("list", value_);
    }

private:
    nb::object value_;
};

inline engine::HitList hit_list(nb::object value) {
    if (PyList_Check(value.ptr())) return {hits_of(value), nullptr};
    return {{}, std::make_shared<PyNotHits>(std::move(value))};
}

// The value a step hands on, for a step called through the retriever.
inline nb::object py_value(const engine::HitList &list) {
    if (list.other) return static_cast<const PyNotHits &>(*list.other).object();
    return list_of(list.hits);
}

class PySeenIds final : public engine::SeenIds {
public:
    bool add(const engine::Hit &hit) override {
        nb::object id = hit_get(py_hit(hit), k_id(), nb::none());
        if (!truth(id) || ids_.contains(id)) return false;
        ids_.add(id);
        return true;
    }

private:
    nb::set ids_;
};

// Scores the engine cannot compare go through the host's own sort.
inline engine::HitOwner hit_owner() {
    return {[](engine::Hits &hits) {
                nb::list items = list_of(hits);
                nb::object key =
                    call_method(nb::module_::import_("operator"), "methodcaller", "get", "hybrid_score", 0);
                call_method(items, "sort", nb::arg("key") = key, nb::arg("reverse") = true);
                hits = hits_of(items);
            },
            [] { return std::make_unique<PySeenIds>(); }};
}

}  // namespace tv::bind::blendfinder
