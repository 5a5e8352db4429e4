// `ast.unparse` of expressions, natively for the shapes that fill most call
// sites, annotations and headers, and through the host for the rest.
//
// The host's unparser writes a child in parentheses when the child binds
// less tightly than its place asks for; a node whose place asks for nothing
// more than the default (an argument, an element, an annotation, the whole
// text) is written exactly as `ast.unparse` writes that node alone. So the
// native writer can hand any such node that it does not know to the host
// whole, and only nodes in tighter places must be known to it.
#pragma once

#include <string>
#include <utility>

#include "bind/edge/host_ops.hpp"
#include "bind/slicewright/host_ast.hpp"

namespace tv::bind::slicewright {

// Writes expressions as text in the same form as the host's `ast.unparse`. Each `write` call
// appends to a caller's string and reports one of three outcomes. Only a place at kTest precedence
// hands an unknown node to the host. A tighter place passes NotHandled up until it reaches the
// nearest enclosing kTest write, and that write then sends its whole subtree to the host.
class Unparser {
public:
    // Ok means the text was appended. NotHandled means the native writer does not know this shape
    // and nothing has reached the host yet. Failed means an ordinary host exception was raised and
    // has been cleared.
    enum class Status { Ok, NotHandled, Failed };

    explicit Unparser(const HostAst &host) : h_(host) {}

    // ast.unparse(node) into `out`; false when the host raised an ordinary error.
    bool unparse(PyObject *node, std::string &out) {
        out.clear();
        // At kTest a NotHandled result is always retried through the host, so only Ok or Failed
        // can come back here. On Failed, `out` may still hold partial text.
        return write(node, out, kTest, 0) == Status::Ok;
    }

    // The first line of ast.unparse() of a function definition without its
    // decorators ("def f(a, b=1) -> int:"), without the final colon.
    // NotHandled for type parameters and type comments.
    Status function_header(PyObject *node, bool is_async, std::string &out) {
        Ref type_params(get_attr(node, h_.s_type_params));
        // An empty type_params list is treated like no list at all; only a list with items sends
        // the header to the host.
        if (is_list(type_params) && !snapshot(type_params.get()).empty()) return Status::NotHandled;
        if (has_value(Ref(get_attr(node, h_.s_type_comment)))) return Status::NotHandled;
        Ref name(get_attr(node, h_.s_name));
        Ref arguments(get_attr(node, h_.s_args));
        // A missing or non-string name, or arguments that are None, leave the whole header to the
        // caller's fallback.
        if (!name || !PyUnicode_Check(name.get()) || !has_value(arguments)) return Status::NotHandled;
        // Assigns rather than appends, so any earlier content of `out` is replaced.
        out = is_async ? "async def " : "def ";
        append_str(out, name.get());
        out += '(';
        // The parameter list is not written through `write`, so a NotHandled from it is returned
        // as it is. The caller then unparses a stripped copy of the definition through the host
        // instead.
        Status status = write_arguments(arguments.get(), out);
        if (status != Status::Ok) return status;
        out += ')';
        Ref returns(get_attr(node, h_.s_returns));
        if (has_value(returns)) {
            out += " -> ";
            // The return annotation sits in a default place, so an unknown annotation goes to the
            // host alone while the rest of the header stays native.
            if ((status = write(returns.get(), out, kTest, 0)) != Status::Ok) return status;
        }
        return Status::Ok;
    }

private:
    // Once nesting reaches this depth, `native` is skipped and NotHandled climbs to the nearest
    // kTest place. That place's subtree goes to the host, which bounds the C++ recursion on deeply
    // nested input.
    static constexpr int kMaxDepth = 64;

    // Writes `node` in a place of `precedence`. A default place is where an
    // unknown node goes to the host; elsewhere NotHandled travels up to one.
    Status write(PyObject *node, std::string &out, int precedence, int depth) {
        // `mark` lets a kTest place throw away whatever a failed native attempt already appended.
        // For example, in `(lambda: 0).x` the attribute writer emits nothing useful: the lambda at
        // kAtom returns NotHandled. The enclosing kTest write then cuts back to `mark` and hands
        // the whole attribute node to the host.
        size_t mark = out.size();
        Status status = depth < kMaxDepth ? native(node, out, precedence, depth) : Status::NotHandled;
        if (status != Status::NotHandled || precedence != kTest) return status;
        out.resize(mark);
        return host(node, out);
    }

