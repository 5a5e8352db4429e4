// Reads the host's syntax tree of one Python file into the engine's plain
// `PythonTree`, in one depth-first pass over the nodes.
//
// The pass visits what the host's `ast.walk` visits (the fields of every node
// in `_fields` order), numbers the nodes in pre-order and records the
// statements of the lists the chunker visits, every call and every import.
// Calls, annotations and return types are rendered here: the common shapes
// (names, dotted names, literals, calls, subscripts) natively, exactly as
// `ast.unparse` writes them, everything else through `ast.unparse` itself.
// Included by the slicewright binding only.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bind/edge/convert.hpp"
#include "coding/slicewright.hpp"

namespace tv::bind::slicewright {

namespace nb = nanobind;

// The host's `ast` module as the reader uses it: its functions, node types and
// attribute names. Made once, at module load, and kept for the process.
struct AstApi {
    // Each function is held through a reference that `release()` hands over without a matching
    // decref, so the pointer stays valid after the nanobind module handle goes away.
    PyObject *parse, *unparse;
    // Node types are compared with `Py_TYPE` by pointer identity, so only exact types match these
    // checks; `ast` is used through `PyObject_TypeCheck` in `is_node`, which also accepts
    // subclasses.
    PyTypeObject *ast, *module, *function_def, *async_function_def, *class_def, *import, *import_from,
        *assign, *pass, *expr, *call, *name, *constant, *attribute, *starred, *subscript, *tuple;
    // Interned attribute names. `visit` compares a field name from a type's `_fields` with
    // `s_body` by pointer, so that test matches only when the type's field name is this same
    // interned string object.
    PyObject *s_body, *s_lineno, *s_end_lineno, *s_col_offset, *s_name, *s_args, *s_returns,
        *s_decorator_list, *s_func, *s_keywords, *s_arg, *s_value, *s_annotation, *s_names, *s_module,
        *s_level, *s_id, *s_attr, *s_kind, *s_slice, *s_elts, *s_fields;
    // `type_info` drops these three field names, so the walker never descends into them.
    PyObject *s_ctx, *s_op, *s_ops;  // fields that never hold a call or an import

