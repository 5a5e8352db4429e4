// The native code flow builder that the coding context store calls, and the
// path retrieval over plain records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "coding/flowsketch.hpp"
#include "coding/flowsketch/symbol_tree.hpp"
#include "core/errors.hpp"
#include "core/value.hpp"

using tv::Array;
using tv::Object;
using tv::Value;
namespace fs = tv::coding::flowsketch;

namespace {

// Keys come back in the object's stored order, so tests can check the order in which the builder
// inserted them.
std::vector<std::string> keys_of(const Value &v) {
    std::vector<std::string> out;
    for (const auto &item : v.as_object()) out.push_back(item.first);
    return out;
}

Array strings(std::initializer_list<const char *> items) {
    Array out;
    for (const char *s : items) out.emplace_back(s);
    return out;
}

// Both helpers dereference get() without a check, so they are only used on nodes that have these
// fields.
const std::string &id_of(const Value &node) { return node.get("id")->as_string(); }
const Array &children_of(const Value &node) { return node.get("children")->as_array(); }

Value example_chunks() {
    return Value(Array{
        Value(Object{{"summary", "S"}, {"start_line", 1}, {"keywords", strings({"os", "import"})}, {"name", "block"}}),
        Value(Object{{"content", "line:3 def run():"}, {"start_line", 3}, {"end_line", 4},
                     {"keywords", strings({"run", "os"})}, {"name", "run"}}),
    });
}

TEST(BuildCodeFlow, ExampleGivesTreeAndIndexInOrder) {
    Value rec = fs::build_code_flow(example_chunks(), "src/app.py");
    EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"tree", "index"}));
    const Value &tree = *rec.get("tree");
    EXPECT_EQ(keys_of(tree), (std::vector<std::string>{"id", "type", "content", "line", "scope", "children"}));
    // Only the last path part appears in the root's content; "src/" is dropped.
    EXPECT_EQ(tree.get("content")->as_string(), "File: app.py");
    EXPECT_EQ(tree.get("line")->as_int(), 1);
    EXPECT_EQ(id_of(tree).size(), 8u);

    const Array &kids = children_of(tree);
    ASSERT_EQ(kids.size(), 3u);
    const Value &p = kids[0], &q = kids[1], &end = kids[2];
    EXPECT_EQ(p.get("content")->as_string(), "S");
    EXPECT_EQ(q.get("content")->as_string(), "line:3 def run():");
    EXPECT_EQ(q.get("line")->as_int(), 3);
    EXPECT_EQ(end.get("type")->as_string(), "end");
    EXPECT_EQ(end.get("content")->as_string(), "End of File");
    EXPECT_EQ(end.get("line")->as_int(), 4);
    for (const Value &k : kids) {
        EXPECT_TRUE(k.get("scope")->as_array().empty());
        EXPECT_TRUE(children_of(k).empty());
    }

    const Value &index = *rec.get("index");
    // Symbols are taken from keywords, then name, chunk by chunk. The keys come out in preorder of
    // the symbol tree: os is the root, import and then block go to its left, and run goes to its
    // right.
    EXPECT_EQ(keys_of(index), (std::vector<std::string>{"os", "import", "block", "run"}));
    // A symbol shared by both chunks lists the node ids in chunk order.
    EXPECT_EQ(*index.get("os"), Value(Array{Value(id_of(p)), Value(id_of(q))}));
    EXPECT_EQ(*index.get("import"), Value(Array{Value(id_of(p))}));
    EXPECT_EQ(*index.get("run"), Value(Array{Value(id_of(q))}));
}

TEST(BuildCodeFlow, NoChunksGiveOnlyTheEndNode) {
    Value rec = fs::build_code_flow(Value(Array{}), "");
    const Value &tree = *rec.get("tree");
    EXPECT_EQ(tree.get("content")->as_string(), "File: ");
    ASSERT_EQ(children_of(tree).size(), 1u);
    EXPECT_EQ(children_of(tree)[0].get("line")->as_int(), 1);
    EXPECT_TRUE(rec.get("index")->as_object().empty());
}

