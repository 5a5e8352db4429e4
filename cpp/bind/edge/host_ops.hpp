// The host's operations on an object that may run a caller's Python: an
// import, an attribute read, str/repr, truth, hash, comparison, iteration, len, item
// access (a dict's too: a caller's key runs its __hash__ and __eq__),
// conversion to a list or a number, arithmetic.
//
// Each runs the C call alone under a ParkIfEnded, as the calls of
// edge/py_call.hpp do: a daemon thread that the finalizing interpreter ends
// inside the caller's code stops right there, before any frame of ours is
// unwound. Called with the GIL held. A failure raises the Python error as
// nb::python_error, as nanobind's own forms did; "missing" is no failure
// where the host's form has a default (attr_or, has_attr, dict_get).
//
// A walk over a caller's container reads it here too: a snapshot, or a walk
// that holds each item (see "snapshots" below). No other code reads a list's
// items or size.
#pragma once

#include <nanobind/nanobind.h>

#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/held.hpp"

namespace tv::bind {

namespace nb = nanobind;

// fn(args...) with the thread parked if the interpreter ends it inside:
// only raw pointers and numbers pass, so nothing of ours is in between (an
// argument with a destructor would be unwound past the guard).
template <class R, class... P, class... A>
inline R parked(R (*fn)(P...), A... args) {
    static_assert((std::is_trivially_destructible_v<A> && ...), "parked takes raw pointers and numbers only");
    ParkIfEnded parks;
    R result = fn(args...);
    parks.disarm();
    return result;
}

// --- imports ------------------------------------------------------------------

// import name (the host's __import__, which a caller may replace, then the
// meta-path finders and the module's own code on its first import): what
// sys.modules holds for it. That need not be a plain module (a lazy loader's
// runs its code at its first attribute read; a package may put any object
// there), so its reads go through attr() or edge/imports.hpp, as a caller
// object's do.
inline nb::object import_module(const char *name) { return checked(parked(PyImport_ImportModule, name)); }
// The import machinery's own import of `name` (a str) with a fromlist, level
// 0, which loads the submodules the fromlist names: the package or module.
inline nb::object import_with_fromlist(nb::handle name, nb::handle fromlist) {
    return checked(parked(PyImport_ImportModuleLevelObject, name.ptr(), static_cast<PyObject *>(nullptr),
                          static_cast<PyObject *>(nullptr), fromlist.ptr(), 0));
}

// --- attributes ---------------------------------------------------------------

// object.name
inline nb::object attr(nb::handle object, const char *name) {
    return checked(parked(PyObject_GetAttrString, object.ptr(), name));
}
inline nb::object attr(nb::handle object, nb::handle name) {
    return checked(parked(PyObject_GetAttr, object.ptr(), name.ptr()));
}

// getattr(object, name, fallback) and hasattr(object, name), as the host's:
// an AttributeError is "missing", any other error of the read passes on.
nb::object attr_or(nb::handle object, const char *name, nb::handle fallback);
nb::object attr_or(nb::handle object, nb::handle name, nb::handle fallback);
bool has_attr(nb::handle object, const char *name);

// object.name = value; a C++ value (text, a number) made a Python one.
void set_attr(nb::handle object, const char *name, nb::handle value);
template <class T>
    requires(!std::is_convertible_v<T, nb::handle>)
void set_attr(nb::handle object, const char *name, T &&value) {
    set_attr(object, name, nb::cast(std::forward<T>(value)));
}

// --- text, truth, hash, comparison --------------------------------------------

// dir(object)
inline nb::object dir_of(nb::handle object) { return checked(parked(PyObject_Dir, object.ptr())); }

// str(object), repr(object), format(object, format_spec)
inline nb::str str_of(nb::handle object) {
    return nb::steal<nb::str>(checked(parked(PyObject_Str, object.ptr())).release());
}
inline nb::str repr_of(nb::handle object) {
    return nb::steal<nb::str>(checked(parked(PyObject_Repr, object.ptr())).release());
}
inline nb::object formatted(nb::handle object, nb::handle format_spec) {
    return checked(parked(PyObject_Format, object.ptr(), format_spec.ptr()));
}

// bool(value), the host's truth test: None, False, zero and empty
// containers are false, other objects ask __bool__ or __len__, whose errors
// propagate.
inline bool truth(nb::handle value) {
    int t = parked(PyObject_IsTrue, value.ptr());
    if (t < 0) raise_python_error();
    return t == 1;
}

// hash(object)
inline Py_hash_t hash_of(nb::handle object) {
    Py_hash_t h = parked(PyObject_Hash, object.ptr());
    if (h == -1) raise_python_error();
    return h;
}

// bool(a <op> b), op one of Py_LT ... Py_GE; and the comparison's own result.
inline bool compare(nb::handle a, nb::handle b, int op) {
    int r = parked(PyObject_RichCompareBool, a.ptr(), b.ptr(), op);
    if (r < 0) raise_python_error();
    return r == 1;
}
inline nb::object compared(nb::handle a, nb::handle b, int op) {
    return checked(parked(PyObject_RichCompare, a.ptr(), b.ptr(), op));
}
inline bool equal(nb::handle a, nb::handle b) { return compare(a, b, Py_EQ); }

// --- containers ---------------------------------------------------------------

// len(object)
inline size_t length(nb::handle object) {
    Py_ssize_t n = parked(PyObject_Size, object.ptr());
    if (n < 0) raise_python_error();
    return static_cast<size_t>(n);
}

// item in container
inline bool contains(nb::handle container, nb::handle item) {
    int r = parked(PySequence_Contains, container.ptr(), item.ptr());
    if (r < 0) raise_python_error();
    return r == 1;
}

// object[key], object[key] = value; a text key is an interned str, a C++
// value is made a Python one.
inline nb::object get_item(nb::handle object, nb::handle key) {
    return checked(parked(PyObject_GetItem, object.ptr(), key.ptr()));
}
inline nb::object get_item(nb::handle object, const char *key) { return get_item(object, key_str(key)); }
// object[index] of a sequence
template <std::integral I>
nb::object get_item(nb::handle object, I index) {
    return checked(parked(PySequence_GetItem, object.ptr(), static_cast<Py_ssize_t>(index)));
}
void set_item(nb::handle object, nb::handle key, nb::handle value);
inline void set_item(nb::handle object, const char *key, nb::handle value) { set_item(object, key_str(key), value); }
template <class K, class T>
    requires(!std::is_convertible_v<T, nb::handle>)
void set_item(nb::handle object, K &&key, T &&value) {
    set_item(object, std::forward<K>(key), nb::cast(std::forward<T>(value)));
}

// dict[key] of a dict (a subclass's own methods are not asked), KeyError
// when missing.
nb::object dict_item(nb::handle dict, nb::handle key);
inline nb::object dict_item(nb::handle dict, const char *key) { return dict_item(dict, key_str(key)); }
// dict.get(key) of a dict: an empty object when missing.
nb::object dict_get(nb::handle dict, nb::handle key);
nb::object dict_get(nb::handle dict, const char *key);
// Whether a dict holds `key`; an error of the lookup (a caller's key's
// __eq__) passes on.
bool dict_has(PyObject *dict, const char *key);
// dict[key] = value (text keys and C++ values as set_item's), key in dict
void dict_set(nb::handle dict, nb::handle key, nb::handle value);
inline void dict_set(nb::handle dict, const char *key, nb::handle value) { dict_set(dict, key_str(key), value); }
template <class K, class T>
    requires(!std::is_convertible_v<T, nb::handle>)
void dict_set(nb::handle dict, K &&key, T &&value) {
    dict_set(dict, std::forward<K>(key), nb::cast(std::forward<T>(value)));
}
bool dict_contains(nb::handle dict, nb::handle key);
// dict.pop(key, None) of a text key, its value dropped
void dict_discard(nb::handle dict, const char *key);
// dict.update(mapping): a dict's items, or what keys() and [] give
void dict_merge(nb::handle dict, nb::handle mapping);

// set(iterable)
inline nb::object new_set(nb::handle iterable) { return checked(parked(PySet_New, iterable.ptr())); }
// set.add(key), key in set
void set_add(nb::handle set, nb::handle key);
bool set_contains(nb::handle set, nb::handle key);

// --- iteration and conversion -------------------------------------------------

// iter(object); next(iterator), an empty object at the end.
inline nb::object iter_of(nb::handle object) { return checked(parked(PyObject_GetIter, object.ptr())); }
inline nb::object next_of(nb::handle iterator) {
    PyObject *item = parked(PyIter_Next, iterator.ptr());
    if (!item) raise_if_python_error();
    return nb::steal(item);
}

// `for (nb::handle item : iterate(object))`: the host's for loop.
class Iteration {
public:
    class Position {
    public:
        Position() = default;
        explicit Position(nb::handle iterator) : iterator_(iterator), item_(next_of(iterator)) {}
        nb::handle operator*() const { return item_; }
        Position &operator++() {
            item_ = next_of(iterator_);
            return *this;
        }
        bool operator!=(const Position &) const { return item_.is_valid(); }

