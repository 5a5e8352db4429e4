// tarvoline_mcp.brisol.folderatlas: the memory virtual file system.
//
// Our own memory store is read natively; its additions and deletions, and
// every call on any other store object handed in, go through the store's
// Python methods. The permission table is the module's FOLDER_PERMISSIONS
// as it stands at each call.
#include <nanobind/nanobind.h>

#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/collaborator.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/file_node.hpp"
#include "bind/edge/folder_call.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "memory/folderatlas.hpp"
#include "memory/recallbank.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Value;
using tv::bind::arg_str;
using tv::bind::call_method;
using tv::bind::call_object;
using tv::bind::from_foreign;
using tv::bind::to_py_str;
using tv::bind::to_python;
using namespace tv::bind::folderatlas;

namespace {

// Set as the module of every generated Enum and dataclass below, so their __module__ names this
// module rather than enum or dataclasses.
constexpr const char *kModule = "tarvoline_mcp.brisol.folderatlas";
// Appears only in the printed signatures of __init__ and the store property; the shown code never
// checks a passed store against this type.
constexpr const char *kStoreType = "tarvoline_mcp.brisol.recallbank.LocalRecallbank";

// The folder view object: its memory store.
struct FolderatlasObject {
    tv::bind::Collaborator store;
};

// Uses the functional Enum API with (member, value) string pairs. For example, {"READ", "read"}
// gives AccessLevel.READ whose value is "read". Member order follows the vector.
tv::bind::Held make_enum(const char *name, const std::vector<std::pair<const char *, const char *>> &members,
                     const char *doc) {
    nb::list items;
    for (const auto &[member, value] : members) items.append(nb::make_tuple(member, value));
    auto cls = call_method(tv::bind::import_module("enum"), "Enum", name, items, "module"_a = kModule);
    // Replaces the docstring that the functional Enum call gives the new class.
    tv::bind::set_attr(cls, "__doc__", doc);
    return cls;
}

// Builds one member per fixed folder, in the order fixed_folders() returns them. Each is named by
// folder.name and valued by folder.path, so FolderType(path) finds a folder by its virtual path.
nb::object make_folder_type() {
    std::vector<std::pair<const char *, const char *>> members;
    for (const auto &folder : tv::memory::fixed_folders()) members.emplace_back(folder.name, folder.path);
    return make_enum("FolderType", members, "The fixed leaf folders, each valued by its virtual path.").take();
}

// Publishes six access words as string values. Nothing else in this file reads AccessLevel.
nb::object make_access_level() {
    return make_enum("AccessLevel",
                     {{"READ", "read"}, {"WRITE", "write"}, {"APPEND", "append"}, {"DELETE", "delete"},
                      {"FULL", "full"}, {"NONE", "none"}},
                     "Access words.")
        .take();
}

// Each field's default is read from a default-constructed FolderPermissions, so the Python
// defaults follow the C++ defaults rather than repeating them.
tv::bind::Held make_permissions_class() {
    nb::object dataclasses = tv::bind::import_module("dataclasses");
    nb::object field = tv::bind::name_from(dataclasses, "field");
    // The bool type is used only as each field's annotation in the make_dataclass field tuples.
    nb::handle bool_type((PyObject *)&PyBool_Type);
    const tv::memory::FolderPermissions defaults;
    nb::list fields;
    for (const auto &[name, value] :
         {std::pair{"user_read", defaults.user_read}, {"user_write", defaults.user_write},
          {"user_delete", defaults.user_delete}, {"agent_read", defaults.agent_read},
          {"agent_write", defaults.agent_write}, {"agent_delete", defaults.agent_delete}})
        fields.append(nb::make_tuple(name, bool_type, call_object(field, "default"_a = nb::bool_(value))));
    auto cls = call_method(dataclasses, "make_dataclass", "FolderPermissions", fields, "module"_a = kModule);
    tv::bind::set_attr(cls, "__doc__", "Who may read, write and delete in one folder: the user and the agent.");
    return cls;
}

// Keys the dict by FolderType members, found by name. This works because make_folder_type built
// its members from the same fixed_folders() list. Each value is a FolderPermissions instance
// copied from that folder's C++ permissions. The table is built once, at import.
nb::object make_permission_table(nb::handle folder_type, nb::handle permissions_class) {
    nb::dict table;
    for (const auto &folder : tv::memory::fixed_folders()) {
        const tv::memory::FolderPermissions &p = folder.permissions;
        tv::bind::dict_set(table, tv::bind::attr(folder_type, folder.name),
                           call_object(permissions_class, "user_read"_a = p.user_read, "user_write"_a = p.user_write,
                                       "user_delete"_a = p.user_delete, "agent_read"_a = p.agent_read,
                                       "agent_write"_a = p.agent_write, "agent_delete"_a = p.agent_delete));
    }
    return table;
}

// The dataclass fields come from file_node_fields(). The namespace dict adds a to_dict method and
// the docstring to the generated class.
tv::bind::Held make_file_node_class() {
    nb::object dataclasses = tv::bind::import_module("dataclasses");
    nb::list fields = tv::bind::file_node_fields();
    nb::dict ns;
    tv::bind::dict_set(ns, "to_dict", nb::cpp_function(
        [](nb::handle self) {
            nb::dict out;
            tv::bind::dict_set(out, "name", tv::bind::attr(self, "name"));
            // str.strip("/") removes slashes at both ends. For example, "/context/facts/" becomes
            // "context/facts", while the path attribute itself is left unchanged.
            tv::bind::dict_set(out, "path", call_method(tv::bind::attr(self, "path"), "strip", "/"));
            // These five keys are copied unchanged, so to_dict always has seven keys: name, path,
            // type, size, last_modified, content_type and id.
            for (const char *key : {"type", "size", "last_modified", "content_type", "id"})
                tv::bind::dict_set(out, key, tv::bind::attr(self, key));
            return out;
        },
        nb::is_method(), nb::name("to_dict"), nb::sig("def to_dict(self) -> dict")));
    tv::bind::dict_set(ns, "__doc__", "One entry of a memory folder listing.");
    return call_method(dataclasses, "make_dataclass", "FileNode", fields, "namespace"_a = ns, "module"_a = kModule);
}

}  // namespace

