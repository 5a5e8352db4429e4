// Module tarvoline_mcp.brisol_coding.flowsketch.
//
// FlowNode, BSTNode, BSTIndex and ContextTreeBuilder are plain classes whose
// attributes are Python objects: callers hold on to the id lists and maps
// that the tree hands out (a map made earlier shows ids inserted later), so
// those lists stay the tree's own. The tree walks and the steps of build are
// the engine's (coding/flowsketch), shared with the native builder that the
// coding context store calls.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "coding/flowsketch.hpp"
#include "coding/flowsketch/flow_build.hpp"
#include "coding/flowsketch/flow_record.hpp"
#include "coding/flowsketch/symbol_tree.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace fs = tv::coding::flowsketch;
using tv::bind::arg_dict;
using tv::bind::arg_int_clamped;
using tv::bind::arg_int_object;
using tv::bind::arg_list_or_none;
using tv::bind::arg_str;
using tv::bind::gc_slots;
using tv::bind::to_py_str;

namespace {

// Holds seven Python objects; id comes from the engine's new_node_id, children is a list of child
// nodes, and parent_id is None until add_child sets it.
struct FlowNode {
    FlowNode(nb::object id, nb::object type, nb::object content, nb::object line_number, nb::object children,
             nb::object parent_id, nb::object scope_variables)
        : id(std::move(id)), type(std::move(type)), content(std::move(content)),
          line_number(std::move(line_number)), children(std::move(children)), parent_id(std::move(parent_id)),
          scope_variables(std::move(scope_variables)) {}
    // flow_node returns by value and make_node casts with rv_policy::move, so a move is needed; a
    // moved-from node has empty objects, which the destructor's is_valid test lets through.
    FlowNode(FlowNode &&) = default;
    // Defined below so that dropping a deep chain of children does not recurse once per level.
    ~FlowNode();

    nb::object id, type, content, line_number, children, parent_id, scope_variables;
};

// key is the symbol, value is its list of node ids, and left and right are None or further
// entries.
struct BSTNode {
    BSTNode(nb::object key, nb::object value, nb::object left, nb::object right)
        : key(std::move(key)), value(std::move(value)), left(std::move(left)), right(std::move(right)) {}
    // A moved-from node has null links, which held_only_here treats as nothing to unlink, so its
    // destructor does no work.
    BSTNode(BSTNode &&) = default;
    ~BSTNode();

