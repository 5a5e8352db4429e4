// The flow node record walk, the scope rule and the failure record, over
// stand-in node forms: the forms the Python-facing FlowNode meets (children
// of another kind, a node among its own descendants, deep chains).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "coding/flowsketch/flow_build.hpp"
#include "coding/flowsketch/flow_record.hpp"
#include "core/value.hpp"

using tv::Array;
using tv::Object;
using tv::Value;
namespace fs = tv::coding::flowsketch;

namespace {

// Nodes by number; a child is a node number or the text of a child of another kind.
struct TestWalk {
    using Node = size_t;
    using Item = std::variant<size_t, std::string>;
    using Record = Value;
    using List = Array;

    // One node: its content text and its children in order. Each child is a node number or a
    // foreign child's text.
    struct Data {
        std::string content;
        std::vector<Item> kids;
    };
    std::vector<Data> nodes;
    bool guards = true;

    // Hands back a copy of the child list. A node number must index into nodes.
    std::vector<Item> children(Node n) const { return nodes[n].kids; }
    // Only numeric items are nodes of this walk; a text item yields nullopt and is then recorded
    // through foreign_record.
    std::optional<Node> ours(const Item &i) const {
        if (auto *n = std::get_if<size_t>(&i)) return *n;
        return std::nullopt;
    }
    // A foreign child's record is just {"foreign": text}, so the test can compare it whole.
    Record foreign_record(const Item &i) const { return Value(Object{{"foreign", std::get<std::string>(i)}}); }
    Record record() const { return Value(Object{}); }
    List list() const { return {}; }
    // Fills one field of a node's record under the key the record walk passes.
    void set(Record &rec, const char *key, fs::NodeField field, Node n) const {
        switch (field) {
            // The id is "n" followed by the node number, so node 2 gives "n2".
            case fs::NodeField::Id: rec.as_object().set(key, Value("n" + std::to_string(n))); return;
            case fs::NodeField::Type: rec.as_object().set(key, Value("processing")); return;
            case fs::NodeField::Content: rec.as_object().set(key, Value(nodes[n].content)); return;
            // The line is the node number itself, stored as a long long.
            case fs::NodeField::Line: rec.as_object().set(key, Value(static_cast<long long>(n))); return;
            // Every node gets an empty scope array.
            case fs::NodeField::Scope: rec.as_object().set(key, Value(Array{})); return;
        }
    }
    void set_children(Record &rec, const char *key, List kids) const {
        rec.as_object().set(key, Value(std::move(kids)));
    }
    void append(List &list, Record rec) const { list.push_back(std::move(rec)); }
    // Gives each node number a distinct address that stays the same while nodes is unchanged, so
    // the same number always has the same identity.
    const void *identity(Node n) const { return &nodes[n]; }
    // Throws, so a detected cycle ends the record walk with std::runtime_error.
    [[noreturn]] void cycle() const { throw std::runtime_error("cycle"); }
};

// Object iteration keeps insertion order, so this returns the keys in the order the record was
// filled.
std::vector<std::string> keys_of(const Value &v) {
    std::vector<std::string> out;
    for (const auto &item : v.as_object()) out.push_back(item.first);
    return out;
}

TEST(NodeRecord, KeysInOrderChildrenInOrderForeignChildrenByTheirOwnRecord) {
    TestWalk walk;
    // Root 0 has children node 1, the foreign text "x" and node 2. Node 1 also has node 2 as a
    // child, so node 2 sits at two places in the tree.
    walk.nodes = {{"root", {size_t(1), std::string("x"), size_t(2)}}, {"a", {size_t(2)}}, {"b", {}}};
    Value rec = fs::node_record(walk, 0);
    EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"id", "type", "content", "line", "scope", "children"}));
    const Array &kids = rec.get("children")->as_array();
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0].get("content")->as_string(), "a");
    EXPECT_EQ(kids[0].get("children")->as_array().at(0).get("content")->as_string(), "b");
    // The foreign child keeps its place between the two node children.
    EXPECT_EQ(kids[1], Value(Object{{"foreign", "x"}}));
    // The same node twice in a tree is no cycle: it is recorded at each place.
    EXPECT_EQ(kids[2].get("id")->as_string(), "n2");
    EXPECT_TRUE(kids[2].get("children")->as_array().empty());
}

// Node 0 reaches itself through 1 and 2, and then directly; the walk reports each through cycle(),
// whose runtime_error is what the test expects.
TEST(NodeRecord, NodeAmongItsOwnDescendantsFailsThroughCycle) {
    TestWalk walk;
    walk.nodes = {{"root", {size_t(1)}}, {"a", {size_t(2)}}, {"b", {size_t(0)}}};
    EXPECT_THROW(fs::node_record(walk, 0), std::runtime_error);
    walk.nodes = {{"self", {size_t(0)}}};
    EXPECT_THROW(fs::node_record(walk, 0), std::runtime_error);
}

