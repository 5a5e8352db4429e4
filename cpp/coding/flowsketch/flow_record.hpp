// The flow node record, its scope list and the failure record, written once
// for the native builder (nodes as plain C++) and the Python-facing FlowNode
// (nodes as Python objects, children that may be anything with a to_dict).
//
// A node's record is {"id", "type", "content", "line", "scope", "children"},
// its children's records in order. The walk keeps an explicit stack, so a
// deep chain of nodes cannot exhaust the native stack.
//
// A `Walk` offers:
//   Walk::Node, Walk::Item, Walk::Record, Walk::List
//   std::vector<Item> walk.children(Node)       the node's children as held
//   std::optional<Node> walk.ours(const Item &) nullopt for a child of another kind
//   Record  walk.foreign_record(const Item &)   such a child's own record
//   Record  walk.record()                       an empty record
//   List    walk.list()                         an empty list
//   void    walk.set(Record &, const char *key, NodeField, Node)
//   void    walk.set_children(Record &, const char *key, List)
//   void    walk.append(List &, Record)
// A walk whose children callers can set by hand (so that a node may be among
// its own descendants) also offers
//   const void *walk.identity(Node)
//   [[noreturn]] void walk.cycle()
// and then meeting a node again below itself calls cycle().
#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/value.hpp"

namespace tv::coding::flowsketch {

enum class NodeField { Id, Type, Content, Line, Scope };

// The record's keys in order; "children" comes last.
inline constexpr std::pair<const char *, NodeField> kNodeRecordFields[] = {
    {"id", NodeField::Id},
    {"type", NodeField::Type},
    {"content", NodeField::Content},
    {"line", NodeField::Line},
    {"scope", NodeField::Scope},
};
inline constexpr const char *kChildrenKey = "children";

namespace detail {
template <class W>
concept GuardsNodeCycles = requires(W &w, const typename W::Node &n) {
    { w.identity(n) } -> std::same_as<const void *>;
    w.cycle();
};
}  // namespace detail

template <class Walk>
typename Walk::Record node_record(Walk &walk, typename Walk::Node root) {
    using Node = typename Walk::Node;
    using Item = typename Walk::Item;
    using Record = typename Walk::Record;
    using List = typename Walk::List;
    struct Frame {
        Node node;
        std::vector<Item> kids;
        size_t next;
        Record record;
        List out;
    };
    std::vector<Frame> pending;
    std::unordered_set<const void *> on_path;

    auto open = [&](Node n) {
        Record record = walk.record();
        for (const auto &[key, field] : kNodeRecordFields) walk.set(record, key, field, n);
        if constexpr (detail::GuardsNodeCycles<Walk>) on_path.insert(walk.identity(n));
        std::vector<Item> kids = walk.children(n);
        pending.push_back({std::move(n), std::move(kids), 0, std::move(record), walk.list()});
    };

    open(std::move(root));
    for (;;) {
        Frame &top = pending.back();
        if (top.next == top.kids.size()) {
            walk.set_children(top.record, kChildrenKey, std::move(top.out));
            Record done = std::move(top.record);
            if constexpr (detail::GuardsNodeCycles<Walk>) on_path.erase(walk.identity(top.node));
            pending.pop_back();
            if (pending.empty()) return done;
            walk.append(pending.back().out, std::move(done));
            continue;
        }
        const Item &child = top.kids[top.next++];
        if (std::optional<Node> node = walk.ours(child)) {
            if constexpr (detail::GuardsNodeCycles<Walk>)
                if (on_path.count(walk.identity(*node))) walk.cycle();
            open(std::move(*node));  // `top` is not used again
        } else {
            walk.append(top.out, walk.foreign_record(child));
        }
    }
}

// The code flow record is {"tree": the start node's record, "index": the
// symbol index map}; the failure record has the two keys after "error".
inline constexpr const char *kTreeKey = "tree";
inline constexpr const char *kIndexKey = "index";
template <class Record>
using FlowParts = std::array<std::pair<const char *, Record>, 2>;

// A node keeps a scope list it is given that holds something; otherwise it
// gets a new empty list of its own. `size(list)` gives a list's length,
// `fresh()` a new empty list.
template <class List, class Size, class Fresh>
List node_scope(std::optional<List> given, Size &&size, Fresh &&fresh) {
    if (given && size(*given) > 0) return std::move(*given);
    return fresh();
}

// What build returns when a chunk cannot be read: {"error", "tree": null, "index": null}.
Value failure_record(std::string error);

}  // namespace tv::coding::flowsketch