// FolderType is built before anything else because make_permission_table looks its members up by
// name. FOLDER_PERMISSIONS is then keyed by the very object published as FolderType.
TV_MODULE(folderatlas, m) {
    m.doc() = "Memory virtual file system: an agent's memory as folders, with a permission table.";
    nb::object folder_type = make_folder_type();
    m.attr("FolderType") = folder_type;
    table().hold(m);
    auto permissions = make_permissions_class();
    m.attr("AccessLevel") = make_access_level();
    m.attr("FolderPermissions") = permissions;
    // The table is stored as a plain module attribute, so Python code can replace it or edit its
    // entries after import.
    m.attr("FOLDER_PERMISSIONS") = make_permission_table(folder_type, permissions);
    m.attr("FileNode") = make_file_node_class();

    using A = FolderatlasObject;
    using View = tv::memory::Folderatlas;
    // Reads agent_id as a str; a failure message names "agent_id". It is shared by every method
    // that takes an agent.
    auto agent = [](nb::handle h) { return arg_str(h, "agent_id"); };
    // The signature text is kept in a process-lifetime string, so the C string passed to nb::sig
    // stays valid.
    static const std::string &init_sig = tv::lifetime::immortal<const std::string>(
        std::string("def __init__(self, store: ") + kStoreType + ") -> None");
    // Defines one method that checks its list argument, converts it with printed_records, reads
    // base_path as a str, and returns the static View converter's result as Python. The four
    // _..._to_nodes methods are made this way.
    auto builder = [&](nb::class_<A> &cls, const char *name, const char *arg, Value (*build)(const Value &,
                                                                                             const std::string &)) {
        // A deque never moves existing elements on push_back, so the c_str pointers handed to
        // earlier methods stay valid; a vector could reallocate and leave them dangling.
        static auto &sigs = tv::lifetime::immortal<std::deque<std::string>>();  // keeps each text in place
        // For example, ("_logs_to_nodes", "logs") gives "def _logs_to_nodes(self, logs: list,
        // base_path: str) -> list[dict]".
        sigs.push_back(std::string("def ") + name + "(self, " + arg + ": list, base_path: str) -> list[dict]");
        cls.def(
            name,
            [arg, build](A &, nb::handle records, nb::handle base_path) {
                Value list = tv::bind::adapters::printed_records(tv::bind::arg_list(records, arg));
                std::string base = arg_str(base_path, "base_path");
                return to_python(build(list, base));
            },
            nb::sig(sigs.back().c_str()), nb::arg(arg).none(), "base_path"_a.none());
    };

    nb::class_<A> cls(m, "LocalFolderatlas", nb::type_slots(tv::bind::gc_slots<A, &A::store>),
                      "An agent's memories, documents, checkpoints and activity log as a folder tree:\n"
                      "context/<memory type>, documents/<folder>, checkpoints/<type>, logs/<type> and agents.");
    // Constructs the object in place in the storage nanobind allocated. A None store is accepted
    // here because the argument is marked .none().
    cls.def("__init__", [](A *self, nb::handle store) { new (self) A{store}; },
            nb::sig(init_sig.c_str()), "store"_a.none());
    // The setter swaps the held handle through Collaborator::set. Later calls then go through the
    // new store, since every method reads self.store at call time.
    cls.def_prop_rw(
        "store", [](const A &a) { return a.store.get(); }, [](A &a, nb::handle store) { a.store.set(store); },
        nb::for_getter(nb::sig(("def store(self, /) -> " + std::string(kStoreType)).c_str())),
        nb::for_setter(nb::sig(("def store(self, value: " + std::string(kStoreType) + ", /) -> None").c_str())));
    cls.def(
        "check_permission",
        [](A &, nb::handle folder_type, nb::handle actor, nb::handle action) {
            // Actor and action must be str; folder_type is passed through unconverted. The object
            // itself is not used.
            std::string who = arg_str(actor, "actor"), what = arg_str(action, "action");
            return check_permission(folder_type, who, what);
        },
        nb::sig("def check_permission(self, folder_type: FolderType, actor: str, action: str) -> bool"),
        "folder_type"_a.none(), "actor"_a.none(), "action"_a.none(),
        "Whether FOLDER_PERMISSIONS lets the actor (\"user\" or \"agent\") read, write or delete in the folder.");
    // Builds a node dict without touching the store. Each argument is converted in order, and the
    // first bad one raises.
    cls.def(
        "_create_node",
        [](A &, nb::handle name, nb::handle is_dir, nb::handle path, nb::handle size, nb::handle date,
           nb::handle content_type, nb::handle id) {
            std::string n = arg_str(name, "name");
            // Takes is_dir by Python truthiness, so any object is accepted; size, by contrast,
            // must be an integer.
            bool dir = tv::bind::truth(is_dir);
            std::string p = arg_str(path, "path");
            Value whole = tv::bind::arg_integer(size, "size");
            auto when = tv::bind::arg_str_or_none(date, "date");
            std::string kind = arg_str(content_type, "content_type");
            auto ident = tv::bind::arg_str_or_none(id, "id");
            // A None date or id becomes a null Value.
            return to_python(tv::memory::folder_node(n, dir == 1, p, whole, when ? Value(*when) : Value(), kind,
                                                     ident ? Value(*ident) : Value()));
        },
        nb::sig("def _create_node(self, name: str, is_dir: bool, path: str, size: int = 0, date: str | None = None, "
                "content_type: str = 'file', id: str | None = None) -> dict"),
        "name"_a.none(), "is_dir"_a.none(), "path"_a.none(), "size"_a.none() = 0, "date"_a.none() = nb::none(),
        "content_type"_a.none() = "file", "id"_a.none() = nb::none());
    cls.def(
        "list_dir",
        [agent](A &self, nb::handle agent_id, nb::handle path) {
            std::string id = agent(agent_id), p = arg_str(path, "path");
            // Only list_dir asks Call for RecordForm::AsPrinted; the other store calls use Call's
            // default form.
            return Call(self.store.get(), RecordForm::AsPrinted).run([&](View &v) { return v.list_dir(id, p); });
        },
        nb::sig("def list_dir(self, agent_id: str, path: str = '') -> list[dict]"), "agent_id"_a.none(),
        "path"_a.none() = "", "The entries of one virtual folder.");
    // All four share one signature shape and differ only in the argument name and the View
    // converter.
    builder(cls, "_memories_to_nodes", "memories", &View::memories_to_nodes);
    builder(cls, "_documents_to_nodes", "documents", &View::documents_to_nodes);
    builder(cls, "_checkpoints_to_nodes", "checkpoints", &View::checkpoints_to_nodes);
    builder(cls, "_logs_to_nodes", "logs", &View::logs_to_nodes);
    cls.def(
        "read_file",
        [agent](A &self, nb::handle agent_id, nb::handle virtual_path) {
            std::string id = agent(agent_id), p = arg_str(virtual_path, "virtual_path");
            // Both strings are converted before the store is touched, so a type error raises
            // without any store call.
            return Call(self.store.get()).run([&](View &v) { return v.read_file(id, p); });
        },
        nb::sig("def read_file(self, agent_id: str, virtual_path: str) -> dict | None"), "agent_id"_a.none(),
        "virtual_path"_a.none(), "The content, metadata and type of the record a listed path names, or None.");
    cls.def(
        "write_file",
        [agent](A &self, nb::handle agent_id, nb::handle virtual_path, nb::handle content, nb::handle metadata,
                nb::handle actor) {
            std::string id = agent(agent_id), p = arg_str(virtual_path, "virtual_path");
            std::string text = arg_str(content, "content");
            // A None metadata becomes a null Value, not an empty mapping; a non-dict raises.
            std::optional<nb::dict> meta = tv::bind::arg_dict_or_none(metadata, "metadata");
            std::string who = arg_str(actor, "actor");
            Value fields = meta ? from_foreign(*meta) : Value();
            // The actor is passed as given to write_file.
            return Call(self.store.get()).run([&](View &v) { return v.write_file(id, p, text, fields, who); });
        },
        nb::sig("def write_file(self, agent_id: str, virtual_path: str, content: str, metadata: dict | None = None, "
                "*, actor: str = 'agent') -> str | None"),
        "agent_id"_a.none(), "virtual_path"_a.none(), "content"_a.none(), "metadata"_a.none() = nb::none(),
        nb::kw_only(), "actor"_a.none() = "agent",
        "Stores a memory (context/<type>) or a document (documents/<folder>[/<name>]) when the permission\n"
        "table lets the actor write there; returns its id, or None: for a path that names no such folder\n"
        "(nothing logged), for a refusal of the table (logged with its reason), or when the store answers None.");
    cls.def(
        "delete_file",
        [agent](A &self, nb::handle agent_id, nb::handle virtual_path, nb::handle actor) {
            // The actor defaults to 'agent' and is keyword-only, so a positional third argument is
            // rejected by the binding.
            std::string id = agent(agent_id), p = arg_str(virtual_path, "virtual_path");
            std::string who = arg_str(actor, "actor");
            return Call(self.store.get()).run([&](View &v) { return v.delete_file(id, p, who); });
        },
        nb::sig("def delete_file(self, agent_id: str, virtual_path: str, *, actor: str = 'agent') -> bool"),
        "agent_id"_a.none(), "virtual_path"_a.none(), nb::kw_only(), "actor"_a.none() = "agent",
        "Deletes the record a listed path names when the permission table lets the actor delete there;\n"
        "False otherwise (a refusal is logged with its reason).");
    cls.def(
        "get_stats",
        [agent](A &self, nb::handle agent_id) {
            std::string id = agent(agent_id);
            // Only the agent id is needed; the result is returned as Call produces it.
            return Call(self.store.get()).run([&](View &v) { return v.get_stats(id); });
        },
        nb::sig("def get_stats(self, agent_id: str) -> dict"), "agent_id"_a.none(),
        "The number of records in every fixed folder, with the memory and document totals.");
}