    // The first call builds the table inside a function-local static and never frees it. If `make`
    // throws, for example because `ast` fails to import, the static stays uninitialized and the
    // next call tries again.
    static const AstApi &load() {
        static const AstApi *api = make();
        return *api;
    }

private:
    static const AstApi *make() {
        // `import_` throws `nb::python_error` if the host cannot import `ast`.
        nb::module_ ast_module = nb::module_::import_("ast");
        auto *api = new AstApi();
        auto function = [&](const char *name) { return ast_module.attr(name).release().ptr(); };
        auto type = [&](const char *name) {
            return reinterpret_cast<PyTypeObject *>(ast_module.attr(name).release().ptr());
        };
        auto text = [](const char *name) { return PyUnicode_InternFromString(name); };
        api->parse = function("parse");
        api->unparse = function("unparse");
        api->ast = type("AST");
        api->module = type("Module");
        api->function_def = type("FunctionDef");
        api->async_function_def = type("AsyncFunctionDef");
        api->class_def = type("ClassDef");
        api->import = type("Import");
        api->import_from = type("ImportFrom");
        api->assign = type("Assign");
        api->pass = type("Pass");
        api->expr = type("Expr");
        api->call = type("Call");
        api->name = type("Name");
        api->constant = type("Constant");
        api->attribute = type("Attribute");
        api->starred = type("Starred");
        api->subscript = type("Subscript");
        api->tuple = type("Tuple");
        api->s_body = text("body");
        api->s_lineno = text("lineno");
        api->s_end_lineno = text("end_lineno");
        api->s_col_offset = text("col_offset");
        api->s_name = text("name");
        api->s_args = text("args");
        api->s_returns = text("returns");
        api->s_decorator_list = text("decorator_list");
        api->s_func = text("func");
        api->s_keywords = text("keywords");
        api->s_arg = text("arg");
        api->s_value = text("value");
        api->s_annotation = text("annotation");
        api->s_names = text("names");
        api->s_module = text("module");
        api->s_level = text("level");
        api->s_id = text("id");
        api->s_attr = text("attr");
        api->s_kind = text("kind");
        api->s_slice = text("slice");
        api->s_elts = text("elts");
        api->s_fields = text("_fields");
        api->s_ctx = text("ctx");
        api->s_op = text("op");
        api->s_ops = text("ops");
        return api;
    }
};

// An owned reference from a C API call that returns a new one (or null).
class Ref {
public:
    // Takes ownership of `p`. A null pointer is allowed and stands for a C API call that failed or
    // gave nothing.
    explicit Ref(PyObject *p = nullptr) : p_(p) {}
    // Copying is deleted, so each owned reference is released only once, by the one `Ref` that
    // holds it.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    // `Py_XDECREF` makes destroying a null `Ref` a no-op.
    ~Ref() { Py_XDECREF(p_); }
    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject *p_;
};

// An ordinary host exception (an Exception) is cleared and reported as false;
// anything else (KeyboardInterrupt, SystemExit) is raised on.
inline bool clear_ordinary_error() {
    // Expects a host error to be set. `PyErr_ExceptionMatches` tests that pending error, and
    // `nb::python_error` takes it over when it is rethrown into C++.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

// getattr(node, name); a missing attribute gives null with no error set.
inline PyObject *get_attr(PyObject *node, PyObject *name) {
    // `PyObject_GetAttr` returns a new reference, which callers wrap in `Ref`. Errors other than
    // `AttributeError` leave the reader as C++ exceptions.
    PyObject *value = PyObject_GetAttr(node, name);
    if (value == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
        PyErr_Clear();
    }
    return value;
}

// Appends the UTF-8 bytes of a host `str` to `out`. The fast path copies from the buffer that
// `PyUnicode_AsUTF8AndSize` keeps cached on the string, so nothing needs freeing.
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

// A missing attribute and `None` both give `nullopt`. An int outside the `long long` range
// (`OverflowError`) or a non-int value (`TypeError`) is raised on as `nb::python_error`.
inline std::optional<int64_t> int_attr(PyObject *node, PyObject *name) {
    Ref value(get_attr(node, name));
    if (!value || value.get() == Py_None) return std::nullopt;
    // -1 is also a legal value, so only `PyErr_Occurred` tells a real -1 from a failed conversion.
    long long number = PyLong_AsLongLong(value.get());
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    return number;
}

class TreeReader {
public:
    // Holds `api` by reference. The table from `AstApi::load` lives for the whole process, so it
    // outlives any reader.
    explicit TreeReader(const AstApi &api) : api_(api) {}

    // Walks the parsed module and returns what the engine needs of it.
    coding::PythonTree read(PyObject *module) {
        // List 0 is the module body. `visit` fills it because the root entry has depth 0 and no
        // statement.
        tree_.lists.emplace_back();  // the module body
        // The root entry has depth 0, statement -1 and is not an exit marker.
        stack_.push_back({module, 0, -1, false});
        while (!stack_.empty()) {
            // The entry is copied before it is popped because `visit` pushes onto `stack_`, which
            // may reallocate.
            Entry entry = stack_.back();
            stack_.pop_back();
            // An exit marker pops only after every node pushed above it has been numbered. So
            // `[pre_begin, pre_end)` covers the statement's whole subtree: a statement numbered 5
            // with two descendants leaves `counter_` at 8, giving `[5, 8)`.
            if (entry.exit) {
                tree_.statements[entry.statement].pre_end = counter_;
                continue;
            }
            visit(entry);
        }
        // Moves the tree out, so `tree_` is left moved-from. `counter_` and the type cache keep
        // their values.
        return std::move(tree_);
    }

private:
    struct Entry {
        PyObject *node;  // borrowed: the tree holds every node
        // Counts edges from the module node. `record_call` stores it as the call's nesting depth.
        uint32_t depth;
        int32_t statement;  // index into tree_.statements, or -1
        // True for the closing marker that `visit` pushes for a statement. Such an entry has a
        // null `node`, and only its `statement` is read.
        bool exit;
    };

    // Cached per exact node type, so each type's `_fields` is read once per reader.
    struct TypeInfo {
        std::vector<PyObject *> fields;  // names of the fields that may hold nodes
        bool leaf = false;               // Name, Constant: never holds a node of interest
    };

    // `Ok` means text was appended. `NotHandled` means the native renderer does not know the
    // shape, and `piece` rewinds and falls back to `ast.unparse`. `Failed` means a host error was
    // raised and cleared, and the whole render is abandoned.
    enum class Status { Ok, NotHandled, Failed };

    // References into an `unordered_map` stay valid across later inserts and rehashes, so a
    // returned `TypeInfo&` may be held while other types are cached.
    const TypeInfo &type_info(PyTypeObject *type) {
        auto found = types_.find(type);
        if (found != types_.end()) return found->second;
        TypeInfo info;
        info.leaf = type == api_.name || type == api_.constant;
        Ref fields(get_attr(reinterpret_cast<PyObject *>(type), api_.s_fields));
        // A type without a tuple `_fields` gets an empty field list, and `visit` then records it
        // but does not descend into it.
        if (fields && PyTuple_Check(fields.get())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
                PyObject *field = PyTuple_GET_ITEM(fields.get(), i);
                if (!PyUnicode_Check(field)) continue;
                // Non-string entries and the `ctx`/`op`/`ops` fields are skipped. Every other
                // field name is kept in `_fields` order.
                if (PyUnicode_Compare(field, api_.s_ctx) == 0 || PyUnicode_Compare(field, api_.s_op) == 0 ||
                    PyUnicode_Compare(field, api_.s_ops) == 0)
                    continue;
                info.fields.push_back(field);  // borrowed: the type keeps its _fields
            }
        }
        return types_.emplace(type, std::move(info)).first->second;
    }

    // `PyObject_TypeCheck` accepts subclasses of `AST`, so any node object is walked, not only the
    // exact types listed in `AstApi`.
    bool is_node(PyObject *value) const { return PyObject_TypeCheck(value, api_.ast); }

    bool is_definition(PyTypeObject *type) const {
        return type == api_.function_def || type == api_.async_function_def || type == api_.class_def;
    }

    // Numbers the node, records a statement or a call or an import, then pushes the node's
    // children so that they pop in pre-order.
    void visit(const Entry &entry) {
        PyObject *node = entry.node;
        PyTypeObject *type = Py_TYPE(node);
        // The pre-order number: nodes are numbered in the order they are popped.
        uint32_t pre = counter_++;
        // The body of the module, and of every definition that stands in a
        // visited list, is a statement list of its own.
        int32_t body_list = -1;
        if (entry.statement >= 0) {
            tree_.statements[entry.statement].pre_begin = pre;
            // Pushed before the children, so the exit marker sits below them on the stack and pops
            // only after the whole subtree.
            stack_.push_back({nullptr, 0, entry.statement, true});
            describe_statement(node, type, tree_.statements[entry.statement]);
            // Only a definition that is itself a listed statement opens a list. A `def` nested in
            // an `if` body has statement -1, because `If` has no list of its own, so neither it
            // nor its body is recorded as a statement.
            if (is_definition(type)) {
                body_list = static_cast<int32_t>(tree_.lists.size());
                tree_.lists.emplace_back();
                tree_.statements[entry.statement].body = body_list;
            }
        } else if (entry.depth == 0) {
            // The root (depth 0, not a statement) uses list 0, which `read` created.
            body_list = 0;
        }
        // A call or import is recorded when its node is numbered, so `tree_.calls` comes out in
        // pre-order.
        if (type == api_.call) record_call(node, pre, entry.depth);
        else if (type == api_.import || type == api_.import_from) record_import(node, type);

        const TypeInfo &info = type_info(type);
        // A leaf is numbered, but its fields are never read.
        if (info.leaf) return;
        // Marks where this node's children begin on the stack, for the reversal at the end.
        size_t first_child = stack_.size();
        for (PyObject *field : info.fields) {
            Ref value(get_attr(node, field));
            if (!value) continue;
            // Only the `body` field of a list owner holds statements. `decorator_list`, `args` or
            // an `orelse` are walked as plain children.
            bool statements = body_list >= 0 && field == api_.s_body;
            if (is_node(value.get())) {
                // A field holding a single node becomes one child with no statement.
                stack_.push_back({value.get(), entry.depth + 1, -1, false});
            } else if (PyList_Check(value.get())) {
                // Non-node items in a list, such as the name strings of `Global`, are skipped.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.get()); ++i) {
                    PyObject *item = PyList_GET_ITEM(value.get(), i);
                    if (!is_node(item)) continue;
                    int32_t statement = -1;
                    if (statements) {
                        // Statement indices are handed out as children are found, in source order.
                        // Their `pre_begin` is filled in later, when each statement is popped.
                        statement = static_cast<int32_t>(tree_.statements.size());
                        tree_.statements.emplace_back();
                        tree_.lists[body_list].push_back(static_cast<uint32_t>(statement));
                    }
                    stack_.push_back({item, entry.depth + 1, statement, false});
                }
            }
        }
        // Children were pushed in field order. Reversing only that segment puts the first child on
        // top: a body `[a, b]` pushed as `a, b` becomes `b, a`, so `a` pops first. The exit marker
        // lies below `first_child` and stays in place.
        std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first_child), stack_.end());
    }

    void describe_statement(PyObject *node, PyTypeObject *type, coding::TreeStatement &out) {
        using Kind = coding::StatementKind;
        // The kind is chosen by exact type. `AsyncFunctionDef` counts as `Function`, and any
        // statement type not listed becomes `Other`.
        out.kind = type == api_.class_def                                          ? Kind::Class
                   : type == api_.function_def || type == api_.async_function_def ? Kind::Function
                   : type == api_.import || type == api_.import_from              ? Kind::Import
                   : type == api_.assign                                          ? Kind::Assign
                   : type == api_.pass                                            ? Kind::Pass
                   : type == api_.expr                                            ? Kind::Expr
                                                                                  : Kind::Other;
        out.lineno = int_attr(node, api_.s_lineno);
        out.end_lineno = int_attr(node, api_.s_end_lineno);
        // Only classes and functions get a name, decorators and, for functions, a signature.
        if (out.kind != Kind::Class && out.kind != Kind::Function) return;
        Ref name(get_attr(node, api_.s_name));
        if (name && PyUnicode_Check(name.get())) append_str(out.name, name.get());
        Ref decorators(get_attr(node, api_.s_decorator_list));
        // Takes the line and column of the first decorator, where a decorated definition's text
        // starts above its `def` line. The column falls back to 0 when it is missing.
        if (decorators && PyList_Check(decorators.get()) && PyList_GET_SIZE(decorators.get()) > 0) {
            PyObject *first = PyList_GET_ITEM(decorators.get(), 0);
            out.decorator_line = int_attr(first, api_.s_lineno);
            out.decorator_column = int_attr(first, api_.s_col_offset).value_or(0);
        }
        if (out.kind == Kind::Function) {
            // Only the function kind gets a signature and parameters. Class statements keep just
            // name and decorators.
            out.signature = signature(node, type, out.name);
            read_parameters(node, out.parameters);
            Ref returns(get_attr(node, api_.s_returns));
            if (returns && returns.get() != Py_None) {
                std::string text;
                // The return type stays unset when rendering fails, for example when `ast.unparse`
                // raises.
                if (render_top(returns.get(), text)) out.return_type = std::move(text);
            }
        }
    }

    // The definition's `def` line as the host unparses it, without the
    // colon: the header is unparsed with no decorators and an empty body.
    std::string signature(PyObject *node, PyTypeObject *type, const std::string &name) {
        // Rebuilds a header node of the same type from the type's own `_fields`, so fields that
        // differ between host versions are carried over without being named here.
        Ref fields(get_attr(reinterpret_cast<PyObject *>(type), api_.s_fields));
        Ref kwargs(PyDict_New());
        if (!fields || !kwargs || !PyTuple_Check(fields.get())) return failed_signature(name);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields.get()); ++i) {
            PyObject *field = PyTuple_GET_ITEM(fields.get(), i);
            // `body` and `decorator_list` are replaced by fresh empty lists. Every other field is
            // copied from the node.
            bool emptied = PyUnicode_Check(field) && (PyUnicode_Compare(field, api_.s_body) == 0 ||
                                                      PyUnicode_Compare(field, api_.s_decorator_list) == 0);
            // A field missing from the node gives a null value with no error set. It is then left
            // out of the keyword arguments.
            Ref value(emptied ? PyList_New(0) : get_attr(node, field));
            if (value && PyDict_SetItem(kwargs.get(), field, value.get()) < 0) return failed_signature(name);
        }
        Ref empty(PyTuple_New(0));
        // Calls the node type with keyword arguments only, which builds the header node.
        Ref header(PyObject_Call(reinterpret_cast<PyObject *>(type), empty.get(), kwargs.get()));
        if (!header) return failed_signature(name);
        // `ast.unparse` of the header gives, for example, `async def g(x: int) -> str:`, which the
        // next lines cut down to `async def g(x: int) -> str`.
        Ref text(PyObject_CallOneArg(api_.unparse, header.get()));
        if (!text) return failed_signature(name);
        std::string line;
        append_str(line, text.get());
        // `find` gives `npos` when there is no newline, and `min` then keeps the whole text.
        // Trailing colons are stripped after the cut.
        line.resize(std::min(line.find('\n'), line.size()));
        while (!line.empty() && line.back() == ':') line.pop_back();
        return line;
    }

    // Any failure falls back to the bare function name.
    std::string failed_signature(const std::string &name) {
        // Some failure paths set no host error, such as a non-tuple `_fields`. Hence the
        // `PyErr_Occurred` check before clearing.
        if (PyErr_Occurred()) clear_ordinary_error();
        return name;
    }

    // Reads only `arguments.args`, the positional-or-keyword parameters. `posonlyargs`, `vararg`,
    // `kwonlyargs` and `kwarg` are not read. A parameter whose annotation fails to render keeps an
    // empty type.
    void read_parameters(PyObject *node, std::vector<coding::Parameter> &out) {
        Ref arguments(get_attr(node, api_.s_args));
        if (!arguments) return;
        Ref args(get_attr(arguments.get(), api_.s_args));
        if (!args || !PyList_Check(args.get())) return;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); ++i) {
            PyObject *arg = PyList_GET_ITEM(args.get(), i);
            coding::Parameter parameter;
            Ref name(get_attr(arg, api_.s_arg));
            if (name && PyUnicode_Check(name.get())) append_str(parameter.name, name.get());
            Ref annotation(get_attr(arg, api_.s_annotation));
            if (annotation && annotation.get() != Py_None) {
                std::string text;
                if (render_top(annotation.get(), text)) parameter.type = std::move(text);
            }
            out.push_back(std::move(parameter));
        }
    }

    // If the target or any argument fails to render, the function returns before the push, so that
    // call is left out of `tree_.calls` altogether.
    void record_call(PyObject *node, uint32_t pre, uint32_t depth) {
        coding::TreeCall call;
        call.pre = pre;
        call.depth = depth;
        Ref func(get_attr(node, api_.s_func));
        if (!func || !render_top(func.get(), call.target)) return;
        Ref args(get_attr(node, api_.s_args));
        Ref keywords(get_attr(node, api_.s_keywords));
        // Shared between positional and keyword arguments, so separators run on across both loops:
        // `f(a, k=b)`.
        bool comma = false;
        if (args && PyList_Check(args.get())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); ++i) {
                if (comma) call.parameters_passed += ", ";
                comma = true;
                if (piece(PyList_GET_ITEM(args.get(), i), call.parameters_passed, 0) != Status::Ok) return;
            }
        }
        if (keywords && PyList_Check(keywords.get())) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords.get()); ++i) {
                PyObject *keyword = PyList_GET_ITEM(keywords.get(), i);
                Ref arg(get_attr(keyword, api_.s_arg));
                // A `**mapping` keyword has `arg` set to `None`, which is false, so it is skipped
                // entirely here, unlike `render_call`, which writes it with `**`.
                if (!arg || !PyObject_IsTrue(arg.get())) continue;  // **mapping has no name
                if (comma) call.parameters_passed += ", ";
                comma = true;
                append_str(call.parameters_passed, arg.get());
                call.parameters_passed += '=';
                Ref value(get_attr(keyword, api_.s_value));
                if (!value || piece(value.get(), call.parameters_passed, 0) != Status::Ok) return;
            }
        }
        // The line is read only after every argument has rendered.
        call.line = int_attr(node, api_.s_lineno);
        tree_.calls.push_back(std::move(call));
    }

    void record_import(PyObject *node, PyTypeObject *type) {
        // Keeps the text before the first dot: `os.path` gives `os`, and a name without a dot is
        // kept whole.
        auto first_component = [this](PyObject *dotted) {
            std::string name;
            append_str(name, dotted);
            name.resize(std::min(name.find('.'), name.size()));
            tree_.imported_modules.push_back(std::move(name));
        };
        // `import a.b, c` records `a` and `c`, one entry per alias in order. Duplicates are not
        // removed.
        if (type == api_.import) {
            Ref names(get_attr(node, api_.s_names));
            if (!names || !PyList_Check(names.get())) return;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); ++i) {
                Ref name(get_attr(PyList_GET_ITEM(names.get(), i), api_.s_name));
                if (name && PyUnicode_Check(name.get())) first_component(name.get());
            }
            return;
        }
        // Relative imports such as `from . import x` or `from ..pkg import y` have level 1 or more
        // and are skipped. A missing level counts as 0.
        if (int_attr(node, api_.s_level).value_or(0) != 0) return;  // relative import
        Ref module(get_attr(node, api_.s_module));
        // `from x.y import z` records `x`. A missing, non-string or empty module name records
        // nothing.
        if (module && PyUnicode_Check(module.get()) && PyUnicode_GET_LENGTH(module.get()) > 0)
            first_component(module.get());
    }

    // ---- Rendering ------------------------------------------------------
    // `render_top` and `piece` render a node that stands where the host adds
    // no parentheses around it (the whole text, an argument, a subscript);
    // a shape the native renderer does not know goes to `ast.unparse` whole.
    // `atom` renders a node where the host would add parentheses around
    // anything but an atom; it declines other shapes, and the enclosing
    // piece then goes to `ast.unparse`.

    static constexpr int kMaxNativeDepth = 64;

    // Clears `out` first, so on success it holds only this node's text.
    bool render_top(PyObject *node, std::string &out) {
        out.clear();
        return piece(node, out, 0) == Status::Ok;
    }

    // On `NotHandled` the partial native output after `mark` is discarded, and the whole node goes
    // to `ast.unparse`. Past depth 64 the subtree goes to `ast.unparse` without a native try.
    Status piece(PyObject *node, std::string &out, int depth) {
        size_t mark = out.size();
        Status status = depth < kMaxNativeDepth ? render(node, out, depth) : Status::NotHandled;
        // `Ok` and `Failed` both pass straight up. Only `NotHandled` falls back to the host.
        if (status != Status::NotHandled) return status;
        out.resize(mark);
        return host_unparse(node, out);
    }

    Status host_unparse(PyObject *node, std::string &out) {
        Ref text(PyObject_CallOneArg(api_.unparse, node));
        // Clears an ordinary host error and reports `Failed`. A non-`Exception` error is raised on
        // by `clear_ordinary_error`.
        if (!text) return clear_ordinary_error(), Status::Failed;
        append_str(out, text.get());
        return Status::Ok;
    }

    // Declines anything but these five types and never falls back to the host itself. For `(a +
    // b)()`, the `BinOp` function gives `NotHandled`, and the enclosing `piece` unparses the whole
    // call, parentheses included.
    Status atom(PyObject *node, std::string &out, int depth) {
        PyTypeObject *type = Py_TYPE(node);
        if (type == api_.name || type == api_.constant || type == api_.attribute || type == api_.call ||
            type == api_.subscript)
            return depth < kMaxNativeDepth ? render(node, out, depth) : Status::NotHandled;
        return Status::NotHandled;
    }

    Status render(PyObject *node, std::string &out, int depth) {
        PyTypeObject *type = Py_TYPE(node);
        // A `Name` is written as its `id`.
        if (type == api_.name) return render_text_attr(node, api_.s_id, out);
        if (type == api_.constant) return render_constant(node, out);
        if (type == api_.attribute) return render_attribute(node, out, depth);
        if (type == api_.call) return render_call(node, out, depth);
        // `*args` is written as `*` followed by an atom. For `*(a or b)` the atom declines, and
        // the star already written is dropped when `piece` rewinds to its mark.
        if (type == api_.starred) {
            Ref value(get_attr(node, api_.s_value));
            if (!value) return Status::NotHandled;
            out += '*';
            return atom(value.get(), out, depth + 1);
        }
        // Any other node type returns `NotHandled` and reaches `ast.unparse` through `piece`.
        if (type == api_.subscript) return render_subscript(node, out, depth);
        return Status::NotHandled;
    }

    // A missing or non-string attribute gives `NotHandled`, and the enclosing `piece` then
    // unparses the node.
    Status render_text_attr(PyObject *node, PyObject *name, std::string &out) {
        Ref text(get_attr(node, name));
        if (!text || !PyUnicode_Check(text.get())) return Status::NotHandled;
        append_str(out, text.get());
        return Status::Ok;
    }

    // ast.unparse writes a constant as its repr(), with a "u" prefix kept;
    // floats, complex numbers and tuples have rules of their own.
    Status render_constant(PyObject *node, std::string &out) {
        Ref value(get_attr(node, api_.s_value));
        if (!value) return Status::NotHandled;
        // `Ellipsis` is written as `...`, where `repr` would give `Ellipsis`.
        if (value.get() == Py_Ellipsis) return out += "...", Status::Ok;
        if (PyFloat_Check(value.get()) || PyComplex_Check(value.get()) || PyTuple_Check(value.get()))
            return Status::NotHandled;
        // Only the exact kind string `u` adds the prefix: the string `'x'` with kind `u` becomes
        // `u'x'`.
        Ref kind(get_attr(node, api_.s_kind));
        if (kind && PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "u") == 0)
            out += 'u';
        // `repr` gives the literal text: `'abc'`, `b'x'`, `42`, `True`, `None`.
        Ref text(PyObject_Repr(value.get()));
        if (!text) return clear_ordinary_error(), Status::Failed;
        append_str(out, text.get());
        return Status::Ok;
    }

    // Writes the atom, then `.` and the attribute name: `os.path.join` is rendered as nested
    // attributes on a `Name`.
    Status render_attribute(PyObject *node, std::string &out, int depth) {
        Ref value(get_attr(node, api_.s_value));
        if (!value) return Status::NotHandled;
        Status status = atom(value.get(), out, depth + 1);
        if (status != Status::Ok) return status;
        // An int literal needs a space before the dot, or the dot would be read as part of a
        // float: `(1).real` becomes `1 .real`. Float constants never reach here, because
        // `render_constant` declines them.
        if (Py_TYPE(value.get()) == api_.constant) {  // "1 .real": an int literal needs the space
            Ref literal(get_attr(value.get(), api_.s_value));
            if (literal && PyLong_Check(literal.get())) out += ' ';
        }
        out += '.';
        return render_text_attr(node, api_.s_attr, out);
    }

    Status render_call(PyObject *node, std::string &out, int depth) {
        Ref func(get_attr(node, api_.s_func));
        Ref args(get_attr(node, api_.s_args));
        Ref keywords(get_attr(node, api_.s_keywords));
        // Missing or non-list `args` or `keywords` give `NotHandled`, leaving the whole call to
        // `ast.unparse`.
        if (!func || !args || !keywords || !PyList_Check(args.get()) || !PyList_Check(keywords.get()))
            return Status::NotHandled;
        // The function must be an atom, so `f(x)` and `a.b(x)` are native, while a lambda or a
        // `BinOp` as the function is not.
        Status status = atom(func.get(), out, depth + 1);
        if (status != Status::Ok) return status;
        out += '(';
        bool comma = false;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(args.get()); ++i) {
            if (comma) out += ", ";
            comma = true;
            if ((status = piece(PyList_GET_ITEM(args.get(), i), out, depth + 1)) != Status::Ok) return status;
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keywords.get()); ++i) {
            PyObject *keyword = PyList_GET_ITEM(keywords.get(), i);
            Ref arg(get_attr(keyword, api_.s_arg));
            Ref value(get_attr(keyword, api_.s_value));
            if (!arg || !value) return Status::NotHandled;
            if (comma) out += ", ";
            comma = true;
            // A keyword with `arg` `None` is a `**mapping` and is written `**value`.
            if (arg.get() == Py_None) {
                out += "**";
            } else {
                if (!PyUnicode_Check(arg.get())) return Status::NotHandled;
                append_str(out, arg.get());
                out += '=';
            }
            // Each argument value is rendered as a `piece`, so one argument the native renderer
            // cannot handle sends the whole call to `ast.unparse`.
            if ((status = piece(value.get(), out, depth + 1)) != Status::Ok) return status;
        }
        out += ')';
        return Status::Ok;
    }

    Status render_subscript(PyObject *node, std::string &out, int depth) {
        Ref value(get_attr(node, api_.s_value));
        Ref slice(get_attr(node, api_.s_slice));
        if (!value || !slice) return Status::NotHandled;
        Status status = atom(value.get(), out, depth + 1);
        if (status != Status::Ok) return status;
        out += '[';
        // Only an exact `Tuple` slice is split into elements. Any other slice, including an empty
        // tuple, is written whole through `piece`.
        Ref elements(Py_TYPE(slice.get()) == api_.tuple ? get_attr(slice.get(), api_.s_elts) : nullptr);
        if (elements && PyList_Check(elements.get()) && PyList_GET_SIZE(elements.get()) > 0) {
            // A non-empty tuple is written without its parentheses; one element keeps its comma.
            Py_ssize_t count = PyList_GET_SIZE(elements.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                if (i) out += ", ";
                if ((status = piece(PyList_GET_ITEM(elements.get(), i), out, depth + 1)) != Status::Ok)
                    return status;
            }
            // `dict[str, int]` keeps its two elements. A single-element tuple keeps its comma, as
            // in `x[a,]`.
            if (count == 1) out += ',';
        } else if ((status = piece(slice.get(), out, depth + 1)) != Status::Ok) {
            return status;
        }
        out += ']';
        return Status::Ok;
    }

    // A reference to the process-wide table, and the tree being filled. `stack_` is the pending
    // work of `read`.
    const AstApi &api_;
    coding::PythonTree tree_;
    std::vector<Entry> stack_;
    // The next pre-order number. It is also the value given to `pre_end` when an exit marker pops.
    uint32_t counter_ = 0;
    // Per-type field lists, filled on demand by `type_info`.
    std::unordered_map<PyTypeObject *, TypeInfo> types_;
};

}  // namespace tv::bind::slicewright
