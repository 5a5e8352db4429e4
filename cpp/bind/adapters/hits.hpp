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

#include "memory/blendfinder/retrieval.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

class PyHits final : public memory::blendfinder::Hits {
public:
    // A value a step handed on: a list is read from a copy, anything else is
    // kept as it is.
    static std::unique_ptr<PyHits> handed_on(nb::object value);
    // The hits of any iterable, in order.
    static std::unique_ptr<PyHits> of(nb::handle items);
    // The list (or the value handed on in its place) of the engine's hits.
    static const nb::object &object(const memory::blendfinder::Hits &hits);

    size_t size() const override;
    void check(const char *argument) const override;
    std::optional<double> score(size_t i) const override;
    std::vector<std::string> persons(size_t i) const override;
    std::optional<memory::blendfinder::CalendarDate> date(size_t i) const override;
    void raise(size_t i, double amount) override;
    void keep(const std::vector<size_t> &positions) override;
    void sort_foreign() override;
    bool meet(const Hits &from, size_t i) override;
    void append_scaled(Hits &from, size_t i, double factor) override;

private:
    PyHits(nb::object items, bool is_list) : items_(std::move(items)), is_list_(is_list) {}
    nb::object hit(size_t i) const;

    nb::object items_;
    bool is_list_;
    nb::object seen_ids_;  // a set, made when the first id is met
};

}  // namespace tv::bind::adapters
