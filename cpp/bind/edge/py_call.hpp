// The one way our code calls into Python: a method of an object by name, or
// a callable, with arguments converted from C++ values. The other host
// operations that may run a caller's code are in edge/host_ops.hpp.
//
// Each call
// - takes the GIL (a thread that already holds it just counts once more);
// - holds a strong reference to the object or callable until it returns,
//   so another thread that replaces the attribute it was read from cannot
//   free it under the call;
// - survives the interpreter ending the thread inside the call: while it
//   finalizes, Python ends a daemon thread that asks for the GIL by unwinding
//   its stack, and nanobind's dispatcher above us would not let that unwind
//   pass. A cleanup right around the C call (ParkIfEnded) stops the thread
//   there for good, before any frame of ours is unwound;
// - raises a Python error as layers::ForeignError (the host sees the
//   original error again; the engine passes interruptions on);
// - checks the result's kind when asked: TypeError("Expected list, got
//   NoneType") as the host's declared results give.
//
// The result is Held: letting go of it may run the caller's code.
//
// Arguments: nb::handle/nb::object as they are, text (std::string,
// std::string_view, const char *) through to_py_str, lists of text
// (std::vector<std::string>), bool, integers, doubles, engine Values through
// to_python, and keywords as "name"_a = value after the positional ones.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/held.hpp"
#include "core/value.hpp"