TEST(BuildCodeFlow, NotAnArrayIsRefused) {
    // A chunks value that is not an array throws, unlike the per-chunk failures below, which
    // return a record.
    EXPECT_THROW(fs::build_code_flow(Value(Object{}), "x.py"), tv::TypeError);
}

struct FailureCase {
    Value chunk;
    std::string error;
};

class BuildFailure : public ::testing::TestWithParam<int> {};

// Each bad chunk makes the builder return a failure record with the host's error text instead of
// throwing. The last case is a chunk that is not an object at all.
std::vector<FailureCase> failure_cases() {
    return {
        {Value(Object{{"start_line", nullptr}}), "Argument 'line_number' has incorrect type (expected int, got NoneType)"},
        {Value(Object{{"start_line", "3"}}), "Argument 'line_number' has incorrect type (expected int, got str)"},
        {Value(Object{{"end_line", std::nan("")}}), "cannot convert float NaN to integer"},
        {Value(Object{{"keywords", Array{Value(3)}}}), "Argument 'key' has incorrect type (expected str, got int)"},
        {Value(Object{{"keywords", nullptr}}), "'NoneType' object is not iterable"},
        {Value(Object{{"name", 2.5}}), "Argument 'key' has incorrect type (expected str, got float)"},
        {Value(Object{{"summary", Array{Value("s")}}}), "Argument 'content' has incorrect type (expected str, got list)"},
        {Value(Object{{"content", true}}), "Argument 'content' has incorrect type (expected str, got bool)"},
        {Value(Array{}), "'list' object has no attribute 'get'"},
    };
}

TEST_P(BuildFailure, GivesTheFailureRecord) {
    const FailureCase c = failure_cases()[GetParam()];
    Value rec = fs::build_code_flow(Value(Array{c.chunk}), "f.py");
    // The failure record puts "error" first, followed by a null tree and a null index.
    EXPECT_EQ(keys_of(rec), (std::vector<std::string>{"error", "tree", "index"}));
    EXPECT_EQ(rec.get("error")->as_string(), c.error);
    EXPECT_TRUE(rec.get("tree")->is_null());
    EXPECT_TRUE(rec.get("index")->is_null());
}

// The range must match the nine entries of failure_cases; a larger end would index past the
// vector.
INSTANTIATE_TEST_SUITE_P(Cases, BuildFailure, ::testing::Range(0, 9));

struct LineCase {
    Value start_line;
    int64_t line;
};

TEST(BuildCodeFlow, LinesTakeTheIntegerPart) {
    // The integer part is taken toward zero: 12.9 gives 12 and -2.5 gives -2, while true counts as
    // 1.
    for (const LineCase &c : std::vector<LineCase>{{Value(7.0), 7}, {Value(12.9), 12}, {Value(true), 1}, {Value(-2.5), -2}}) {
        Value rec = fs::build_code_flow(Value(Array{Value(Object{{"start_line", c.start_line}})}), "f.py");
        EXPECT_EQ(children_of(*rec.get("tree"))[0].get("line")->as_int(), c.line);
    }
}

TEST(BuildCodeFlow, SymbolsOnceInChunkOrderAndTextKeywordsWalkCharacters) {
    // "dup" twice in chunk 0 lists node 0 once. The empty name is not indexed. The text keyword
    // "ab" is walked as the characters a and b. The tree is dup with f to its right, a to its left
    // and b right of a, so the preorder is dup, a, b, f.
    Value chunks(Array{
        Value(Object{{"keywords", strings({"dup", "dup", "f"})}, {"name", "f"}}),
        Value(Object{{"keywords", strings({"dup"})}, {"name", ""}}),
        Value(Object{{"keywords", "ab"}}),
    });
    Value rec = fs::build_code_flow(chunks, "m.py");
    const Array &kids = children_of(*rec.get("tree"));
    const Value &index = *rec.get("index");
    EXPECT_EQ(keys_of(index), (std::vector<std::string>{"dup", "a", "b", "f"}));
    EXPECT_EQ(*index.get("dup"), Value(Array{Value(id_of(kids[0])), Value(id_of(kids[1]))}));
    EXPECT_EQ(*index.get("f"), Value(Array{Value(id_of(kids[0]))}));
    EXPECT_EQ(*index.get("b"), Value(Array{Value(id_of(kids[2]))}));
}

