// The native code flow builder that the coding context store calls for every
// file it stores: chunks as Values, nodes and the symbol tree as plain C++.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <unordered_map>
#include <unordered_set>

#include "coding/flowsketch.hpp"
#include "coding/flowsketch/flow_build.hpp"
#include "coding/flowsketch/flow_record.hpp"
#include "coding/flowsketch/symbol_tree.hpp"
#include "core/host_value.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/integers.hpp"
#include "core/text.hpp"

namespace tv::coding::flowsketch {

Value line_number(const Value &v) {
    switch (v.type()) {
    case Value::Type::Bool: return Value(v.as_bool() ? 1 : 0);
    case Value::Type::Int:
    case Value::Type::BigInt: return v;
    case Value::Type::Double: {
        double d = v.as_double();
        if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
        if (std::isinf(d)) throw ValueError("cannot convert float infinity to integer");
        return integers::from_double(d);
    }
    default: throw TypeError(arg_type_message("line_number", "int", host_type_name(v)));
    }
}

std::string new_node_id() { return ids::uuid4().substr(0, 8); }

namespace {

// The symbol index of one build. Sequential insertion into an unbalanced
// tree builds exactly the Cartesian tree of the symbols in code point order
// with first-insertion order as heap order, so the symbols are gathered in a
// hash table and that tree is linked once at the end: the same map as the
// walking insert gives, without its cost per level (a sorted run of symbols
// would make every insert walk the whole chain).
class NativeSymbolIndex {
public:
    using Entry = int32_t;

    void insert(std::string_view key, const std::string &id) {
        auto found = by_key_.find(key);
        if (found == by_key_.end()) {
            found = by_key_.emplace(std::string(key), static_cast<Entry>(entries_.size())).first;
            entries_.push_back({&found->first, {id}, -1, -1, nullptr});
            return;
        }
        Item &item = entries_[found->second];
        if (item.ids.back() == id) return;
        // While every node id is distinct, a node's own id can only stand last
        // in a list (its symbols are inserted together), so no test is needed.
        // Short node ids do repeat in big files; from then on a long list is
        // tested through a set, so a common symbol does not cost a scan per node.
        if (!ids_distinct_ && already_holds(item, id)) return;
        item.ids.push_back(id);
        if (item.held) item.held->insert(id);
    }

    void note_repeated_id() { ids_distinct_ = false; }

    // The tree form for the shared walks.
    bool is_none(Entry e) const { return e < 0; }
    Entry left(Entry e) const { return entries_[e].left; }
    Entry right(Entry e) const { return entries_[e].right; }

    // The symbol index map, keys in pre-order. Moves the id lists out.
    Object take_map() {
        Object map;
        map.reserve(entries_.size());
        preorder(*this, link_tree(), [&](Entry e) {
            Array ids;
            ids.reserve(entries_[e].ids.size());
            for (std::string &id : entries_[e].ids) ids.emplace_back(std::move(id));
            map.push_back_unchecked(*entries_[e].key, Value(std::move(ids)));
        });
        return map;
    }

private:
    // Links the entries into the tree and returns its root.
    Entry link_tree() {
        std::vector<Entry> by_symbol(entries_.size());
        for (size_t i = 0; i < by_symbol.size(); ++i) by_symbol[i] = static_cast<Entry>(i);
        // UTF-8 byte order is code point order (lone surrogates included).
        std::sort(by_symbol.begin(), by_symbol.end(),
                  [&](Entry a, Entry b) { return *entries_[a].key < *entries_[b].key; });
        std::vector<Entry> spine;  // the right spine of the tree so far
        for (Entry e : by_symbol) {
            Entry below = -1;
            while (!spine.empty() && spine.back() > e) {  // inserted later: below e
                below = spine.back();
                spine.pop_back();
            }
            entries_[e].left = below;
            if (!spine.empty()) entries_[spine.back()].right = e;
            spine.push_back(e);
        }
        return spine.empty() ? -1 : spine.front();
    }

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    struct Item {
        const std::string *key;  // the hash table's own key
        std::vector<std::string> ids;
        Entry left, right;
        std::unique_ptr<std::unordered_set<std::string>> held;  // the ids, once the list is long
    };

    static bool already_holds(Item &item, const std::string &id) {
        constexpr size_t kScanned = 16;
        if (!item.held && item.ids.size() <= kScanned)
            return std::find(item.ids.begin(), item.ids.end(), id) != item.ids.end();
        if (!item.held) item.held = std::make_unique<std::unordered_set<std::string>>(item.ids.begin(), item.ids.end());
        return item.held->count(id) != 0;
    }
    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> by_key_;
    std::vector<Item> entries_;  // in order of first insertion
    bool ids_distinct_ = true;
};

class NativeFlowIo {
public:
    using Chunk = const Value *;
    using Field = const Value *;
    using Line = Value;
    using Node = size_t;
    using Record = Value;

    explicit NativeFlowIo(const Array &chunks) : chunks_(chunks) {}

    size_t chunk_count() const { return chunks_.size(); }