    Status host(PyObject *node, std::string &out) {
        // `call_one` returns a new reference or null with the error set. A non-Exception error
        // such as KeyboardInterrupt is thrown on by `clear_ordinary_error`, not turned into
        // Failed.
        Ref text(call_one(h_.unparse, node));
        if (!text) {
            clear_ordinary_error();
            return Status::Failed;
        }
        append_str(out, text.get());
        return Status::Ok;
    }

    Status native(PyObject *node, std::string &out, int precedence, int depth) {
        // Dispatch compares exact types, so an instance of a subclass of a node class gets
        // NotHandled and is unparsed by the host.
        PyTypeObject *type = Py_TYPE(node);
        if (type == h_.name) return write_text_attr(node, h_.s_id, out);
        if (type == h_.constant) return write_constant(node, out);
        if (type == h_.attribute) return write_attribute(node, out, depth);
        if (type == h_.call) return write_call(node, out, depth);
        if (type == h_.subscript) return write_subscript(node, out, depth);
        if (type == h_.starred) {
            Ref value(get_attr(node, h_.s_value));
            if (!value) return Status::NotHandled;
            out += '*';
            // The starred value is written at kExpr, so `*(a or b)` keeps its parentheses while
            // `*args` needs none.
            return write(value.get(), out, kExpr, depth + 1);
        }
        if (type == h_.list) return write_sequence(node, "[", "]", out, depth);
        if (type == h_.tuple) return write_tuple(node, out, precedence, depth);
        if (type == h_.set) return write_sequence(node, "{", "}", out, depth);
        if (type == h_.dict) return write_dict(node, out, depth);
        if (type == h_.unary_op) return write_unary(node, out, precedence, depth);
        if (type == h_.bin_op) return write_binary(node, out, precedence, depth);
        if (type == h_.compare) return write_compare(node, out, precedence, depth);
        if (type == h_.bool_op) return write_bool(node, out, precedence, depth);
        if (type == h_.slice) return write_slice(node, out, depth);
        return Status::NotHandled;
    }

    Status write_text_attr(PyObject *node, PyObject *name, std::string &out) {
        Ref text(get_attr(node, name));
        // A missing attribute or a non-string value is NotHandled rather than Failed, so the host
        // still gets a chance at the node.
        if (!text || !PyUnicode_Check(text.get())) return Status::NotHandled;
        append_str(out, text.get());
        return Status::Ok;
    }

    // repr() of the value, with a "u" prefix kept; floats, complex numbers
    // and tuples have rules of their own.
    Status write_constant(PyObject *node, std::string &out) {
        Ref value(get_attr(node, h_.s_value));
        if (!value) return Status::NotHandled;
        // Ellipsis is special-cased because its repr is the name `Ellipsis`, not the literal
        // `...`.
        if (value.get() == Py_Ellipsis) {
            out += "...";
            return Status::Ok;
        }
        if (PyFloat_Check(value.get()) || PyComplex_Check(value.get()) || PyTuple_Check(value.get()))
            return Status::NotHandled;
        Ref kind(get_attr(node, h_.s_kind));
        // A kind of "u" records a string literal written with that prefix; the prefix goes before
        // the repr.
        if (kind && PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "u") == 0)
            out += 'u';
        nb::object text;
        // An ordinary exception from repr is Failed, not NotHandled, so the host is not asked to
        // repeat a repr that just raised.
        if (!succeeds([&] { text = repr_of(value.get()); })) return Status::Failed;
        append_str(out, text.ptr());
        return Status::Ok;
    }