namespace tv::bind {

namespace nb = nanobind;

// The kind a result must have: an exact list or dict, or a str; with or
// without None.
struct ResultKind {
    const char *expected;  // the name in the error, nullptr: anything goes
    bool (*matches)(PyObject *);
    bool none_allowed;
};

// A method's name: text, or a str object kept by the caller (an interned
// name of a hot path).
struct MethodName {
    MethodName(const char *text) : text(text) {}  // NOLINT: names are written as literals
    MethodName(nb::handle str) : str(str) {}      // NOLINT
    const char *text = nullptr;
    nb::handle str;
};

namespace result {
inline bool is_list(PyObject *o) { return PyList_CheckExact(o); }
inline bool is_dict(PyObject *o) { return PyDict_CheckExact(o); }
inline bool is_str(PyObject *o) { return PyUnicode_Check(o); }

inline constexpr ResultKind any{nullptr, nullptr, true};
// What the engine reads as that kind.
inline constexpr ResultKind list{"list", is_list, false};
inline constexpr ResultKind dict{"dict", is_dict, false};
// What the host's declared results let through: the kind or None.
inline constexpr ResultKind list_or_none{"list", is_list, true};
inline constexpr ResultKind dict_or_none{"dict", is_dict, true};
inline constexpr ResultKind str_or_none{"str", is_str, true};
}  // namespace result

namespace py_call_detail {

template <class T>
concept Keyword = requires(const T &a) {
    { a.name_ } -> std::convertible_to<const char *>;
    a.value;
};

template <class T>
nb::object positional(T &&value) {
    using V = std::remove_cvref_t<T>;
    if constexpr (std::is_base_of_v<nb::handle, V>)
        return nb::borrow(value);
    else if constexpr (std::is_same_v<V, bool>)
        return nb::bool_(value);
    else if constexpr (std::is_integral_v<V>)
        return nb::int_(value);
    else if constexpr (std::is_floating_point_v<V>)
        return nb::float_(static_cast<double>(value));
    else if constexpr (std::is_same_v<V, Value>)
        return to_python(value);
    else if constexpr (std::is_same_v<V, std::vector<std::string>>)
        return to_py_str_list(value);
    else if constexpr (std::is_convertible_v<const V &, std::string_view>)
        return to_py_str(std::string_view(value));
    else
        return nb::cast(std::forward<T>(value));
}

template <class T>
nb::object converted(T &&arg) {
    if constexpr (Keyword<std::remove_cvref_t<T>>)
        return nb::borrow(arg.value);
    else
        return positional(std::forward<T>(arg));
}

// The call itself over prepared arguments: args[0] is the object for a
// method call and a free slot for a callable; the rest are the positional
// values, then the keyword values named by kwnames. Checks the result.
Held invoke(const ResultKind &kind, const MethodName *method, PyObject **args, size_t positional,
                  PyObject *kwnames);

template <class T>
const char *keyword_name(const T &arg) {
    if constexpr (Keyword<T>)
        return arg.name_;
    else
        return nullptr;
}

// The tuple of the keyword names among `names` (nullptr: positional).
nb::object keyword_names(const char *const *names, size_t count);

template <class... Args>
Held call(const ResultKind &kind, nb::handle target, const MethodName *method, Args &&...args) {
    HeldGil gil;
    constexpr size_t keywords = (0 + ... + (Keyword<std::remove_cvref_t<Args>> ? 1 : 0));
    std::array<const char *, sizeof...(Args) + 1> names{keyword_name(args)..., nullptr};
    // Kept alive, the target too, until the call returns.
    std::array<Held, 1 + sizeof...(Args)> held{Held::borrow(target), converted(std::forward<Args>(args))...};
    std::array<PyObject *, 1 + sizeof...(Args)> raw{};
    for (size_t i = 0; i < held.size(); ++i) raw[i] = held[i].ptr();
    nb::object kwnames = keywords ? keyword_names(names.data(), sizeof...(Args)) : nb::object();
    return invoke(kind, method, raw.data(), sizeof...(Args) - keywords, kwnames.ptr());
}

}  // namespace py_call_detail

// obj.name(args...), any result.
template <class... Args>
Held call_method(nb::handle object, const MethodName &name, Args &&...args) {
    return py_call_detail::call(result::any, object, &name, std::forward<Args>(args)...);
}

// obj.name(args...), whose result must be of `kind`.
template <class... Args>
Held call_method(const ResultKind &kind, nb::handle object, const MethodName &name, Args &&...args) {
    return py_call_detail::call(kind, object, &name, std::forward<Args>(args)...);
}

// callable(args...), any result.
template <class... Args>
Held call_object(nb::handle callable, Args &&...args) {
    return py_call_detail::call(result::any, callable, nullptr, std::forward<Args>(args)...);
}

// callable(args...), whose result must be of `kind`.
template <class... Args>
Held call_object(const ResultKind &kind, nb::handle callable, Args &&...args) {
    return py_call_detail::call(kind, callable, nullptr, std::forward<Args>(args)...);
}

// obj.name(args...) asked from an engine: takes the GIL, checks the result's
// kind and gives it as the engine takes a foreign value (from_foreign); its
// errors leave as ForeignError. Positional arguments only: a keyword's value
// is made when written, and that needs the GIL already.
template <class... Args>
Value ask(const ResultKind &kind, nb::handle object, const MethodName &name, Args &&...args) {
    static_assert((!py_call_detail::Keyword<std::remove_cvref_t<Args>> && ...), "keywords need the GIL");
    return call_foreign([&] { return from_foreign(call_method(kind, object, name, std::forward<Args>(args)...)); });
}

template <class... Args>
Value ask(nb::handle object, const MethodName &name, Args &&...args) {
    return ask(result::any, object, name, std::forward<Args>(args)...);
}

// For code written against the C API on a hot path (the host's own ast
// module, a model class with keyword names made once): callable(*positional,
// **dict(zip(kwnames, rest))) over `values` the caller made and keeps alive;
// `kwnames` a tuple of str, or null. A failure gives a null object with the
// Python error set, as the C call would.
nb::object call_prepared(nb::handle callable, std::span<PyObject *const> values, nb::handle kwnames = {});
// callable(**keywords) of a dict of str keys, failing as call_prepared does.
nb::object call_keywords(nb::handle callable, nb::handle keywords);

}  // namespace tv::bind
