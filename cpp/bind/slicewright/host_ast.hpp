// The host's `ast` module as the slicewright binding reads it: its parser and
// unparser, the node types it tells apart, the attribute names it reads, and
// small C API helpers for reading nodes. Loaded once, kept for the process.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"

namespace tv::bind::slicewright {

namespace nb = nanobind;

// The unparser's operator precedences, lowest first (as the host numbers them;
// "|" shares its level with a plain expression).
enum Precedence : int {
    kNamedExpr = 1, kTuple, kYield, kTest, kOr, kAnd, kNot, kCmp, kExpr, kBXor, kBAnd, kShift,
    kArith, kTerm, kFactor, kPower, kAwait, kAtom,
    kBOr = kExpr,
};
inline int next_precedence(int p) { return p < kAtom ? p + 1 : p; }

struct Operator {
    const char *text;
    int precedence;
};

struct HostAst {
    PyObject *parse, *unparse;
    PyTypeObject *ast, *module, *function_def, *async_function_def, *class_def, *import, *import_from,
        *assign, *pass, *expr, *call, *name, *constant, *attribute, *starred, *subscript, *tuple, *list,
        *set, *dict, *unary_op, *bin_op, *compare, *bool_op, *slice;
    // Operator node types (the `op` of UnaryOp, BinOp, BoolOp; the `ops` of Compare).
    std::unordered_map<PyTypeObject *, Operator> unary_ops, binary_ops, compare_ops, bool_ops;

    PyObject *s_body, *s_lineno, *s_end_lineno, *s_col_offset, *s_name, *s_args, *s_returns,
        *s_decorator_list, *s_func, *s_keywords, *s_arg, *s_value, *s_annotation, *s_names, *s_module,
        *s_level, *s_id, *s_attr, *s_kind, *s_slice, *s_elts, *s_keys, *s_values, *s_op, *s_ops, *s_ctx,
        *s_operand, *s_left, *s_right, *s_comparators, *s_lower, *s_upper, *s_step, *s_posonlyargs,
        *s_defaults, *s_vararg, *s_kwonlyargs, *s_kw_defaults, *s_kwarg, *s_type_params, *s_type_comment,
        *s_fields, *s_attributes;

