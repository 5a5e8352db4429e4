// Reads the host's syntax tree of one Python file into the engine's plain
// `PythonTree`, in one depth-first pass over the nodes.
//
// The pass goes where the host's `ast.walk` goes (every field of `_fields`
// that holds a node or a list of nodes), numbers the nodes in pre-order, and
// records the statements of the lists the chunker visits, every call with its
// rendered target and arguments, and every import. Names, literals, operator
// tokens and expression contexts hold neither calls nor imports, so the pass
// does not descend into them.
//
// Reading a field may run a caller's code (a property set on a node class),
// which may drop nodes from the tree: so each node waiting on the pass's stack
// is held by it, and each list is read through a snapshot or list_walk.
#pragma once

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "bind/edge/host_ops.hpp"
#include "bind/slicewright/host_ast.hpp"
#include "bind/slicewright/unparse.hpp"
#include "coding/slicewright.hpp"

namespace tv::bind::slicewright {

class TreeReader {
public:
    explicit TreeReader(const HostAst &host) : h_(host), unparser_(host) {}

    coding::PythonTree read(PyObject *module) {
        tree_.lists.emplace_back();  // the module body
        stack_.push_back({Ref::borrow(module), 0, -1, false});
        while (!stack_.empty()) {
            PendingNode entry = std::move(stack_.back());
            stack_.pop_back();
            if (entry.exit) {
                tree_.statements[entry.statement].pre_end = counter_;
                continue;
            }
            visit(entry);
        }
        return std::move(tree_);
    }

private:
    struct PendingNode {
        Ref node;
        uint32_t depth;
        int32_t statement;  // index into tree_.statements, or -1
        bool exit;          // the end of that statement's subtree
    };

    struct TypeInfo {
        Ref type, names;                 // the type and its _fields, held while the pass lasts
        std::vector<PyObject *> fields;  // borrowed from `names`
        bool leaf = false;
    };

    const TypeInfo &type_info(PyTypeObject *type) {
        auto found = types_.find(type);
        if (found != types_.end()) return found->second;
        TypeInfo info;
        info.type = Ref::borrow(reinterpret_cast<PyObject *>(type));
        info.leaf = type == h_.name || type == h_.constant;
        info.names = Ref(get_attr(info.type.get(), h_.s_fields));
        if (info.names && PyTuple_Check(info.names.get())) {
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(info.names.get()); ++i) {
                PyObject *field = PyTuple_GET_ITEM(info.names.get(), i);
                if (!PyUnicode_Check(field) || PyUnicode_Compare(field, h_.s_ctx) == 0 ||
                    PyUnicode_Compare(field, h_.s_op) == 0 || PyUnicode_Compare(field, h_.s_ops) == 0)
                    continue;
                info.fields.push_back(field);
            }
        }
        return types_.emplace(type, std::move(info)).first->second;
    }

    bool is_node(PyObject *value) const { return PyObject_TypeCheck(value, h_.ast); }

    bool is_definition(PyTypeObject *type) const {
        return type == h_.function_def || type == h_.async_function_def || type == h_.class_def;
    }

    void visit(const PendingNode &entry) {
        PyObject *node = entry.node.get();
        PyTypeObject *type = Py_TYPE(node);
        Ref held_type = Ref::borrow(reinterpret_cast<PyObject *>(type));  // a property may set __class__
        uint32_t pre = counter_++;
        // The module's body, and the body of every definition that stands in
        // a visited list, are statement lists of their own.
        int32_t body_list = entry.depth == 0 ? 0 : -1;
        if (entry.statement >= 0) {
            stack_.push_back({Ref(), 0, entry.statement, true});
            coding::TreeStatement &statement = tree_.statements[entry.statement];
            statement.pre_begin = pre;
            describe_statement(node, type, statement);
            if (is_definition(type)) {
                body_list = static_cast<int32_t>(tree_.lists.size());
                statement.body = body_list;
                tree_.lists.emplace_back();
            }
        }
        if (type == h_.call) record_call(node, pre, entry.depth);
        else if (type == h_.import || type == h_.import_from) record_import(node, type);

        const TypeInfo &info = type_info(type);
        if (info.leaf) return;
        size_t first_child = stack_.size();
        for (PyObject *field : info.fields) {
            Ref value(get_attr(node, field));
            if (!value) continue;
            if (is_node(value.get())) {
                stack_.push_back({std::move(value), entry.depth + 1, -1, false});
                continue;
            }
            if (!PyList_Check(value.get())) continue;
            bool statements = body_list >= 0 && field == h_.s_body;
            list_walk(value.get(), [&](nb::handle item) {
                if (!is_node(item.ptr())) return;
                int32_t statement = -1;
                if (statements) {
                    statement = static_cast<int32_t>(tree_.statements.size());
                    tree_.statements.emplace_back();
                    tree_.lists[body_list].push_back(static_cast<uint32_t>(statement));
                }
                stack_.push_back({Ref::borrow(item.ptr()), entry.depth + 1, statement, false});
            });
        }
        std::reverse(stack_.begin() + static_cast<std::ptrdiff_t>(first_child), stack_.end());
    }