    Status write_attribute(PyObject *node, std::string &out, int depth) {
        Ref value(get_attr(node, h_.s_value));
        if (!value) return Status::NotHandled;
        // The value is written at kAtom, so a binary operation such as `a + b` comes out as `(a +
        // b).c`.
        Status status = write(value.get(), out, kAtom, depth + 1);
        if (status != Status::Ok) return status;
        if (Py_TYPE(value.get()) == h_.constant) {  // "1 .real": an int literal needs the space
            Ref literal(get_attr(value.get(), h_.s_value));
            // PyLong_Check also accepts bools, so `True .x` gets the space too, as `int` checks do
            // in the host.
            if (literal && PyLong_Check(literal.get())) out += ' ';
        }
        out += '.';
        return write_text_attr(node, h_.s_attr, out);
    }

    Status write_call(PyObject *node, std::string &out, int depth) {
        Ref func(get_attr(node, h_.s_func));
        Ref args(get_attr(node, h_.s_args));
        Ref keywords(get_attr(node, h_.s_keywords));
        if (!func || !is_list(args) || !is_list(keywords)) return Status::NotHandled;
        // Both lists are copied before anything is written, because writing a child may run code
        // that changes the node's lists.
        nb::tuple arg_items = snapshot(args.get());
        nb::tuple keyword_items = snapshot(keywords.get());
        // The callee is written at kAtom: `(a or b)(x)` keeps its parentheses, while `f.g(x)`
        // needs none.
        Status status = write(func.get(), out, kAtom, depth + 1);
        if (status != Status::Ok) return status;
        out += '(';
        bool comma = false;
        for (nb::handle arg : arg_items) {
            if (comma) out += ", ";
            comma = true;
            if ((status = write(arg.ptr(), out, kTest, depth + 1)) != Status::Ok) return status;
        }
        for (nb::handle keyword : keyword_items) {
            Ref arg(get_attr(keyword.ptr(), h_.s_arg));
            Ref value(get_attr(keyword.ptr(), h_.s_value));
            if (!arg || !value) return Status::NotHandled;
            if (comma) out += ", ";
            comma = true;
            // A keyword whose `arg` is None is a `**mapping` argument and is written without a
            // name.
            if (arg.get() == Py_None) {
                out += "**";
            } else {
                if (!PyUnicode_Check(arg.get())) return Status::NotHandled;
                append_str(out, arg.get());
                out += '=';
            }
            if ((status = write(value.get(), out, kTest, depth + 1)) != Status::Ok) return status;
        }
        out += ')';
        return Status::Ok;
    }

    Status write_subscript(PyObject *node, std::string &out, int depth) {
        Ref value(get_attr(node, h_.s_value));
        Ref slice(get_attr(node, h_.s_slice));
        if (!value || !slice) return Status::NotHandled;
        Status status = write(value.get(), out, kAtom, depth + 1);
        if (status != Status::Ok) return status;
        out += '[';
        // Only a Tuple index with at least one element loses its parentheses, as in `x[a, b]` or
        // `x[a,]`. An empty tuple index falls to the else branch, where the tuple writer gives
        // `x[()]`.
        Ref elements(Py_TYPE(slice.get()) == h_.tuple ? get_attr(slice.get(), h_.s_elts) : nullptr);
        nb::tuple items = is_list(elements) ? snapshot(elements.get()) : nb::tuple();
        if (!items.empty()) {
            status = write_items(items, out, depth);  // a tuple index loses its parentheses
        } else {
            status = write(slice.get(), out, kTest, depth + 1);
        }
        if (status != Status::Ok) return status;
        out += ']';
        return Status::Ok;
    }

    // Elements joined by ", ", with a trailing comma after a lone one.
    Status write_items(const nb::tuple &elements, std::string &out, int depth) {
        bool comma = false;
        for (nb::handle element : elements) {
            if (comma) out += ", ";
            comma = true;
            Status status = write(element.ptr(), out, kTest, depth + 1);
            if (status != Status::Ok) return status;
        }
        // A lone element gets a trailing comma, so it still reads as a tuple: `(a,)`, and `x[a,]`
        // inside a subscript.
        if (elements.size() == 1) out += ',';
        return Status::Ok;
    }

