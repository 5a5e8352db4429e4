/*
 * Carries out the calls that py_call.hpp's templates prepare, and offers two raw entry points for
 * code that builds its own C-API arguments. Each call passes through one of the two anonymous
 * helpers, which wrap only the C call in ParkIfEnded. invoke turns a failure into a foreign error
 * and checks the result's kind, while call_prepared and call_keywords return a null object with
 * the Python error left set.
 */
#include "bind/edge/py_call.hpp"

#include "bind/edge/args.hpp"
#include "bind/edge/foreign.hpp"

namespace tv::bind::py_call_detail {

namespace {

// The C call alone, so that nothing of ours lies between it and the guard:
// the interpreter ending the thread inside it stops the thread here.
// `name`: a method call, args[0] the object; else args are the call's.
PyObject *vectorcall(PyObject *callable, PyObject *name, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    ParkIfEnded parks;
    PyObject *result = name ? PyObject_VectorcallMethod(name, args, nargsf, kwnames)
                            : PyObject_Vectorcall(callable, args, nargsf, kwnames);
    // Disarmed only after the C call returns, so a thread ended inside it never unwinds into our
    // frames; an ordinary return, whether success or failure, passes through.
    parks.disarm();
    return result;
}

PyObject *keywords_call(PyObject *callable, PyObject *keywords) {
    ParkIfEnded parks;
    PyObject *result = PyObject_VectorcallDict(callable, nullptr, 0, keywords);
    parks.disarm();
    return result;
}

}  // namespace

nb::object keyword_names(const char *const *names, size_t count) {
    nb::list list;
    for (size_t i = 0; i < count; ++i)
        if (names[i]) {
            // Interned, so that repeated keyword names are shared str objects; a null here means
            // the Python error is already set.
            nb::object name = nb::steal(PyUnicode_InternFromString(names[i]));
            if (!name.is_valid()) throw nb::python_error();
            list.append(name);
        }
    // Null entries are positional arguments and get no name, so the tuple holds only the keywords,
    // in order: names {nullptr, "k"} give ("k",).
    return nb::steal(PyList_AsTuple(list.ptr()));
}

Held invoke(const ResultKind &kind, const MethodName *method, PyObject **args, size_t positional,
                  PyObject *kwnames) {
    nb::object name;
    if (method) {
        // A literal name is interned; a str that the caller keeps is borrowed as it is.
        name = method->text ? nb::steal(PyUnicode_InternFromString(method->text)) : nb::borrow(method->str);
        if (!name.is_valid()) throw nb::python_error();  // else the object itself would be called
    }
    Held result =
        name ? nb::steal(vectorcall(nullptr, name.ptr(), args, 1 + positional, kwnames))
             : nb::steal(vectorcall(args[0], nullptr, args + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    if (!result.is_valid()) {
        // Captures the error that the failed call set, before anything else can run.
        nb::python_error error;
        throw_foreign(error);
    }
    // None passes only when the kind allows it; result::any has no matcher, so every result
    // passes.
    if (kind.matches && !(kind.none_allowed && result.is_none()) && !kind.matches(result.ptr()))
        throw expected_type_error(kind.expected, result);
    return result;
}

}  // namespace tv::bind::py_call_detail

namespace tv::bind {

nb::object call_prepared(nb::handle callable, std::span<PyObject *const> values, nb::handle kwnames) {
    HeldGil gil;
    nb::object held = nb::borrow(callable);
    // The values that follow the positional ones are the keywords, so 5 values with kwnames ("a",
    // "b") give 3 positional arguments.
    size_t keywords = kwnames.is_valid() ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames.ptr())) : 0;
    // No ARGUMENTS_OFFSET here, because the caller's span has no free slot before its data; a
    // failed call stays null with the error set.
    return nb::steal(
        py_call_detail::vectorcall(held.ptr(), nullptr, values.data(), values.size() - keywords, kwnames.ptr()));
}

nb::object call_keywords(nb::handle callable, nb::handle keywords) {
    HeldGil gil;
    nb::object held = nb::borrow(callable);
    return nb::steal(py_call_detail::keywords_call(held.ptr(), keywords.ptr()));
}

}  // namespace tv::bind