    void describe_statement(PyObject *node, PyTypeObject *type, coding::TreeStatement &out) {
        using Kind = coding::StatementKind;
        out.kind = type == h_.class_def                                        ? Kind::Class
                   : type == h_.function_def || type == h_.async_function_def ? Kind::Function
                   : type == h_.import || type == h_.import_from              ? Kind::Import
                   : type == h_.assign                                        ? Kind::Assign
                   : type == h_.pass                                          ? Kind::Pass
                   : type == h_.expr                                          ? Kind::Expr
                                                                              : Kind::Other;
        out.lineno = int_attr(node, h_.s_lineno);
        out.end_lineno = int_attr(node, h_.s_end_lineno);
        if (out.kind != Kind::Class && out.kind != Kind::Function) return;
        Ref name(get_attr(node, h_.s_name));
        if (name && PyUnicode_Check(name.get())) append_str(out.name, name.get());
        Ref decorators(get_attr(node, h_.s_decorator_list));
        nb::tuple decorator_items = is_list(decorators) ? snapshot(decorators.get()) : nb::tuple();
        if (!decorator_items.empty()) {
            PyObject *first = decorator_items[0].ptr();
            out.decorator_line = int_attr(first, h_.s_lineno);
            out.decorator_column = int_attr(first, h_.s_col_offset).value_or(0);
        }
        if (out.kind != Kind::Function) return;
        out.signature = signature(node, type, out.name);
        read_parameters(node, out.parameters);
        Ref returns(get_attr(node, h_.s_returns));
        std::string text;
        if (has_value(returns) && unparser_.unparse(returns.get(), text)) out.return_type = std::move(text);
    }

    // The `def` line of a function (never a decorator line), as the host
    // unparses it, without its colon; the function's name when it cannot be
    // unparsed.
    std::string signature(PyObject *node, PyTypeObject *type, const std::string &name) {
        std::string line;
        switch (unparser_.function_header(node, type == h_.async_function_def, line)) {
            case Unparser::Status::Ok: break;
            case Unparser::Status::Failed: return name;
            case Unparser::Status::NotHandled:
                if (!host_header(node, type, line)) return name;
                break;
        }
        line.resize(std::min(line.find('\n'), line.size()));
        while (!line.empty() && line.back() == ':') line.pop_back();
        return line;
    }