    Status write_tuple(PyObject *node, std::string &out, int precedence, int depth) {
        Ref elements(get_attr(node, h_.s_elts));
        if (!is_list(elements)) return Status::NotHandled;
        nb::tuple items = snapshot(elements.get());
        // Every place above kTuple, including the default kTest place, gets parentheses. So a
        // tuple argument is written `f((a, b))`, and an empty tuple is always `()`.
        bool parens = items.empty() || precedence > kTuple;
        if (parens) out += '(';
        Status status = write_items(items, out, depth);
        if (status == Status::Ok && parens) out += ')';
        return status;
    }

    // A list, or a set (a set always has elements when parsed).
    Status write_sequence(PyObject *node, const char *open, const char *close, std::string &out, int depth) {
        Ref elements(get_attr(node, h_.s_elts));
        if (!is_list(elements)) return Status::NotHandled;
        nb::tuple items = snapshot(elements.get());
        // An empty set has no `{}` form, because that is a dict; it is left to the host.
        if (*open == '{' && items.empty()) return Status::NotHandled;
        out += open;
        bool comma = false;
        for (nb::handle element : items) {
            if (comma) out += ", ";
            comma = true;
            Status status = write(element.ptr(), out, kTest, depth + 1);
            if (status != Status::Ok) return status;
        }
        out += close;
        return Status::Ok;
    }