    private:
        nb::handle iterator_;
        Held item_;
    };
    explicit Iteration(nb::handle object) : iterator_(iter_of(object)) {}
    Position begin() const { return Position(iterator_); }
    Position end() const { return {}; }

private:
    Held iterator_;
};
inline Iteration iterate(nb::handle object) { return Iteration(object); }

// mapping.items() as a list (a dict subclass's own items())
inline nb::object mapping_items(nb::handle mapping) { return checked(parked(PyMapping_Items, mapping.ptr())); }
// list(object)
inline nb::list as_list(nb::handle object) {
    return nb::steal<nb::list>(checked(parked(PySequence_List, object.ptr())).release());
}
// --- snapshots of a caller's containers ---------------------------------------
//
// Every walk over a caller's container reads a snapshot of it, never the live
// object: code that can run Python inside the walk (an item's __float__,
// __hash__ or __eq__, a dict subclass's items(), another thread that gets the
// GIL meanwhile) may resize a list, which frees its item array, or drop the
// items it held. A snapshot is a tuple that holds each item for as long as
// the snapshot lives; its items are read without asking anyone.

// tuple(object) as it is now: a list's or a tuple's items (a subclass's too,
// read as the host's C code reads them) copied without running caller's
// code, any other iterable iterated through the gateway. `not_iterable`, when
// given, is the TypeError's text for an object that cannot be iterated.
nb::tuple snapshot(nb::handle object, const char *not_iterable = nullptr);
// The (key, value) pairs of a dict as they are now (a subclass's own items()
// is not asked).
nb::tuple items_snapshot(nb::handle dict);
// for item in list, as the host's loop over a list runs: the length read
// again at each step and each item held while visit(item) runs, which may
// run caller's code that changes the list. For a conversion that copies as
// it goes, where a snapshot's copy would be a second one; a subclass's own
// __iter__ is not asked.
template <class Visit>
void list_walk(nb::handle list, Visit &&visit) {
    nb::object held = nb::borrow(list);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(held.ptr()); ++i) {
        nb::object item = nb::borrow(PyList_GET_ITEM(held.ptr(), i));
        visit(nb::handle(item));
    }
}
// for key, value in dict.items() of a dict as it is (a subclass's own items()
// is not asked): the dict and each pair held while visit(key, value) runs,
// which may run caller's code; RuntimeError("dictionary changed size during
// iteration") when that code adds or removes keys, as the host's loop says.
template <class Visit>
void dict_walk(nb::handle dict, Visit &&visit) {
    nb::object held = nb::borrow(dict);
    const Py_ssize_t size = PyDict_GET_SIZE(held.ptr());
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(held.ptr(), &position, &key, &value)) {
        nb::object k = nb::borrow(key), v = nb::borrow(value);
        visit(nb::handle(k), nb::handle(v));
        if (PyDict_GET_SIZE(held.ptr()) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            raise_python_error();
        }
    }
}
// The values of an exact list whose items are all exact floats, read in one
// pass that runs no caller's code; false, and `out` left empty, otherwise.
bool exact_floats(nb::handle list, std::vector<double> &out);