// The symbol tree walked entry by entry, as the Python-facing BSTIndex does:
// the reference for the native builder's index.
class WalkedTree {
public:
    using Entry = int;
    // Entries are indexes into items_, and a negative index stands for no entry.
    bool is_none(Entry e) const { return e < 0; }
    Entry root() const { return root_; }
    void set_root(Entry e) { root_ = e; }
    Entry left(Entry e) const { return items_[e].left; }
    Entry right(Entry e) const { return items_[e].right; }
    void set_left(Entry e, Entry c) { items_[e].left = c; }
    void set_right(Entry e, Entry c) { items_[e].right = c; }
    // std::string::compare orders UTF-8 bytes, which for valid UTF-8 is the same as code point
    // order.
    int compare(const std::string &key, Entry e) const { return key.compare(items_[e].key); }
    Entry make(const std::string &key, const std::string &id) {
        items_.push_back({key, {id}, -1, -1});
        return int(items_.size()) - 1;
    }
    // An id already present is not added again, so a symbol repeated in one chunk lists that chunk
    // once.
    void add_id(Entry e, const std::string &id) {
        auto &ids = items_[e].ids;
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // The symbol index map, each id i standing for the id of node_ids[i].
    Value map(const std::vector<std::string> &node_ids) {
        Object out;
        fs::preorder(*this, root_, [&](Entry e) {
            Array ids;
            // Ids stored here are chunk indexes written as text; they are turned back into the
            // built node ids.
            for (const std::string &i : items_[e].ids) ids.emplace_back(node_ids[std::stoul(i)]);
            out.set(items_[e].key, Value(std::move(ids)));
        });
        return Value(std::move(out));
    }

private:
    struct Item {
        std::string key;
        std::vector<std::string> ids;
        Entry left, right;
    };
    std::vector<Item> items_;
    // -1 marks an empty tree until the first make.
    Entry root_ = -1;
};

TEST(BuildCodeFlow, IndexOrderIsThatOfTheWalkedTree) {
    const std::vector<std::string> alphabet = {"a",          "b", "Z", "ab", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                               "\xEF\xBF\xBF", "_"};
    // The fixed seed makes all 200 rounds repeat the same way on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        Array chunks;
        WalkedTree walked;
        const int n_chunks = 1 + int(rng() % 6);
        for (int c = 0; c < n_chunks; ++c) {
            Array keywords;
            const int n_keywords = int(rng() % 8);
            for (int k = 0; k < n_keywords; ++k) {
                // Symbols of one or two alphabet pieces make shared prefixes such as "a" and "ab",
                // and mix multibyte ones with U+FFFF.
                std::string symbol = alphabet[rng() % alphabet.size()];
                if (rng() % 2) symbol += alphabet[rng() % alphabet.size()];
                keywords.emplace_back(symbol);
                // The reference tree gets the same inserts in the same order, with the chunk index
                // standing in for the node id.
                fs::insert(walked, symbol, std::to_string(c));
            }
            chunks.emplace_back(Object{{"keywords", Value(std::move(keywords))}});
        }
        Value rec = fs::build_code_flow(Value(std::move(chunks)), "r.py");
        std::vector<std::string> node_ids;
        for (const Value &node : children_of(*rec.get("tree"))) node_ids.push_back(id_of(node));
        const Value expected = walked.map(node_ids);
        // Key order is checked before the full value, because equal values could still list their
        // keys in another order.
        ASSERT_EQ(keys_of(*rec.get("index")), keys_of(expected)) << "round " << round;
        ASSERT_EQ(*rec.get("index"), expected) << "round " << round;
    }
}