    nb::object key, value, left, right;
};

struct BSTIndex {
    // None when empty, which is how __init__ sets it.
    nb::object root;
};

struct ContextTreeBuilder {
    // bst is normally a BSTIndex but may be any object with insert and to_dict; node_map maps node
    // ids to FlowNode objects.
    nb::object bst, node_map;
};

void check_str(nb::handle h, const char *name) {
    // Only an exact str passes; a str subclass raises the same type error as any other value.
    if (!PyUnicode_CheckExact(h.ptr())) tv::bind::raise_arg_type(name, "str", h);
}

void append(nb::handle list, nb::handle item) {
    // An exact list is appended to directly; anything else, a list subclass included, goes through
    // its own append method.
    if (PyList_CheckExact(list.ptr())) {
        if (PyList_Append(list.ptr(), item.ptr()) < 0) tv::bind::raise_python_error();
    } else {
        tv::bind::call_method(list, "append", item);
    }
}

// --- Releasing deep trees -----------------------------------------------------

// Symbols inserted in sorted order make a chain of entries as long as their
// number, and flow nodes may nest as deep; dropping such a tree level by level
// through the destructors would recurse once per level, whether it goes by
// deletion, garbage collection or interpreter shutdown. So a node that goes
// first unlinks the nodes below it that nothing else holds, replacing their
// links with None: each of their destructors then has nothing left below it.
// Only the type objects and reference counts are consulted, since the
// interpreter may be finalizing.

// Set when the module is made. The walks test a node's type against these
// directly, which spares a registry lookup for every level they step through.
PyTypeObject *g_flow_node_type = nullptr, *g_bst_node_type = nullptr;

// Yields the C++ node only when the object is of the given type or a subclass, is fully
// constructed, and has a reference count of exactly 1, meaning the link being dropped is its sole
// holder. A null object, or a type pointer not yet set, yields nullptr.
template <class T>
T *held_only_here(PyObject *o, PyTypeObject *type) {
    if (!o || !type || Py_REFCNT(o) != 1 || !PyType_IsSubtype(Py_TYPE(o), type) || !nb::inst_ready(o))
        return nullptr;
    // A node held elsewhere is left untouched, so no other holder ever sees its links turned into
    // None.
    return nb::inst_ptr<T>(o);
}

// Works through a list instead of recursing. Example: in a right-leaning chain A→B→C held only by
// its links, A's destructor takes B, swaps B's links for None and queues C; B is then freed with
// nothing below it, and C follows in the same way, so the depth stays at one.
BSTNode::~BSTNode() {
    std::vector<nb::object> pending;
    pending.push_back(std::move(left));
    pending.push_back(std::move(right));
    while (!pending.empty()) {
        // Moved out of the list, the object is released at the end of this pass, after its links
        // have already been taken.
        nb::object o = std::move(pending.back());
        pending.pop_back();
        if (BSTNode *n = held_only_here<BSTNode>(o.ptr(), g_bst_node_type)) {
            pending.push_back(std::exchange(n->left, nb::none()));
            pending.push_back(std::exchange(n->right, nb::none()));
        }
    }
}

// Applies the same scheme to children lists: only a list held by this node alone is emptied, and
// its sole-held FlowNodes give up their own children lists to the work list.
FlowNode::~FlowNode() {
    std::vector<nb::object> pending;
    pending.push_back(std::move(children));
    while (!pending.empty()) {
        nb::object list = std::move(pending.back());
        pending.pop_back();
        // Moved-from (invalid) objects, non-lists and shared lists are skipped; they are released
        // the ordinary way when this pass ends.
        if (!list.is_valid() || !PyList_CheckExact(list.ptr()) || Py_REFCNT(list.ptr()) != 1) continue;
        // The items moved into a tuple, which then holds each one alone unless others hold it too.
        nb::object items = nb::steal(PyList_AsTuple(list.ptr()));
        // Emptying the list leaves the tuple as each item's holder, so an item that nothing else
        // holds now has a count of 1 and qualifies for unlinking.
        if (!items.is_valid() || PyList_SetSlice(list.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0) {
            PyErr_Clear();  // no memory for the tuple: the items go the recursive way
            continue;
        }
        // The tuple keeps its items alive for the whole loop; they are freed only when items goes
        // out of scope, after their children lists have been queued.
        for (nb::handle item : nb::borrow<nb::tuple>(items))
            if (FlowNode *n = held_only_here<FlowNode>(item.ptr(), g_flow_node_type))
                pending.push_back(std::exchange(n->children, nb::none()));
    }
}

// --- FlowNode ---------------------------------------------------------------

FlowNode flow_node(nb::object type, nb::object content, nb::object line, nb::object scope) {
    // A fresh engine id, an empty children list and a None parent; the caller supplies the scope
    // list.
    return FlowNode{to_py_str(fs::new_node_id()), std::move(type), std::move(content),
                    std::move(line), nb::list(), nb::none(), std::move(scope)};
}

// The parent id is set before the append, so if setting it fails the child is never added.
// FlowNodes and their subclasses are set directly, while any other object gets the attribute by
// name.
void add_child(FlowNode &parent, nb::handle child) {
    if (nb::isinstance<FlowNode>(child))
        nb::inst_ptr<FlowNode>(child)->parent_id = parent.id;
    else
        tv::bind::set_attr(child, "parent_id", parent.id);
    append(parent.children, child);
}

std::vector<nb::object> items_of(nb::handle iterable) {
    // The children are read through a tuple taken at once, so the walk sees them as they stood at
    // that moment.
    nb::tuple items = tv::bind::snapshot(iterable);
    std::vector<nb::object> out;
    out.reserve(items.size());
    for (nb::handle item : items) out.push_back(nb::borrow(item));
    return out;
}

// The flow node record over FlowNode objects; a child of another kind gives
// its own to_dict().
struct PyRecordWalk {
    using Node = FlowNode *;
    using Item = nb::object;
    using Record = nb::object;
    using List = nb::list;

    std::vector<Item> children(Node n) const { return items_of(n->children); }
    // Only FlowNode instances, subclasses included, are walked natively; every other child is
    // handed to foreign_record.
    std::optional<Node> ours(const Item &child) const {
        if (!nb::isinstance<FlowNode>(child)) return std::nullopt;
        return nb::inst_ptr<FlowNode>(child);
    }
    // Whatever the child's to_dict returns goes into the record unchanged.
    Record foreign_record(const Item &child) const { return tv::bind::call_method(child, "to_dict").take(); }
    Record record() const { return nb::dict(); }
    List list() const { return nb::list(); }
    // Each engine field maps to one attribute, and the attribute object itself is stored under the
    // key the engine names.
    void set(Record &rec, const char *key, fs::NodeField field, Node n) const {
        switch (field) {
            case fs::NodeField::Id: tv::bind::set_item(rec, key, n->id); return;
            case fs::NodeField::Type: tv::bind::set_item(rec, key, n->type); return;
            case fs::NodeField::Content: tv::bind::set_item(rec, key, n->content); return;
            case fs::NodeField::Line: tv::bind::set_item(rec, key, n->line_number); return;
            case fs::NodeField::Scope: tv::bind::set_item(rec, key, n->scope_variables); return;
        }
    }
    void set_children(Record &rec, const char *key, List children) const { tv::bind::set_item(rec, key, children); }
    void append(List &list, Record rec) const { ::append(list, rec); }

    // The node's address is what the engine tracks to notice a node reached a second time; it then
    // calls cycle, which raises RecursionError.
    const void *identity(Node n) const { return n; }
    [[noreturn]] void cycle() const {
        PyErr_SetString(PyExc_RecursionError,
                        "maximum recursion depth exceeded: a flow node is among its own children");
        tv::bind::raise_python_error();
    }
};

// The engine drives the walk from the root; PyRecordWalk supplies the Python dicts and lists it
// fills.
nb::object flow_node_record(FlowNode &root) {
    PyRecordWalk walk;
    return fs::node_record(walk, &root);
}

// --- BSTIndex ---------------------------------------------------------------

BSTNode &entry_of(nb::handle h) {
    // An exact type match is tested first because it is the cheaper check; subclasses pass through
    // isinstance. Anything else raises the AttributeError that reading .key from an unrelated
    // object would raise.
    if (Py_TYPE(h.ptr()) != g_bst_node_type && !nb::isinstance<BSTNode>(h)) {
        PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute 'key'", Py_TYPE(h.ptr())->tp_name);
        tv::bind::raise_python_error();
    }
    return *nb::inst_ptr<BSTNode>(h);
}

// The symbol tree over BSTNode objects, for the engine's walks.
class PyTree {
public:
    using Entry = nb::object;

    explicit PyTree(BSTIndex &index) : index_(index) {}

    // An empty (invalid) object and None both count as a missing link.
    bool is_none(const Entry &e) const { return !e.is_valid() || e.is_none(); }
    Entry root() const { return index_.root; }
    void set_root(nb::object e) { index_.root = std::move(e); }
    // The links are read through entry_of, so a link that is not a BSTNode raises AttributeError
    // in place of being followed.
    Entry left(const Entry &e) const { return entry_of(e).left; }
    Entry right(const Entry &e) const { return entry_of(e).right; }
    void set_left(const Entry &e, nb::object child) { entry_of(e).left = std::move(child); }
    void set_right(const Entry &e, nb::object child) { entry_of(e).right = std::move(child); }

    // Links set by hand can go round; the host's recursive walk would end in
    // RecursionError there, so ours does too instead of looping for ever.
    const void *identity(const Entry &e) const { return e.ptr(); }
    [[noreturn]] void cycle() const {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded: a symbol tree node is below itself");
        tv::bind::raise_python_error();
    }

    // Returns a negative value, zero or a positive value. Example: for the key "b" against the
    // symbol "a", PyUnicode_Compare gives 1, so the engine goes right.
    int compare(nb::handle key, const Entry &e) const {
        nb::object symbol = entry_of(e).key;  // held: the comparison may set the node's key
        if (PyUnicode_CheckExact(key.ptr()) && PyUnicode_CheckExact(symbol.ptr())) {
            int order = PyUnicode_Compare(key.ptr(), symbol.ptr());
            // -1 means both "less than" and failure, so a pending Python error is what tells the
            // two apart.
            if (order == -1) tv::bind::raise_if_python_error();
            return order;
        }
        // For keys that are not str, < is tried and then >; when neither holds, the key counts as
        // equal to the symbol.
        if (tv::bind::compare(key, symbol, Py_LT)) return -1;
        return tv::bind::compare(key, symbol, Py_GT) ? 1 : 0;
    }

    // A new entry starts with the value [id] and no links, and is moved into its Python object.
    nb::object make(nb::handle key, nb::handle id) const {
        nb::list ids;
        ids.append(id);
        return nb::cast(BSTNode(nb::borrow(key), std::move(ids), nb::none(), nb::none()), nb::rv_policy::move);
    }

    // An id already in the list, judged by ==, is not added a second time.
    void add_id(const Entry &e, nb::handle id) const {
        nb::object ids = entry_of(e).value;  // held: an id's __eq__ may set the node's value
        if (!tv::bind::contains(ids, id)) append(ids, id);
    }

private:
    BSTIndex &index_;
};

void bst_insert(BSTIndex &index, nb::handle key, nb::handle node_id) {
    PyTree tree(index);
    // The engine walks down from index.root through PyTree; an empty tree gets a new root from
    // make.
    fs::insert(tree, key, node_id);
}

void bst_flatten(BSTIndex &index, nb::handle node, nb::handle flat_index) {
    PyTree tree(index);
    // A preorder walk from the given node. Each entry's own id list becomes the dict value, and a
    // key seen again later overwrites the earlier one.
    fs::preorder(tree, nb::borrow(node), [&](const nb::object &e) {
        nb::object key = entry_of(e).key, value = entry_of(e).value;  // held: the key's __hash__ may set them
        tv::bind::set_item(flat_index, key, value);
    });
}

nb::dict bst_to_dict(BSTIndex &index) {
    // A new dict is filled starting from the root; an empty tree gives {}.
    nb::dict flat;
    bst_flatten(index, index.root, flat);
    return flat;
}

nb::object bst_search(BSTIndex &index, nb::handle node, nb::handle key) {
    PyTree tree(index);
    // A missing key yields a new empty list, while a found key yields the entry's own value list,
    // so changes to it show up in the tree.
    nb::object found = fs::find(tree, nb::borrow(node), key);
    if (tree.is_none(found)) return nb::list();
    return entry_of(found).value;
}

// --- ContextTreeBuilder -------------------------------------------------------

// The builder's view of Python chunks, nodes and its own bst and node_map.
class PyFlowIo {
public:
    using Chunk = nb::object;
    using Field = nb::object;
    using Line = nb::object;
    using Node = nb::object;
    using Record = nb::object;

    // chunks_ is a tuple snapshot, so changes the caller makes to its list mid-build go unseen.
    // absent_ is a new plain object, used as the get default and recognised by identity.
    PyFlowIo(ContextTreeBuilder &builder, nb::handle chunks)
        : builder_(builder),
          chunks_(tv::bind::snapshot(chunks)),
          absent_(tv::bind::call_object(reinterpret_cast<PyObject *>(&PyBaseObject_Type))) {}

    // The unchecked tuple macros hold because chunks_ is a tuple; chunk(i) requires i <
    // chunk_count().
    size_t chunk_count() const { return size_t(PyTuple_GET_SIZE(chunks_.ptr())); }

    Chunk chunk(size_t i) const { return nb::borrow(PyTuple_GET_ITEM(chunks_.ptr(), Py_ssize_t(i))); }

    // chunk.get(key), telling an absent key from one present with None.
    std::optional<Field> get(const Chunk &chunk, const char *key) const {
        // An exact dict is read directly, where a missing key gives an invalid object; any other
        // mapping goes through its own get with absent_ as the default.
        if (PyDict_CheckExact(chunk.ptr())) {
            nb::object v = tv::bind::dict_get(chunk, key);
            if (!v.is_valid()) return std::nullopt;
            return v;
        }
        auto v = tv::bind::call_method(chunk, "get", key, absent_);
        if (v.is(absent_)) return std::nullopt;
        return v.take();
    }

    bool truthy(const Field &f) const {
        return tv::bind::truth(f);
    }

    // A value that is not a str raises through arg_str, naming the chunk field given in arg.
    std::string text(const Field &f, const char *arg) const { return arg_str(f, arg); }
    Line line(const Field &f) const { return arg_int_object(f, "line_number"); }
    Line line_of(int64_t number) const { return nb::int_(number); }

    // The node gets a fresh id and an empty scope list.
    Node make_node(const char *type, std::string content, Line line) const {
        return nb::cast(flow_node(to_py_str(type), to_py_str(content), std::move(line), nb::list()),
                        nb::rv_policy::move);
    }

    // A node entered under an id already in node_map replaces the earlier node.
    void enter(const Node &n) const {
        nb::object id = node(n).id;
        tv::bind::set_item(builder_.node_map, id, n);
    }

    void add_child(const Node &parent, const Node &child) const { ::add_child(node(parent), child); }

    template <class Fn>
    void for_each(const Field &keywords, Fn &&fn) const {
        for (nb::handle item : tv::bind::iterate(keywords)) fn(nb::borrow(item));
    }

    // Our own symbol tree, as it is, takes the symbol natively; a subclass
    // or stand-in (or an insert set on the object) through its insert.
    void insert(const Field &symbol, const Node &n) const {
        // Local references keep bst and the id alive for the whole call.
        nb::object bst = builder_.bst, id = node(n).id;  // held: a caller's insert may replace either
        if (auto *ours = tv::bind::native<BSTIndex>(bst, {"insert"})) {
            // The native path checks types as BSTIndex.insert does, so both routes reject the same
            // arguments.
            check_str(symbol, "key");
            check_str(id, "node_id");
            bst_insert(*ours, symbol, id);
        } else {
            tv::bind::call_method(bst, "insert", symbol, id);
        }
    }

    Record tree(const Node &start) const { return flow_node_record(node(start)); }
    // The same choice as insert: our own to_dict is run natively, otherwise the object's to_dict
    // is called.
    Record index() const {
        nb::object bst = builder_.bst;
        if (auto *ours = tv::bind::native<BSTIndex>(bst, {"to_dict"})) return bst_to_dict(*ours);
        return tv::bind::call_method(bst, "to_dict").take();
    }
    Record flow_record(fs::FlowParts<Record> parts) const {
        nb::dict out;
        // Keys are set in the order the engine gives the parts.
        for (auto &[key, part] : parts) tv::bind::dict_set(out, key, part);
        return out;
    }

    // Interruptions and exit requests pass through; an ordinary error gives its str().
    std::string error_text(const std::exception &e) const {
        // Errors that are not Python's report their what() text.
        auto *python = dynamic_cast<const nb::python_error *>(&e);
        if (!python) return e.what();
        // A Python error outside Exception, such as KeyboardInterrupt or SystemExit, is rethrown.
        // A bare throw rethrows the exception being handled, so this must be called from within
        // its handler.
        if (!python->matches(PyExc_Exception)) throw;
        return tv::bind::from_py_str(tv::bind::str_of(python->value()));
    }
    Record failure(const tv::Value &record) const { return tv::bind::to_python(record); }

private:
    // Unchecked, since every Node here comes from make_node, which always builds a FlowNode.
    static FlowNode &node(const Node &n) { return *nb::inst_ptr<FlowNode>(n); }

    ContextTreeBuilder &builder_;
    tv::bind::Held chunks_;  // a snapshot (a tuple) of the caller's chunks as the build began
    tv::bind::Held absent_;
};

nb::object build(ContextTreeBuilder &self, nb::handle chunks, nb::handle file_path) {
    // Both arguments are checked before anything is read, so a bad argument raises and never
    // becomes a failure record.
    tv::bind::arg_list(chunks, "chunks");
    std::string path = arg_str(file_path, "file_path");
    PyFlowIo io(self, chunks);
    // The engine either returns its result dict or, for an ordinary error, a failure record built
    // through error_text and failure.
    return fs::build_or_failure(io, path);
}

}  // namespace

// A plain attribute held as a Python object, typed for the stubs.
#define TV_ATTRIBUTE(Type, name, pytype)                                        \
    def_rw(#name, &Type::name, nb::for_getter(nb::sig("def " #name "(self, /) -> " pytype)), \
           nb::for_setter(nb::sig("def " #name "(self, value: " pytype ", /) -> None")))

TV_MODULE(flowsketch, m) {
    nb::class_<FlowNode>(m, "FlowNode", "Represents a node in the Code Flow Tree.",
                         nb::type_slots(gc_slots<FlowNode, &FlowNode::id, &FlowNode::type, &FlowNode::content,
                                                 &FlowNode::line_number, &FlowNode::children,
                                                 &FlowNode::parent_id, &FlowNode::scope_variables>))
        .def(
            "__init__",
            [](FlowNode *self, nb::handle node_type, nb::handle content, nb::handle line_number,
               nb::handle scope_variables) {
                check_str(node_type, "node_type");
                check_str(content, "content");
                // line_number must be an int object; the engine's node_scope then settles the
                // scope list, given a way to measure a list and to make an empty one.
                nb::object line = arg_int_object(line_number, "line_number");
                nb::list scope_list = fs::node_scope(arg_list_or_none(scope_variables, "scope_variables"),
                                                     [](const nb::list &l) { return tv::bind::length(l); },
                                                     [] { return nb::list(); });
                new (self) FlowNode(flow_node(nb::borrow(node_type), nb::borrow(content), std::move(line),
                                              std::move(scope_list)));
            },
            "node_type"_a.none(), "content"_a.none(), "line_number"_a.none(), "scope_variables"_a.none() = nb::none(),
            nb::sig("def __init__(self, node_type: str, content: str, line_number: int, "
                    "scope_variables: list | None = None) -> None"))
        .TV_ATTRIBUTE(FlowNode, id, "str")
        .TV_ATTRIBUTE(FlowNode, type, "str")
        .TV_ATTRIBUTE(FlowNode, content, "str")
        .TV_ATTRIBUTE(FlowNode, line_number, "int")
        .TV_ATTRIBUTE(FlowNode, children, "list[FlowNode]")
        .TV_ATTRIBUTE(FlowNode, parent_id, "str | None")
        .TV_ATTRIBUTE(FlowNode, scope_variables, "list")
        .def("add_child", [](FlowNode &self, nb::handle child) { add_child(self, child); }, "child"_a.none(),
             nb::sig("def add_child(self, child: FlowNode) -> None"))
        .def("to_dict", [](FlowNode &self) { return flow_node_record(self); },
             nb::sig("def to_dict(self) -> dict"));

    nb::class_<BSTNode>(m, "BSTNode", "Node for the Binary Search Tree Index.",
                        nb::type_slots(gc_slots<BSTNode, &BSTNode::key, &BSTNode::value, &BSTNode::left,
                                                &BSTNode::right>))
        .def(
            "__init__",
            [](BSTNode *self, nb::handle key, nb::handle value) {
                // Only the key is type-checked; value is stored as given, and both links start as
                // None.
                check_str(key, "key");
                new (self) BSTNode(nb::borrow(key), nb::borrow(value), nb::none(), nb::none());
            },
            "key"_a.none(), "value"_a.none(), nb::sig("def __init__(self, key: str, value: list) -> None"))
        .TV_ATTRIBUTE(BSTNode, key, "str")
        .TV_ATTRIBUTE(BSTNode, value, "list")
        .TV_ATTRIBUTE(BSTNode, left, "BSTNode | None")
        .TV_ATTRIBUTE(BSTNode, right, "BSTNode | None");
    // These are set only once both classes exist; until then held_only_here returns nullptr, and
    // the destructors release as usual.
    g_bst_node_type = reinterpret_cast<PyTypeObject *>(nb::type<BSTNode>().ptr());
    g_flow_node_type = reinterpret_cast<PyTypeObject *>(nb::type<FlowNode>().ptr());

    nb::class_<BSTIndex>(m, "BSTIndex", "Binary Search Tree for O(log n) symbol lookup.",
                         nb::type_slots(gc_slots<BSTIndex, &BSTIndex::root>))
        .def("__init__", [](BSTIndex *self) { new (self) BSTIndex{nb::none()}; })
        .TV_ATTRIBUTE(BSTIndex, root, "BSTNode | None")
        .def(
            "insert",
            [](BSTIndex &self, nb::handle key, nb::handle node_id) {
                check_str(key, "key");
                check_str(node_id, "node_id");
                bst_insert(self, key, node_id);
            },
            "key"_a.none(), "node_id"_a.none(), nb::sig("def insert(self, key: str, node_id: str) -> None"))
        .def(
            "_insert_recursive",
            [](BSTIndex &self, nb::handle node, nb::handle key, nb::handle node_id) {
                check_str(key, "key");
                check_str(node_id, "node_id");
                PyTree tree(self);
                // Called only to raise AttributeError when node is not a BSTNode, before any
                // insert is attempted.
                entry_of(node);
                fs::insert_below(tree, nb::borrow(node), key, node_id);
            },
            "node"_a.none(), "key"_a.none(), "node_id"_a.none(),
            nb::sig("def _insert_recursive(self, node: BSTNode, key: str, node_id: str) -> None"))
        .def(
            "search",
            [](BSTIndex &self, nb::handle key) {
                check_str(key, "key");
                // Searches from the root; an empty tree returns an empty list.
                return bst_search(self, self.root, key);
            },
            "key"_a.none(), "Return list of FlowNode IDs for the given symbol.",
            nb::sig("def search(self, key: str) -> list"))
        .def(
            "_search_recursive",
            [](BSTIndex &self, nb::handle node, nb::handle key) {
                check_str(key, "key");
                // Searches from the given node; passing None returns an empty list.
                return bst_search(self, node, key);
            },
            "node"_a.none(), "key"_a.none(),
            nb::sig("def _search_recursive(self, node: BSTNode | None, key: str) -> list"))
        .def("to_dict", [](BSTIndex &self) { return bst_to_dict(self); },
             "Serialize BST to flat dictionary (Symbol -> NodeIDs).", nb::sig("def to_dict(self) -> dict"))
        .def(
            "_flatten",
            [](BSTIndex &self, nb::handle node, nb::handle flat_index) {
                // Only a dict is accepted as flat_index, so the preorder fills a real mapping.
                arg_dict(flat_index, "flat_index");
                bst_flatten(self, node, flat_index);
            },
            "node"_a.none(), "flat_index"_a.none(),
            nb::sig("def _flatten(self, node: BSTNode | None, flat_index: dict) -> None"));

    nb::class_<ContextTreeBuilder>(m, "ContextTreeBuilder",
                                   "Builds a Code Flow Tree and BST Index from pre-chunked data.",
                                   nb::type_slots(gc_slots<ContextTreeBuilder, &ContextTreeBuilder::bst,
                                                           &ContextTreeBuilder::node_map>))
        .def("__init__",
             [](ContextTreeBuilder *self) {
                 // Each builder gets its own empty BSTIndex and an empty node_map.
                 new (self) ContextTreeBuilder{nb::cast(BSTIndex{nb::none()}, nb::rv_policy::move), nb::dict()};
             })
        .TV_ATTRIBUTE(ContextTreeBuilder, bst, "BSTIndex")
        .TV_ATTRIBUTE(ContextTreeBuilder, node_map, "dict[str, FlowNode]")
        .def("build", &build, "chunks"_a.none(), "file_path"_a.none() = "",
             "Build the Code Flow structure and Index from chunks.\nReturns a dict with 'tree' and 'index'.",
             nb::sig("def build(self, chunks: list, file_path: str = '') -> dict"))
        .def(
            "_truncate_content",
            [](ContextTreeBuilder &, nb::handle content, nb::handle max_length) {
                std::string text = arg_str(content, "content");
                // max_length is clamped by arg_int_clamped before the engine truncates.
                return to_py_str(fs::truncate_content(text, arg_int_clamped(max_length, "max_length")));
            },
            "content"_a.none(), "max_length"_a.none() = 500, "Keep content concise but informative.",
            nb::sig("def _truncate_content(self, content: str, max_length: int = 500) -> str"));

    m.def(
        "retrieve_path",
        [](nb::handle tree_data, nb::handle index_data, nb::handle query) {
            nb::dict tree = arg_dict(tree_data, "tree_data");
            nb::dict index = arg_dict(index_data, "index_data");
            std::string q = arg_str(query, "query");
            // Both dicts are converted to engine values and back, so the returned chains are new
            // Python objects, not the caller's dicts.
            return tv::bind::to_python(
                fs::retrieve_path(tv::bind::from_python(tree), tv::bind::from_python(index), q));
        },
        "tree_data"_a.none(), "index_data"_a.none(), "query"_a.none(),
        "Reconstruct path from Root to matching Nodes using the BST Index.\n"
        "Returns a list of node chains (one chain per match).",
        nb::sig("def retrieve_path(tree_data: dict, index_data: dict, query: str) -> list"));

    m.def(
        "_find_path_to_node",
        [](nb::handle current_node, nb::handle target_id, nb::handle current_path) -> nb::object {
            nb::dict node = arg_dict(current_node, "current_node");
            std::string target = arg_str(target_id, "target_id");
            std::optional<nb::list> prefix = arg_list_or_none(current_path, "current_path");
            std::optional<tv::Value> chain = fs::find_path_to_node(tv::bind::from_python(node), target);
            // A target not found anywhere below gives None, whatever prefix was passed.
            if (!chain) return nb::none();
            nb::object found = tv::bind::to_python(*chain);
            if (!prefix) return found;
            // The caller's path leads the chain, its items as given; the list itself is not changed.
            return tv::bind::concat(*prefix, found);
        },
        "current_node"_a.none(), "target_id"_a.none(), "current_path"_a.none() = nb::none(),
        nb::sig("def _find_path_to_node(current_node: dict, target_id: str, current_path: list | None = None)"
                " -> list | None"));

    m.def(
        "_search_bst_dict",
        [](nb::handle node, nb::handle key) {
            std::optional<nb::dict> given = tv::bind::arg_dict_or_none(node, "node");
            std::string k = arg_str(key, "key");
            // A None node becomes an empty engine value, which the engine searches like any other
            // tree.
            tv::Value tree = given ? tv::bind::from_python(*given) : tv::Value();
            return tv::bind::to_python(fs::search_bst_dict(tree, k));
        },
        "node"_a.none(), "key"_a.none(), nb::sig("def _search_bst_dict(node: dict | None, key: str) -> list"));

    m.def(
        "detect_language",
        [](nb::handle file_path) { return to_py_str(fs::detect_language(arg_str(file_path, "file_path"))); },
        "file_path"_a.none(), "Auto-detect language from file extension.",
        nb::sig("def detect_language(file_path: str) -> str"));
}