    static const HostAst &get() {
        static const HostAst *host = make();
        return *host;
    }

private:
    static const HostAst *make() {
        nb::object ast = tv::bind::import_module("ast");
        auto *h = new HostAst();
        auto object = [&](const char *name) { return tv::bind::name_from(ast, name).release().ptr(); };
        auto type = [&](const char *name) { return reinterpret_cast<PyTypeObject *>(object(name)); };
        auto text = [](const char *name) { return PyUnicode_InternFromString(name); };
        h->parse = object("parse");
        h->unparse = object("unparse");
        h->ast = type("AST");
        h->module = type("Module");
        h->function_def = type("FunctionDef");
        h->async_function_def = type("AsyncFunctionDef");
        h->class_def = type("ClassDef");
        h->import = type("Import");
        h->import_from = type("ImportFrom");
        h->assign = type("Assign");
        h->pass = type("Pass");
        h->expr = type("Expr");
        h->call = type("Call");
        h->name = type("Name");
        h->constant = type("Constant");
        h->attribute = type("Attribute");
        h->starred = type("Starred");
        h->subscript = type("Subscript");
        h->tuple = type("Tuple");
        h->list = type("List");
        h->set = type("Set");
        h->dict = type("Dict");
        h->unary_op = type("UnaryOp");
        h->bin_op = type("BinOp");
        h->compare = type("Compare");
        h->bool_op = type("BoolOp");
        h->slice = type("Slice");
        h->unary_ops = {{type("Invert"), {"~", kFactor}}, {type("Not"), {"not", kNot}},
                        {type("UAdd"), {"+", kFactor}}, {type("USub"), {"-", kFactor}}};
        h->binary_ops = {{type("Add"), {"+", kArith}},     {type("Sub"), {"-", kArith}},
                         {type("Mult"), {"*", kTerm}},     {type("MatMult"), {"@", kTerm}},
                         {type("Div"), {"/", kTerm}},      {type("Mod"), {"%", kTerm}},
                         {type("LShift"), {"<<", kShift}}, {type("RShift"), {">>", kShift}},
                         {type("BitOr"), {"|", kBOr}},     {type("BitXor"), {"^", kBXor}},
                         {type("BitAnd"), {"&", kBAnd}},   {type("FloorDiv"), {"//", kTerm}},
                         {type("Pow"), {"**", kPower}}};
        h->compare_ops = {{type("Eq"), {"==", kCmp}},    {type("NotEq"), {"!=", kCmp}},
                          {type("Lt"), {"<", kCmp}},     {type("LtE"), {"<=", kCmp}},
                          {type("Gt"), {">", kCmp}},     {type("GtE"), {">=", kCmp}},
                          {type("Is"), {"is", kCmp}},    {type("IsNot"), {"is not", kCmp}},
                          {type("In"), {"in", kCmp}},    {type("NotIn"), {"not in", kCmp}}};
        h->bool_ops = {{type("And"), {"and", kAnd}}, {type("Or"), {"or", kOr}}};
        h->s_body = text("body");
        h->s_lineno = text("lineno");
        h->s_end_lineno = text("end_lineno");
        h->s_col_offset = text("col_offset");
        h->s_name = text("name");
        h->s_args = text("args");
        h->s_returns = text("returns");
        h->s_decorator_list = text("decorator_list");
        h->s_func = text("func");
        h->s_keywords = text("keywords");
        h->s_arg = text("arg");
        h->s_value = text("value");
        h->s_annotation = text("annotation");
        h->s_names = text("names");
        h->s_module = text("module");
        h->s_level = text("level");
        h->s_id = text("id");
        h->s_attr = text("attr");
        h->s_kind = text("kind");
        h->s_slice = text("slice");
        h->s_elts = text("elts");
        h->s_keys = text("keys");
        h->s_values = text("values");
        h->s_op = text("op");
        h->s_ops = text("ops");
        h->s_ctx = text("ctx");
        h->s_operand = text("operand");
        h->s_left = text("left");
        h->s_right = text("right");
        h->s_comparators = text("comparators");
        h->s_lower = text("lower");
        h->s_upper = text("upper");
        h->s_step = text("step");
        h->s_posonlyargs = text("posonlyargs");
        h->s_defaults = text("defaults");
        h->s_vararg = text("vararg");
        h->s_kwonlyargs = text("kwonlyargs");
        h->s_kw_defaults = text("kw_defaults");
        h->s_kwarg = text("kwarg");
        h->s_type_params = text("type_params");
        h->s_type_comment = text("type_comment");
        h->s_fields = text("_fields");
        h->s_attributes = text("_attributes");
        return h;
    }
};

// f(arg) and f(**kwargs) through the call gateway, as the C API gives them:
// a new reference, or null with the Python error set.
inline PyObject *call_one(PyObject *f, PyObject *arg) {
    return tv::bind::call_prepared(f, std::span<PyObject *const>(&arg, 1)).release().ptr();
}
inline PyObject *call_with_dict(PyObject *f, PyObject *kwargs) {
    nb::tuple items = items_snapshot(kwargs);
    nb::object names = nb::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!names.is_valid()) return nullptr;
    std::vector<PyObject *> values;
    Py_ssize_t i = 0;
    for (nb::handle pair : items) {
        PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(PyTuple_GET_ITEM(pair.ptr(), 0)));
        values.push_back(PyTuple_GET_ITEM(pair.ptr(), 1));
    }
    return tv::bind::call_prepared(f, values, names).release().ptr();
}

// An owned reference: from a C API call that returns a new one (or null), or
// taken with borrow(). A node the walk reads is held by one for as long as it
// is read: reading its fields may run a caller's code (a property on a node
// class) that drops it from the tree.
class Ref {
public:
    explicit Ref(PyObject *p = nullptr) : p_(p) {}
    static Ref borrow(PyObject *p) { return Ref(Py_XNewRef(p)); }
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    // The old object goes once the new one is in place.
    Ref &operator=(Ref &&other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_;
};

// An ordinary host exception (an Exception) is cleared, and the caller treats
// the item as failed; anything else (KeyboardInterrupt, SystemExit) is raised on.
inline void clear_ordinary_error() {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
}

// Whether op() went through: an ordinary host exception is false, anything
// else is raised on.
template <class Op>
bool succeeds(Op &&op) {
    try {
        op();
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

// getattr(node, name), a new reference; a missing attribute gives null with no error set.
inline PyObject *get_attr(PyObject *node, PyObject *name) {
    return attr_or(node, name, nb::handle()).release().ptr();
}

// Present and not None.
inline bool has_value(const Ref &value) { return value && value.get() != Py_None; }

inline bool is_list(const Ref &value) { return value && PyList_Check(value.get()); }

inline void append_str(std::string &out, PyObject *str) {
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(str, &size);
    if (utf8 != nullptr) {
        out.append(utf8, static_cast<size_t>(size));
        return;
    }
    PyErr_Clear();  // lone surrogates: take the engine's form of them
    out += from_py_str(str);
}

inline std::optional<int64_t> int_attr(PyObject *node, PyObject *name) {
    Ref value(get_attr(node, name));
    if (!has_value(value)) return std::nullopt;
    return as_long_long(value.get());
}

}  // namespace tv::bind::slicewright