// Each node i has node i + 1 as its only child, so the record nests 200000 levels deep.
TEST(NodeRecord, DeepChainNeedsNoNativeStack) {
    TestWalk walk;
    const size_t depth = 200000;
    walk.nodes.resize(depth);
    for (size_t i = 0; i + 1 < depth; ++i) walk.nodes[i].kids = {i + 1};
    Value rec = fs::node_record(walk, 0);
    size_t seen = 1;
    // Follows the first child down to the leaf. The count starts at 1 for the root, so a full
    // chain ends at depth.
    for (const Value *at = &rec; !at->get("children")->as_array().empty(); ++seen)
        at = &at->get("children")->as_array()[0];
    EXPECT_EQ(seen, depth);
    // Let the chain go without recursing once per level either.
    for (Value *at = &rec; !at->get("children")->as_array().empty();) {
        // Moves the child out before the parent's children are replaced. Each step then frees a
        // parent whose array is already empty, so no destructor runs down the rest of the chain.
        Value next = std::move(at->as_object().find("children")->as_array()[0]);
        at->as_object().set("children", Value(Array{}));
        *at = std::move(next);
    }
}

// node_scope keeps the given list only when size reports elements. An empty or absent list is
// replaced by one from fresh.
TEST(NodeScope, GivenListKeptOnlyWhenItHoldsSomething) {
    auto fresh = [] { return std::make_shared<std::vector<int>>(); };
    auto size = [](const std::shared_ptr<std::vector<int>> &l) { return l->size(); };
    auto given = std::make_shared<std::vector<int>>(std::vector<int>{1});
    // A one-element list is returned as the very same pointer.
    EXPECT_EQ(fs::node_scope(std::optional(given), size, fresh), given);
    auto empty = std::make_shared<std::vector<int>>();
    auto own = fs::node_scope(std::optional(empty), size, fresh);
    // An empty given list is dropped for a new one, shown by the pointer differing.
    EXPECT_NE(own, empty);
    EXPECT_TRUE(own->empty());
    EXPECT_TRUE(fs::node_scope(std::optional<std::shared_ptr<std::vector<int>>>(), size, fresh)->empty());
}

// A builder whose first node fails as `fail` says.
struct FailingIo {
    using Chunk = int;
    using Field = int;
    using Line = int;
    using Node = int;
    using Record = Value;

    // Run by make_node, the first node the build makes, so it decides how the build fails.
    std::function<void()> fail;
    // When set, error_text rethrows instead of giving a text.
    bool passes_through = false;

    size_t chunk_count() const { return 0; }
    Chunk chunk(size_t) const { return 0; }
    std::optional<Field> get(Chunk, const char *) const { return std::nullopt; }
    bool truthy(Field) const { return false; }
    std::string text(Field, const char *) const { return {}; }
    Line line(Field) const { return 0; }
    Line line_of(int64_t) const { return 0; }
    Node make_node(const char *, std::string, Line) const {
        fail();
        return 0;
    }
    void enter(Node) const {}
    void add_child(Node, Node) const {}
    template <class Fn>
    void for_each(Field, Fn &&) const {}
    void insert(Field, Node) const {}
    Record tree(Node) const { return Value(); }
    Record index() const { return Value(); }
    Record flow_record(fs::FlowParts<Record>) const { return Value(); }
    std::string error_text(const std::exception &e) const {
        // A bare throw rethrows the exception being handled. This works only because error_text is
        // called while that exception is caught, and it lets the original exception leave
        // build_or_failure.
        if (passes_through) throw;
        return e.what();
    }
    // Returns the record unchanged, so the test sees exactly what build_or_failure assembled.
    Record failure(Value record) const { return record; }
};

TEST(BuildOrFailure, FailureRecordCarriesTheErrorTextOrPassesItOn) {
    struct Case {
        std::function<void()> fail;
        std::string error;
    };
    // The first case expects the exception's message; an allocation failure is expected to yield
    // an empty error text.
    const Case cases[] = {
        {[] { throw std::runtime_error("bad chunk"); }, "bad chunk"},
        {[] { throw std::bad_alloc(); }, ""},  // str(MemoryError())
    };
    for (const Case &c : cases) {
        FailingIo io{c.fail};
        Value rec = fs::build_or_failure(io, "a.py");
        // The failure record holds the error text plus null tree and index.
        EXPECT_EQ(rec, Value(Object{{"error", c.error}, {"tree", Value()}, {"index", Value()}}));
    }
    FailingIo interrupted{[] { throw std::runtime_error("interrupt"); }, true};
    EXPECT_THROW(fs::build_or_failure(interrupted, "a.py"), std::runtime_error);
}

}  // namespace
