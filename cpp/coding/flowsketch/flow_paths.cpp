// Path retrieval: from a symbol, through a symbol index, to the chains of
// nodes that lead from the root of a flow node record to each node found.
#include <vector>

#include "coding/flowsketch.hpp"
#include "coding/flowsketch/flow_build.hpp"
#include "core/host_value.hpp"
#include "core/errors.hpp"
#include "core/lifetime.hpp"

namespace tv::coding::flowsketch {

namespace {

const Value &kNull = lifetime::immortal<const Value>();
const Array &kNoChildren = lifetime::immortal<const Array>();

[[noreturn]] void not_a_node(std::string_view arg, const Value &v) {
    throw TypeError(arg_type_message(arg, "dict", host_type_name(v)));
}

const Value &required(const Object &node, const char *key) {
    const Value *v = node.find(key);
    if (!v) throw KeyError(key);
    return *v;
}
const Value &required(const Object &&node, const char *key) = delete;

// The children of a node as the host walks node.get("children", []).
const Array &children_of(const Object &node) {
    const Value *c = node.find("children");
    if (!c) return kNoChildren;
    switch (c->type()) {
    case Value::Type::Array: return c->as_array();
    // A text walks its characters and a mapping its keys: either way the
    // first child is text, which is no node.
    case Value::Type::String:
        if (c->as_string().empty()) return kNoChildren;
        throw TypeError(arg_type_message("current_node", "dict", "str"));
    case Value::Type::Object:
        if (c->as_object().empty()) return kNoChildren;
        throw TypeError(arg_type_message("current_node", "dict", "str"));
    default: throw TypeError("'" + host_type_name(*c) + "' object is not iterable");
    }
}
const Array &children_of(const Object &&node) = delete;

Value summary_of(const Object &node) {
    Object s;
    s.reserve(3);
    s.push_back_unchecked("type", *node.find("type"));
    s.push_back_unchecked("content", *node.find("content"));
    s.push_back_unchecked("line", *node.find("line"));
    return Value(std::move(s));
}

// An id list as a declared list result: a list or null passes, anything
// else fails as the host's result check does.
Value id_list(const Value &v) {
    if (v.is_array() || v.is_null()) return v;
    throw expected_type_error("list", v);
}

}  // namespace

std::optional<Value> find_path_to_node(const Value &node, std::string_view target_id) {
    // Depth first, first match wins. `path` holds the nodes from `node` down
    // to the one being looked at; summaries are made only for a match.
    std::vector<const Object *> path;
    struct Frame {
        const Array *children;
        size_t next;
    };
    std::vector<Frame> pending;

    auto visit = [&](const Value &v) -> bool {
        if (!v.is_object()) not_a_node("current_node", v);
        const Object &o = v.as_object();
        required(o, "type");
        required(o, "content");
        required(o, "line");
        path.push_back(&o);
        const Value &id = required(o, "id");
        if (id.is_string() && id.as_string() == target_id) return true;
        pending.push_back({&children_of(o), 0});
        return false;
    };
    auto chain = [&]() {
        Array out;
        out.reserve(path.size());
        for (const Object *o : path) out.push_back(summary_of(*o));
        return Value(std::move(out));
    };

    if (visit(node)) return chain();
    while (!pending.empty()) {
        Frame &top = pending.back();
        if (top.next == top.children->size()) {
            pending.pop_back();
            path.pop_back();
            continue;
        }
        const Value &child = (*top.children)[top.next++];
        if (visit(child)) return chain();
    }
    return std::nullopt;
}

Value search_bst_dict(const Value &node, std::string_view key) {
    const Value *at = &node;
    for (;;) {
        if (at->is_null() || (at->is_object() && at->as_object().empty())) return Value(Array{});
        if (!at->is_object()) not_a_node("node", *at);
        const Object &o = at->as_object();
        const Value &symbol = required(o, "key");
        if (!symbol.is_string())
            throw TypeError("'<' not supported between instances of 'str' and '" + host_type_name(symbol) + "'");
        int order = key.compare(symbol.as_string());
        if (order == 0) return id_list(required(o, "value"));
        const Value *next = o.find(order < 0 ? "left" : "right");
        at = next ? next : &kNull;
    }
}

Value retrieve_path(const Value &tree, const Value &index, std::string_view query) {
    // The nested form has a text under "key"; in the flat map that build
    // returns every value is an id list, even for a symbol named "key".
    Value matches;
    const Value *nested_key = index.get("key");
    if (nested_key && nested_key->is_string()) {
        matches = search_bst_dict(index, query);
    } else if (const Value *ids = index.get(query)) {
        matches = id_list(*ids);
    } else {
        matches = Value(Array{});
    }
    if (matches.is_null()) throw TypeError("'NoneType' object is not iterable");

    Array result;
    for (const Value &id : matches.as_array()) {
        if (!id.is_string()) throw TypeError(arg_type_message("target_id", "str", host_type_name(id)));
        std::optional<Value> found = find_path_to_node(tree, id.as_string());
        if (found && !found->as_array().empty()) result.push_back(std::move(*found));
    }
    return Value(std::move(result));
}

}  // namespace tv::coding::flowsketch