    Status write_dict(PyObject *node, std::string &out, int depth) {
        Ref keys(get_attr(node, h_.s_keys));
        Ref values(get_attr(node, h_.s_values));
        if (!is_list(keys) || !is_list(values)) return Status::NotHandled;
        nb::tuple key_items = snapshot(keys.get());
        nb::tuple value_items = snapshot(values.get());
        // Keys and values are paired by position; items past the shorter list are not written.
        size_t count = std::min(key_items.size(), value_items.size());
        out += '{';
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            PyObject *key = key_items[i].ptr();
            PyObject *value = value_items[i].ptr();
            Status status;
            if (key == Py_None) {  // {**mapping}
                out += "**";
                // A None key marks `**mapping`. Its value is written at kExpr, the same as a
                // starred element.
                status = write(value, out, kExpr, depth + 1);
            } else {
                status = write(key, out, kTest, depth + 1);
                if (status == Status::Ok) {
                    out += ": ";
                    status = write(value, out, kTest, depth + 1);
                }
            }
            if (status != Status::Ok) return status;
        }
        out += '}';
        return Status::Ok;
    }

    const Operator *find_operator(PyObject *node, PyObject *field,
                                  const std::unordered_map<PyTypeObject *, Operator> &table) {
        // A missing operator attribute, or an operator type missing from the table, gives null.
        // Each caller turns that into NotHandled.
        Ref op(get_attr(node, field));
        if (!op) return nullptr;
        auto found = table.find(Py_TYPE(op.get()));
        return found == table.end() ? nullptr : &found->second;
    }

    Status write_unary(PyObject *node, std::string &out, int precedence, int depth) {
        const Operator *op = find_operator(node, h_.s_op, h_.unary_ops);
        Ref operand(get_attr(node, h_.s_operand));
        if (op == nullptr || !operand) return Status::NotHandled;
        // Parentheses are added when the place binds tighter than the operator. For example, `not
        // x` as the operand of a comparison sits at kCmp (8) > kNot (7), giving `(not x)`.
        bool parens = precedence > op->precedence;
        if (parens) out += '(';
        out += op->text;
        if (op->precedence != kFactor) out += ' ';  // "not x", but "-x"
        // The operand is written at the operator's own level: `-(a + b)` keeps its parentheses,
        // and `not a == b` needs none.
        Status status = write(operand.get(), out, op->precedence, depth + 1);
        if (status == Status::Ok && parens) out += ')';
        return status;
    }

    Status write_binary(PyObject *node, std::string &out, int precedence, int depth) {
        const Operator *op = find_operator(node, h_.s_op, h_.binary_ops);
        Ref left(get_attr(node, h_.s_left));
        Ref right(get_attr(node, h_.s_right));
        if (op == nullptr || !left || !right) return Status::NotHandled;
        // Power is right-associative: its left operand is written one level tighter and its right
        // at the same level. So `(a ** b) ** c` keeps its parentheses and `a ** b ** c` does not.
        // Other operators are the reverse: `a - b - c`, but `a - (b - c)`.
        bool right_associative = op->precedence == kPower;
        int left_precedence = right_associative ? next_precedence(op->precedence) : op->precedence;
        int right_precedence = right_associative ? op->precedence : next_precedence(op->precedence);
        bool parens = precedence > op->precedence;
        if (parens) out += '(';
        Status status = write(left.get(), out, left_precedence, depth + 1);
        // An early return leaves the opening parenthesis in `out`. The enclosing kTest write cuts
        // back to its mark before the host rewrites the subtree.
        if (status != Status::Ok) return status;
        out += ' ';
        out += op->text;
        out += ' ';
        status = write(right.get(), out, right_precedence, depth + 1);
        if (status == Status::Ok && parens) out += ')';
        return status;
    }

    Status write_compare(PyObject *node, std::string &out, int precedence, int depth) {
        Ref left(get_attr(node, h_.s_left));
        Ref ops(get_attr(node, h_.s_ops));
        Ref comparators(get_attr(node, h_.s_comparators));
        if (!left || !is_list(ops) || !is_list(comparators)) return Status::NotHandled;
        nb::tuple op_items = snapshot(ops.get());
        nb::tuple comparator_items = snapshot(comparators.get());
        bool parens = precedence > kCmp;
        if (parens) out += '(';
        // The left side and every comparator are written one level above kCmp, so a comparison
        // nested in a comparison is parenthesized: `(a < b) < c`.
        Status status = write(left.get(), out, next_precedence(kCmp), depth + 1);
        size_t count = std::min(op_items.size(), comparator_items.size());
        for (size_t i = 0; status == Status::Ok && i < count; ++i) {
            auto found = h_.compare_ops.find(Py_TYPE(op_items[i].ptr()));
            // An unknown comparison operator gives NotHandled even after part of the chain is
            // written; the partial text is dropped by the enclosing kTest write.
            if (found == h_.compare_ops.end()) return Status::NotHandled;
            out += ' ';
            out += found->second.text;
            out += ' ';
            status = write(comparator_items[i].ptr(), out, next_precedence(kCmp), depth + 1);
        }
        if (status == Status::Ok && parens) out += ')';
        return status;
    }

    // Each further operand is written one level tighter than the one before,
    // as the host does.
    Status write_bool(PyObject *node, std::string &out, int precedence, int depth) {
        const Operator *op = find_operator(node, h_.s_op, h_.bool_ops);
        Ref values(get_attr(node, h_.s_values));
        if (op == nullptr || !is_list(values)) return Status::NotHandled;
        nb::tuple operands = snapshot(values.get());
        bool parens = precedence > op->precedence;
        if (parens) out += '(';
        // `level` starts at the operator's precedence and rises before each operand. For `a or b
        // or c` (kOr = 5), the operands are written at 6, 7 and 8. So an `and` in the third
        // position, at kCmp (8) > kAnd (6), gets parentheses, as the host writes it.
        int level = op->precedence;
        bool first = true;
        for (nb::handle operand : operands) {
            if (!std::exchange(first, false)) {
                out += ' ';
                out += op->text;
                out += ' ';
            }
            level = next_precedence(level);
            Status status = write(operand.ptr(), out, level, depth + 1);
            if (status != Status::Ok) return status;
        }
        if (parens) out += ')';
        return Status::Ok;
    }

    Status write_slice(PyObject *node, std::string &out, int depth) {
        Ref lower(get_attr(node, h_.s_lower));
        Ref upper(get_attr(node, h_.s_upper));
        Ref step(get_attr(node, h_.s_step));
        Status status = Status::Ok;
        // Lower and upper bounds are optional, and the first colon is always written. So `x[:]`
        // gives `:`, and `x[::2]` gives `::2`, with the second colon only when a step is present.
        if (has_value(lower)) status = write(lower.get(), out, kTest, depth + 1);
        if (status != Status::Ok) return status;
        out += ':';
        if (has_value(upper) && (status = write(upper.get(), out, kTest, depth + 1)) != Status::Ok) return status;
        if (has_value(step)) {
            out += ':';
            status = write(step.get(), out, kTest, depth + 1);
        }
        return status;
    }

    // The parameter list between the parentheses of a definition.
    Status write_arguments(PyObject *arguments, std::string &out) {
        Ref posonly(get_attr(arguments, h_.s_posonlyargs));
        Ref args(get_attr(arguments, h_.s_args));
        Ref defaults(get_attr(arguments, h_.s_defaults));
        Ref vararg(get_attr(arguments, h_.s_vararg));
        Ref kwonly(get_attr(arguments, h_.s_kwonlyargs));
        Ref kw_defaults(get_attr(arguments, h_.s_kw_defaults));
        Ref kwarg(get_attr(arguments, h_.s_kwarg));
        // `vararg` and `kwarg` may be None, so they are checked later with `has_value`; the five
        // list fields must all be lists.
        if (!is_list(posonly) || !is_list(args) || !is_list(defaults) || !is_list(kwonly) || !is_list(kw_defaults))
            return Status::NotHandled;
        nb::tuple posonly_items = snapshot(posonly.get());
        nb::tuple arg_items = snapshot(args.get());
        nb::tuple default_items = snapshot(defaults.get());
        nb::tuple kwonly_items = snapshot(kwonly.get());
        nb::tuple kw_default_items = snapshot(kw_defaults.get());
        size_t positional_only = posonly_items.size();
        size_t positional = positional_only + arg_items.size();
        // Defaults belong to the last positional parameters. For example, posonly [a], args [b, c]
        // and defaults [1] give first_default = 2 and the text `a, /, b, c=1`, with `/` written
        // right after the last positional-only parameter.
        if (default_items.size() > positional) return Status::NotHandled;
        size_t first_default = positional - default_items.size();
        bool first = true;
        auto separator = [&] {
            if (!first) out += ", ";
            first = false;
        };
        Status status = Status::Ok;
        for (size_t i = 0; i < positional; ++i) {
            separator();
            PyObject *arg = i < positional_only ? posonly_items[i].ptr() : arg_items[i - positional_only].ptr();
            PyObject *value = i >= first_default ? default_items[i - first_default].ptr() : nullptr;
            if ((status = write_arg(arg, value, out)) != Status::Ok) return status;
            if (i + 1 == positional_only) out += ", /";
        }
        // Keyword-only parameters without a `*args` still need a bare `*` marker, as in `def f(a,
        // *, k)`.
        if (has_value(vararg) || !kwonly_items.empty()) {
            separator();
            out += '*';
            if (has_value(vararg) && (status = write_arg(vararg.get(), nullptr, out)) != Status::Ok) return status;
        }
        size_t keyword_only = std::min(kwonly_items.size(), kw_default_items.size());
        for (size_t i = 0; i < keyword_only; ++i) {
            // Any keyword-only parameter means the `*` above was just written, so a leading ", "
            // is always right here. A None entry in kw_defaults means that parameter has no
            // default.
            out += ", ";
            PyObject *value = kw_default_items[i].ptr();
            status = write_arg(kwonly_items[i].ptr(), value == Py_None ? nullptr : value, out);
            if (status != Status::Ok) return status;
        }
        if (has_value(kwarg)) {
            separator();
            out += "**";
            status = write_arg(kwarg.get(), nullptr, out);
        }
        return status;
    }

    // "name", "name: annotation", and "=default" after either.
    Status write_arg(PyObject *arg, PyObject *default_value, std::string &out) {
        // The annotation and the default restart at depth 0 in a default place, each counted apart
        // from the header's nesting.
        Status status = write_text_attr(arg, h_.s_arg, out);
        if (status != Status::Ok) return status;
        Ref annotation(get_attr(arg, h_.s_annotation));
        if (has_value(annotation)) {
            out += ": ";
            if ((status = write(annotation.get(), out, kTest, 0)) != Status::Ok) return status;
        }
        if (default_value != nullptr) {
            out += '=';
            status = write(default_value, out, kTest, 0);
        }
        return status;
    }

    // Held by reference. `HostAst::get` keeps its object for the rest of the process, so this
    // reference never dangles.
    const HostAst &h_;
};

}  // namespace tv::bind::slicewright