TEST(BuildCodeFlow, SortedSymbolsMakeAChainKeptInInsertionOrder) {
    // A chain as deep as the symbols are many; the walked tree would take a
    // step per level for every insert.
    const int n = 100000;
    Array chunks;
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) {
        char buf[16];
        // Zero padding makes byte order match number order, so each insert lands right of the one
        // before.
        std::snprintf(buf, sizeof buf, "sym%05d", i);
        names.emplace_back(buf);
        chunks.emplace_back(Object{{"name", buf}});
    }
    Value rec = fs::build_code_flow(Value(std::move(chunks)), "big.py");
    // In a chain where every node is a right child, the preorder is the insertion order.
    EXPECT_EQ(keys_of(*rec.get("index")), names);
}

TEST(BuildCodeFlow, CodePointOrderDecidesThePreorder) {
    // apple < m, Zebra < apple (upper case first); U+FFFF < U+1F600 by code
    // point (in UTF-16 order it would be the other way round).
    Value chunks(Array{Value(Object{{"keywords", strings({"m", "apple", "Zebra", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"})}})});
    Value rec = fs::build_code_flow(chunks, "u.py");
    EXPECT_EQ(keys_of(*rec.get("index")),
              (std::vector<std::string>{"m", "apple", "Zebra", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF"}));
}

struct TruncateCase {
    std::string content;
    int64_t max_length;
    std::string expected;
};

TEST(TruncateContent, FollowsTheHostLineRules) {
    const std::string long_line(600, 'x');
    // Per these rows, only the first line is kept. "..." follows only when that line was cut and
    // more lines follow. A next line starting with """ is joined after a space. \x1c, U+2028 and
    // U+0085 end lines, and U+3000 is trimmed. A negative length drops that many code points from
    // the end ("abcdef", -2 gives "abcd").
    std::vector<TruncateCase> cases = {
        {"", 500, ""},
        {long_line, 500, std::string(500, 'x')},
        {long_line + "\nsecond", 500, std::string(500, 'x') + "..."},
        {"def f():\n    \"\"\"Doc.\"\"\"\n    pass", 500, "def f(): \"\"\"Doc.\"\"\""},
        {"def f():\n    return 1", 500, "def f():"},
        {"   \n", 500, ""},
        {"a\r\n\"\"\" b", 500, "a \"\"\" b"},
        {"a\x1c\"\"\"", 500, "a \"\"\""},
        {"a\xE2\x80\xA8\"\"\"", 500, "a \"\"\""},          // U+2028 ends a line
        {"\xE3\x80\x80 a \xC2\x85 b", 500, "a"},              // U+3000 trims, U+0085 ends a line
        {"abcdef", -2, "abcd"},
        {"abc\ndef", -2, "a..."},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // code points, not bytes
    };
    for (const TruncateCase &c : cases)
        EXPECT_EQ(fs::truncate_content(c.content, c.max_length), c.expected) << c.content;
}

TEST(DetectLanguage, ByLowerCasedExtension) {
    // Only the last path part's final extension counts. ".htm" is not mapped, a name that is all
    // extension (".py") gives other, and an extension on a folder ("d.py/f") is ignored.
    std::vector<std::pair<std::string, std::string>> cases = {
        {"src/App.PY", "python"}, {"a.tar.ts", "typescript"}, {"x.HTML", "html"}, {"a.js", "javascript"},
        {"index.htm", "other"},   {"Makefile", "other"},      {".py", "other"},   {"d.py/f", "other"},
    };
    for (const auto &[path, language] : cases) EXPECT_EQ(fs::detect_language(path), language) << path;
}

Value summary(const Value &node) {
    // Chain entries keep only type, content and line, not id or children.
    return Value(Object{{"type", *node.get("type")}, {"content", *node.get("content")}, {"line", *node.get("line")}});
}

TEST(RetrievePath, FindsChainsThroughTheFlatMap) {
    Value rec = fs::build_code_flow(example_chunks(), "src/app.py");
    const Value &tree = *rec.get("tree");
    const Array &kids = children_of(tree);
    // Each node indexed under "os" gives one chain from the root to that node, in index order. A
    // missing symbol gives an empty array.
    Value chains = fs::retrieve_path(tree, *rec.get("index"), "os");
    EXPECT_EQ(chains, Value(Array{Value(Array{summary(tree), summary(kids[0])}),
                                  Value(Array{summary(tree), summary(kids[1])})}));
    EXPECT_EQ(fs::retrieve_path(tree, *rec.get("index"), "absent"), Value(Array{}));
}

TEST(RetrievePath, FlatMapWithSymbolsNamedLikeTheNestedForm) {
    // Symbols named like the nested form's fields must still be read as entries of the flat map.
    Value chunks(Array{Value(Object{{"keywords", strings({"key", "value", "left", "right"})}})});
    Value rec = fs::build_code_flow(chunks, "m.py");
    const Value &tree = *rec.get("tree");
    for (const char *symbol : {"key", "value", "left", "right"}) {
        Value chains = fs::retrieve_path(tree, *rec.get("index"), symbol);
        EXPECT_EQ(chains, Value(Array{Value(Array{summary(tree), summary(children_of(tree)[0])})})) << symbol;
    }
}

TEST(RetrievePath, NestedForm) {
    Value tree(Object{{"id", "r"}, {"type", "start"}, {"content", "R"}, {"line", 1},
                      {"children", Array{Value(Object{{"id", "n1"}, {"type", "processing"}, {"content", "A"}, {"line", 2}})}}});
    // A nested tree is keyed by key/value/left/right. "t" sorts after "m", so the search goes
    // right. "a" sorts before "m" and meets a null left, so it finds nothing, as a null map does.
    Value nested(Object{{"key", "m"}, {"value", strings({"x"})}, {"left", nullptr},
                        {"right", Object{{"key", "t"}, {"value", strings({"n1"})}}}});
    Value chains = fs::retrieve_path(tree, nested, "t");
    ASSERT_EQ(chains.as_array().size(), 1u);
    EXPECT_EQ(chains.as_array()[0].as_array().back().get("content")->as_string(), "A");
    EXPECT_EQ(fs::search_bst_dict(nested, "a"), Value(Array{}));
    EXPECT_EQ(fs::search_bst_dict(Value(), "a"), Value(Array{}));
}

TEST(FindPathToNode, FirstMatchDepthFirstAndErrors) {
    // A chain 1000 nodes deep whose last node and a later sibling share the id.
    Value leaf(Object{{"id", "t"}, {"type", "p"}, {"content", "deep"}, {"line", 1000}});
    // The chain is built upward from the leaf: each step moves the previous node into a new
    // parent's children.
    for (int i = 999; i >= 1; --i) {
        Array children;
        children.push_back(std::move(leaf));
        std::string id = "n";
        id += std::to_string(i);
        leaf = Value(Object{{"id", id}, {"type", "p"}, {"content", "c"}, {"line", i}});
        leaf.as_object().set("children", Value(std::move(children)));
    }
    Value tree(Object{{"id", "r"}, {"type", "start"}, {"content", "R"}, {"line", 0},
                      {"children", Array{std::move(leaf), Value(Object{{"id", "t"}, {"type", "p"}, {"content", "late"}, {"line", 5}})}}});
    std::optional<Value> chain = fs::find_path_to_node(tree, "t");
    ASSERT_TRUE(chain);
    // The search is depth first and stops at the first match: 1001 entries are the root, nodes n1
    // to n999, and the deep leaf, which is found before the later sibling "late".
    EXPECT_EQ(chain->as_array().size(), 1001u);
    EXPECT_EQ(chain->as_array().back().get("content")->as_string(), "deep");
    EXPECT_FALSE(fs::find_path_to_node(tree, "none"));

    Value no_line(Object{{"id", "r"}, {"type", "start"}, {"content", "R"}});
    // A node without "line" throws KeyError, and a child that is not an object throws TypeError;
    // neither becomes a failure record.
    EXPECT_THROW(fs::find_path_to_node(no_line, "r"), tv::KeyError);
    Value bad_child(Object{{"id", "r"}, {"type", "s"}, {"content", "R"}, {"line", 0}, {"children", Array{Value(1)}}});
    EXPECT_THROW(fs::find_path_to_node(bad_child, "x"), tv::TypeError);
}

}  // namespace