    // ast.unparse() of a copy of the definition (every field and position)
    // with no decorators and an empty body.
    bool host_header(PyObject *node, PyTypeObject *type, std::string &out) {
        Ref kwargs(PyDict_New());
        if (!kwargs) return clear_ordinary_error(), false;
        for (PyObject *names_attr : {h_.s_fields, h_.s_attributes}) {
            Ref names(get_attr(reinterpret_cast<PyObject *>(type), names_attr));
            if (!names || !PyTuple_Check(names.get())) return false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.get()); ++i) {
                PyObject *field = PyTuple_GET_ITEM(names.get(), i);
                bool emptied = PyUnicode_Check(field) && (PyUnicode_Compare(field, h_.s_body) == 0 ||
                                                          PyUnicode_Compare(field, h_.s_decorator_list) == 0);
                Ref value(emptied ? PyList_New(0) : get_attr(node, field));
                if (value && !succeeds([&] { dict_set(kwargs.get(), field, value.get()); })) return false;
            }
        }
        Ref header(call_with_dict(reinterpret_cast<PyObject *>(type), kwargs.get()));
        Ref text(header ? call_one(h_.unparse, header.get()) : nullptr);
        if (!text) return clear_ordinary_error(), false;
        out.clear();
        append_str(out, text.get());
        return true;
    }

    // The parameters that can be passed by position or keyword.
    void read_parameters(PyObject *node, std::vector<coding::Parameter> &out) {
        Ref arguments(get_attr(node, h_.s_args));
        if (!has_value(arguments)) return;
        Ref args(get_attr(arguments.get(), h_.s_args));
        if (!is_list(args)) return;
        for (nb::handle item : snapshot(args.get())) {
            PyObject *arg = item.ptr();
            coding::Parameter parameter;
            Ref name(get_attr(arg, h_.s_arg));
            if (name && PyUnicode_Check(name.get())) append_str(parameter.name, name.get());
            Ref annotation(get_attr(arg, h_.s_annotation));
            std::string text;
            if (has_value(annotation) && unparser_.unparse(annotation.get(), text)) parameter.type = std::move(text);
            out.push_back(std::move(parameter));
        }
    }

    // A call whose target or arguments cannot be rendered is left out.
    void record_call(PyObject *node, uint32_t pre, uint32_t depth) {
        coding::TreeCall call;
        call.pre = pre;
        call.depth = depth;
        Ref func(get_attr(node, h_.s_func));
        if (!func || !unparser_.unparse(func.get(), call.target)) return;
        Ref args(get_attr(node, h_.s_args));
        Ref keywords(get_attr(node, h_.s_keywords));
        std::string text;
        std::vector<std::string> parts;
        if (is_list(args)) {
            for (nb::handle arg : snapshot(args.get())) {
                if (!unparser_.unparse(arg.ptr(), text)) return;
                parts.push_back(std::move(text));
            }
        }
        if (is_list(keywords)) {
            for (nb::handle item : snapshot(keywords.get())) {
                PyObject *keyword = item.ptr();
                Ref arg(get_attr(keyword, h_.s_arg));
                if (!arg || !PyUnicode_Check(arg.get()) || PyUnicode_GET_LENGTH(arg.get()) == 0)
                    continue;  // **mapping has no name
                Ref value(get_attr(keyword, h_.s_value));
                if (!value || !unparser_.unparse(value.get(), text)) return;
                std::string part;
                append_str(part, arg.get());
                part += '=';
                part += text;
                parts.push_back(std::move(part));
            }
        }
        for (size_t i = 0; i < parts.size(); ++i) {
            if (i) call.parameters_passed += ", ";
            call.parameters_passed += parts[i];
        }
        call.line = int_attr(node, h_.s_lineno);
        tree_.calls.push_back(std::move(call));
    }

    void record_import(PyObject *node, PyTypeObject *type) {
        auto first_component = [this](PyObject *dotted) {
            std::string name;
            append_str(name, dotted);
            name.resize(std::min(name.find('.'), name.size()));
            tree_.imported_modules.push_back(std::move(name));
        };
        if (type == h_.import) {
            Ref names(get_attr(node, h_.s_names));
            if (!is_list(names)) return;
            for (nb::handle alias : snapshot(names.get())) {
                Ref name(get_attr(alias.ptr(), h_.s_name));
                if (name && PyUnicode_Check(name.get())) first_component(name.get());
            }
            return;
        }
        if (int_attr(node, h_.s_level).value_or(0) != 0) return;  // relative import
        Ref module(get_attr(node, h_.s_module));
        if (module && PyUnicode_Check(module.get()) && PyUnicode_GET_LENGTH(module.get()) > 0)
            first_component(module.get());
    }

    const HostAst &h_;
    Unparser unparser_;
    coding::PythonTree tree_;
    std::vector<PendingNode> stack_;
    uint32_t counter_ = 0;
    std::unordered_map<PyTypeObject *, TypeInfo> types_;
};

}  // namespace tv::bind::slicewright