// a + b (a list's too)
inline nb::object concat(nb::handle a, nb::handle b) {
    return checked(parked(PySequence_Concat, a.ptr(), b.ptr()));
}

// --- numbers ------------------------------------------------------------------

// float(object) as a double (__float__, or __index__)
inline double as_double(nb::handle object) { return checked(parked(PyFloat_AsDouble, object.ptr())); }
// float(value) of an int (its own value, not a subclass's __float__);
// OverflowError past a double's range.
inline double int_as_double(nb::handle value) { return checked(parked(PyLong_AsDouble, value.ptr())); }
// int(object) of an int (or an object with __index__) as a long long;
// OverflowError past its range.
inline long long as_long_long(nb::handle object) {
    long long v = parked(PyLong_AsLongLong, object.ptr());
    if (v == -1) raise_if_python_error();
    return v;
}
// operator.index(object), int(object)
inline nb::object as_index(nb::handle object) { return checked(parked(PyNumber_Index, object.ptr())); }
inline nb::object as_int(nb::handle object) { return checked(parked(PyNumber_Long, object.ptr())); }
// The value of an int or an object with __index__ that fits a long long;
// `overflow` as PyLong_AsLongLongAndOverflow sets it.
long long as_long_long(nb::handle object, int *overflow);
// operator.index(object) as a Py_ssize_t, too large raising `error` (or
// clamped when null), as PyNumber_AsSsize_t.
Py_ssize_t as_ssize(nb::handle object, PyObject *error);

// a + b, a * b, a / b
inline nb::object add(nb::handle a, nb::handle b) { return checked(parked(PyNumber_Add, a.ptr(), b.ptr())); }
inline nb::object multiply(nb::handle a, nb::handle b) {
    return checked(parked(PyNumber_Multiply, a.ptr(), b.ptr()));
}
inline nb::object true_divide(nb::handle a, nb::handle b) {
    return checked(parked(PyNumber_TrueDivide, a.ptr(), b.ptr()));
}

}  // namespace tv::bind
