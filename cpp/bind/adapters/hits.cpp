/*
 * PyHits holds Python hit records for the blendfinder engine: a list it owns, or, through
 * handed_on, any other object kept as it is. It reads each record's score, persons and date,
 * raises scores on copies, keeps chosen positions, sorts by hybrid_score and merges another
 * PyHits' records, skipping ids already seen. is_list_ tells whether items_ is a real list, and
 * the per-index accessors rely on it, since they use PyList_GET_ITEM.
 */
#include "bind/adapters/hits.hpp"

#include "bind/blendfinder/hits.hpp"
#include "bind/blendfinder/time_range.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/py_call.hpp"

namespace tv::bind::adapters {

using namespace tv::bind::blendfinder;

std::unique_ptr<PyHits> PyHits::handed_on(nb::object value) {
    // A list is copied through of(); any other value is kept with is_list_ false, so that check()
    // can refuse it later.
    if (PyList_Check(value.ptr())) return of(value);
    return std::unique_ptr<PyHits>(new PyHits(std::move(value), false));
}

std::unique_ptr<PyHits> PyHits::of(nb::handle items) {
    // PySequence_List makes a new list, so later edits never reach the caller's sequence.
    return std::unique_ptr<PyHits>(new PyHits(checked(PySequence_List(items.ptr())), true));
}

const nb::object &PyHits::object(const memory::blendfinder::Hits &hits) {
    return static_cast<const PyHits &>(hits).items_;
}

// There is no bounds check here: `i` must be below size() and items_ must be a list.
nb::object PyHits::hit(size_t i) const { return nb::borrow(PyList_GET_ITEM(items_.ptr(), i)); }

size_t PyHits::size() const { return is_list_ ? PyList_GET_SIZE(items_.ptr()) : nb::len(items_); }

void PyHits::check(const char *argument) const {
    if (is_list_) return;
    // As the host's argument checks refuse it.
    if (argument) arg_list(items_, argument);
    throw expected_type_error("list", items_);
}

std::optional<double> PyHits::score(size_t i) const {
    return plain_score(hit_get(hit(i), k_hybrid_score(), zero()));
}

std::vector<std::string> PyHits::persons(size_t i) const {
    return lowered_texts(hit_get(hit(i), k_persons(), nb::list()));
}

std::optional<memory::blendfinder::CalendarDate> PyHits::date(size_t i) const {
    return hit_date(hit(i), fromisoformat());
}

void PyHits::raise(size_t i, double amount) {
    nb::object record = hit(i);
    // The record is copied before it is written, so the caller's dict is left unchanged.
    nb::object copy = PyDict_Check(record.ptr()) ? checked(PyDict_Copy(record.ptr())) : call_method(record, "copy");
    nb::object score = hit_get(record, k_hybrid_score(), zero());
    // A missing score counts as zero, so raising by 0.25 gives 0.25; a score of 0.5 becomes 0.75.
    copy[nb::handle(k_hybrid_score())] = checked(PyNumber_Add(score.ptr(), nb::float_(amount).ptr()));
    // PyList_SetItem takes over the reference, hence release().
    if (PyList_SetItem(items_.ptr(), i, copy.release().ptr()) < 0) throw nb::python_error();
}

void PyHits::keep(const std::vector<size_t> &positions) {
    nb::list kept;
    for (size_t i : positions) kept.append(hit(i));
    items_ = std::move(kept);
}

void PyHits::sort_foreign() {
    // Sorts in descending order by get("hybrid_score", 0), so records without a score rank as
    // zero.
    nb::object key = call_method(nb::module_::import_("operator"), "methodcaller", "get", "hybrid_score", 0);
    call_method(items_, "sort", nb::arg("key") = key, nb::arg("reverse") = true);
}

bool PyHits::meet(const Hits &from, size_t i) {
    nb::object id = hit_get(static_cast<const PyHits &>(from).hit(i), k_id(), nb::none());
    // A record with no id, or with a false one, is never merged; the set of seen ids is made on
    // first use and kept across calls.
    if (!truth(id)) return false;
    if (!seen_ids_.is_valid()) seen_ids_ = nb::set();
    nb::set ids = nb::borrow<nb::set>(seen_ids_);
    if (ids.contains(id)) return false;
    ids.add(id);
    return true;
}

void PyHits::append_scaled(Hits &from, size_t i, double factor) {
    nb::object record = static_cast<PyHits &>(from).hit(i);
    nb::object score = hit_get(record, k_hybrid_score(), zero());
    // Unlike raise, this changes the shared record in place: a score of 0.8 with factor 0.5
    // becomes 0.4.
    record[nb::handle(k_hybrid_score())] = checked(PyNumber_Multiply(score.ptr(), nb::float_(factor).ptr()));
    if (PyList_Append(items_.ptr(), record.ptr()) < 0) throw nb::python_error();
}

}  // namespace tv::bind::adapters