    Chunk chunk(size_t i) const {
        const Value &c = chunks_[i];
        if (!c.is_object()) throw TypeError("'" + host_type_name(c) + "' object has no attribute 'get'");
        return &c;
    }

    std::optional<Field> get(Chunk c, const char *key) const {
        if (const Value *v = c->get(key)) return v;
        return std::nullopt;
    }

    bool truthy(Field f) const { return f->truthy(); }

    std::string text(Field f, const char *arg) const {
        if (!f->is_string()) throw TypeError(arg_type_message(arg, "str", host_type_name(*f)));
        return f->as_string();
    }

    Line line(Field f) const { return line_number(*f); }
    Line line_of(int64_t line) const { return Value(static_cast<long long>(line)); }

    Node make_node(const char *type, std::string content, Line line) {
        nodes_.push_back({new_node_id(), type, std::move(content), std::move(line), {}});
        return nodes_.size() - 1;
    }

    void enter(Node n) {
        if (!entered_ids_.insert(nodes_[n].id).second) symbols_.note_repeated_id();
    }

    void add_child(Node parent, Node child) { nodes_[parent].children.push_back(child); }

    template <class Fn>
    void for_each(Field keywords, Fn &&fn) const {
        switch (keywords->type()) {
        case Value::Type::Array:
            for (const Value &k : keywords->as_array()) fn(&k);
            return;
        case Value::Type::String: {  // a text walks its characters
            const std::string &s = keywords->as_string();
            for (size_t pos = 0; pos < s.size();) {
                size_t from = pos;
                text::next_cp(s, pos);
                Value one(std::string_view(s).substr(from, pos - from));
                fn(&one);
            }
            return;
        }
        case Value::Type::Object:  // a mapping walks its keys
            for (const auto &item : keywords->as_object()) {
                Value key(item.first);
                fn(&key);
            }
            return;
        default:
            throw TypeError("'" + host_type_name(*keywords) + "' object is not iterable");
        }
    }

    void insert(Field symbol, Node n) {
        if (!symbol->is_string()) throw TypeError(arg_type_message("key", "str", host_type_name(*symbol)));
        symbols_.insert(symbol->as_string(), nodes_[n].id);
    }

    Record tree(Node start) {
        RecordWalk walk{nodes_};
        return Value(node_record(walk, start));
    }
    Record index() { return Value(symbols_.take_map()); }
    Record flow_record(FlowParts<Record> parts) const {
        Object out;
        for (auto &[key, part] : parts) out.push_back_unchecked(key, std::move(part));
        return Value(std::move(out));
    }

    std::string error_text(const std::exception &e) const { return e.what(); }
    Record failure(Value record) const { return record; }

private:
    struct NodeData {
        std::string id;
        const char *type;
        std::string content;
        Value line;
        std::vector<Node> children;
    };

    // The record walk over the nodes; each node's record is made once, so
    // its text is moved into it.
    struct RecordWalk {
        using Node = size_t;
        using Item = size_t;
        using Record = Object;
        using List = Array;

        std::vector<NodeData> &nodes;

        std::vector<Item> children(Node n) const { return nodes[n].children; }
        std::optional<Node> ours(Item item) const { return item; }
        Record foreign_record(Item) const { return {}; }  // every child is ours
        Record record() const {
            Object out;
            out.reserve(std::size(kNodeRecordFields) + 1);
            return out;
        }
        List list() const { return {}; }
        void set(Record &rec, const char *key, NodeField field, Node n) const {
            NodeData &d = nodes[n];
            switch (field) {
                case NodeField::Id: rec.push_back_unchecked(key, Value(d.id)); return;
                case NodeField::Type: rec.push_back_unchecked(key, Value(d.type)); return;
                case NodeField::Content: rec.push_back_unchecked(key, Value(std::move(d.content))); return;
                case NodeField::Line: rec.push_back_unchecked(key, std::move(d.line)); return;
                case NodeField::Scope: rec.push_back_unchecked(key, Value(Array{})); return;
            }
        }
        void set_children(Record &rec, const char *key, List children) const {
            rec.push_back_unchecked(key, Value(std::move(children)));
        }
        void append(List &list, Record rec) const { list.emplace_back(std::move(rec)); }
    };

    const Array &chunks_;
    std::vector<NodeData> nodes_;
    std::unordered_set<std::string> entered_ids_;
    NativeSymbolIndex symbols_;
};

}  // namespace

Value failure_record(std::string error) {
    Object out;
    out.push_back_unchecked("error", Value(std::move(error)));
    out.push_back_unchecked(kTreeKey, Value());
    out.push_back_unchecked(kIndexKey, Value());
    return Value(std::move(out));
}

Value build_code_flow(const Value &chunks, std::string_view file_path) {
    if (!chunks.is_array()) throw TypeError(arg_type_message("chunks", "list", host_type_name(chunks)));
    NativeFlowIo io(chunks.as_array());
    return build_or_failure(io, file_path);
}

}  // namespace tv::coding::flowsketch
