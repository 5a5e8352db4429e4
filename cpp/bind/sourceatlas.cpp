// tarvoline_mcp.brisol_coding.sourceatlas: the coding virtual file system.
//
// Our own store and object store are called natively; any other objects
// handed in (or set as `_dag`) are called through their Python methods
// (bind/edge/atlas).
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/atlas.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/file_node.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/py_call.hpp"
#include "core/host_value.hpp"
#include "coding/sourceatlas.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Value;
using tv::bind::AtlasCall;
using tv::bind::bind_dag;
using tv::bind::call_object;
using tv::bind::from_foreign;
using tv::bind::SourceatlasObject;
using tv::bind::to_py_str;
using tv::bind::to_python;

namespace {

constexpr const char *kStoreType = "tarvoline_mcp.brisol_coding.sourcevault.CodingContextStore";

// Gathers the path segments below a top folder. `parts` must be a list, and each item must be a
// str or arg_str raises naming "parts". The loop walks what snapshot returns for that list.
std::vector<std::string> segment_list(nb::handle parts) {
    std::vector<std::string> out;
    for (nb::handle part : tv::bind::snapshot(tv::bind::arg_list(parts, "parts"))) out.push_back(tv::bind::arg_str(part, "parts"));
    return out;
}

// CodingFileNode: a real data class, as callers may build and inspect entries.
nb::object make_file_node_class(nb::handle module) {
    // The entry type is built as a real Python data class with dataclasses.make_dataclass, so
    // callers get the usual generated __init__, __eq__ and __repr__.
    nb::object dataclasses = tv::bind::import_module("dataclasses");
    nb::object field = tv::bind::name_from(dataclasses, "field");
    // Optional[str] is formed by subscripting typing.Optional with the built-in str type. It is
    // the annotation of the `language` field.
    nb::object optional_str =
        tv::bind::get_item(tv::bind::import_from("typing", "Optional"), nb::handle((PyObject *)&PyUnicode_Type));
    nb::handle int_type((PyObject *)&PyLong_Type);
    // The three extra fields go after the shared file-node fields and each carries a default. Any
    // field without a default placed after them would make make_dataclass raise.
    nb::list fields = tv::bind::file_node_fields();
    fields.append(nb::make_tuple("language", optional_str, call_object(field, "default"_a = nb::none())));
    fields.append(nb::make_tuple("line_count", int_type, call_object(field, "default"_a = 0)));
    fields.append(nb::make_tuple("token_estimate", int_type, call_object(field, "default"_a = 0)));
    nb::dict ns;
    // to_dict reports only name, path and type; language, line_count and token_estimate are left
    // out. The path is stripped of slashes at both ends, so "/files/python/" becomes
    // "files/python".
    tv::bind::dict_set(ns, "to_dict", nb::cpp_function(
        [](nb::handle self) {
            nb::dict out;
            tv::bind::dict_set(out, "name", tv::bind::attr(self, "name"));
            tv::bind::dict_set(out, "path", tv::bind::call_method(tv::bind::attr(self, "path"), "strip", "/"));
            tv::bind::dict_set(out, "type", tv::bind::attr(self, "type"));
            return out;
        },
        nb::is_method(), nb::name("to_dict"), nb::sig("def to_dict(self) -> dict[str, str]")));
    tv::bind::dict_set(ns, "__doc__", "One entry of the coding folder tree.");
    // The namespace puts to_dict and the docstring on the class. Setting `module` to this module's
    // __name__ makes the class report this module rather than dataclasses.
    return tv::bind::call_method(dataclasses, "make_dataclass", "CodingFileNode", fields, "namespace"_a = ns,
                                 "module"_a = tv::bind::attr(module, "__name__")).take();
}

}  // namespace

TV_MODULE(sourceatlas, m) {
    m.doc() = "Coding virtual file system: an agent's coding cache as folders, with snapshots.";
    m.attr("CodingFileNode") = make_file_node_class(m);
    nb::dict extensions;
    // LANGUAGE_EXTENSIONS is a fresh dict of language to a list of extension strings, built once
    // at import from the native table. Editing it from Python does not change what the engine
    // uses.
    for (const auto &[language, exts] : tv::coding::language_extensions()) {
        nb::list items;
        for (const char *ext : exts) items.append(ext);
        tv::bind::dict_set(extensions, language, items);
    }
    m.attr("LANGUAGE_EXTENSIONS") = extensions;

    using A = SourceatlasObject;
    using Engine = tv::coding::Sourceatlas;
    // Every method runs this first, so an agent_id that is not a str raises TypeError before any
    // engine call.
    auto agent = [](nb::handle h) { return tv::bind::arg_str(h, "agent_id"); };
    // The listing of one top folder (files, sessions, snapshots) at the path `parts` below it.
    auto listing = [agent](Value (Engine::*list)(const std::string &, const std::vector<std::string> &)) {
        // Builds one bound method per member-function pointer, which lets _list_files,
        // _list_sessions and _list_snapshots share one body. Both arguments are converted before
        // AtlasCall runs the engine step.
        return [agent, list](A &self, nb::handle agent_id, nb::handle parts) {
            std::string id = agent(agent_id);
            std::vector<std::string> segs = segment_list(parts);
            return to_python(AtlasCall(self).run([&](Engine &e) { return (e.*list)(id, segs); }));
        };
    };
    // nb::sig keeps only the C string pointer, so the signature text is stored in an immortal
    // string that outlives the class.
    static const std::string &init_sig = tv::lifetime::immortal<const std::string>(
        std::string("def __init__(self, store: ") + kStoreType + ") -> None");

    // The GC slots cover the two held objects, store and dag, so Python's cycle collector can
    // traverse them.
    nb::class_<A>(m, "Sourceatlas", nb::type_slots(tv::bind::gc_slots<A, &A::store, &A::dag>),
                  "An agent's coding cache as a folder tree: files by language, sessions,\n"
                  "snapshots and statistics, with snapshots kept in the object store.")
        .def("__init__", [](A *self, nb::handle store) { new (self) A{nb::borrow(store), {}}; },
             nb::sig(init_sig.c_str()), "store"_a.none())
        .def_prop_rw(
            "store", [](const A &a) { return a.store.get(); }, [](A &a, nb::handle store) { a.store.set(store); },
            nb::for_getter(nb::sig(("def store(self, /) -> " + std::string(kStoreType)).c_str())),
            nb::for_setter(nb::sig(("def store(self, value: " + std::string(kStoreType) + ", /) -> None").c_str())))
        .def_prop_rw(
            "_dag", [](const A &a) { return a.dag.get(); }, [](A &a, nb::handle dag) { a.dag.set(dag); },
            nb::for_getter(nb::sig("def _dag(self, /) -> object")),
            nb::for_setter(nb::sig("def _dag(self, value: object, /) -> None")))
        .def_prop_ro("dag", [](A &a) { return bind_dag(a); },
                     nb::sig("def dag(self, /) -> tarvoline_mcp.brisol.object_store.MemoryDAG | None"),
                     "The object store under the root's \".brisol\" folder, opened on first use; None when\n"
                     "no object store module can be imported.")
        .def_static(
            "_node",
            [](nb::handle name, nb::handle is_dir, nb::handle path, nb::handle size, nb::handle date,
               nb::handle content_type, nb::handle id, nb::handle language, nb::handle line_count,
               nb::handle token_estimate) {
                // Every argument is type-checked as the signature states, so a wrong type raises
                // TypeError. Only name, is_dir and path reach virtual_node, so the other values do
                // not change the returned dict.
                std::string n = tv::bind::arg_str(name, "name"), p = tv::bind::arg_str(path, "path");
                bool dir = tv::bind::arg_bool(is_dir, "is_dir");
                tv::bind::arg_integer(size, "size");
                tv::bind::arg_str_or_none(date, "date");
                tv::bind::arg_str(content_type, "content_type");
                tv::bind::arg_str_or_none(id, "id");
                tv::bind::arg_str_or_none(language, "language");
                tv::bind::arg_integer(line_count, "line_count");
                tv::bind::arg_integer(token_estimate, "token_estimate");
                return to_python(tv::coding::virtual_node(n, dir, p));
            },
            nb::sig("def _node(name: str, is_dir: bool, path: str, size: int = 0, date: str | None = None, "
                    "content_type: str = 'file', id: str | None = None, language: str | None = None, "
                    "line_count: int = 0, token_estimate: int = 0) -> dict[str, str]"),
            "name"_a.none(), "is_dir"_a.none(), "path"_a.none(), "size"_a.none() = 0, "date"_a.none() = nb::none(),
            "content_type"_a.none() = "file", "id"_a.none() = nb::none(), "language"_a.none() = nb::none(),
            "line_count"_a.none() = 0, "token_estimate"_a.none() = 0)
        .def(
            "list_dir",
            [agent](A &self, nb::handle agent_id, nb::handle path) {
                // An empty path, the default, lists the root of the virtual tree.
                std::string id = agent(agent_id), p = tv::bind::arg_str(path, "path");
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.list_dir(id, p); }));
            },
            nb::sig("def list_dir(self, agent_id: str, path: str = '') -> list[dict[str, str]]"),
            "agent_id"_a.none(), "path"_a.none() = "", "The entries of one virtual folder.")
        .def("_list_files", listing(&Engine::list_files),
             nb::sig("def _list_files(self, agent_id: str, parts: list[str]) -> list[dict[str, str]]"),
             "agent_id"_a.none(), "parts"_a.none())
        .def("_list_sessions", listing(&Engine::list_sessions),
             nb::sig("def _list_sessions(self, agent_id: str, parts: list[str]) -> list[dict[str, str]]"),
             "agent_id"_a.none(), "parts"_a.none())
        .def("_list_snapshots", listing(&Engine::list_snapshots),
             nb::sig("def _list_snapshots(self, agent_id: str, parts: list[str]) -> list[dict[str, str]]"),
             "agent_id"_a.none(), "parts"_a.none())
        .def(
            "_list_stats",
            [agent](A &, nb::handle agent_id, nb::handle parts) {
                // agent_id is checked but not passed on: list_stats is static, so the listing
                // depends only on `parts` and reads neither store nor object store.
                agent(agent_id);
                return to_python(Engine::list_stats(segment_list(parts)));
            },
            nb::sig("def _list_stats(self, agent_id: str, parts: list[str]) -> list[dict[str, str]]"),
            "agent_id"_a.none(), "parts"_a.none())
        .def_static(
            "_contexts_to_nodes",
            [](nb::handle contexts, nb::handle base_path) {
                // A static conversion. The context list becomes a Value and is turned into nodes
                // under `base` without touching any store.
                Value records = from_foreign(tv::bind::arg_list(contexts, "contexts"));
                std::string base = tv::bind::arg_str(base_path, "base_path");
                return to_python(Engine::contexts_to_nodes(records, base));
            },
            nb::sig("def _contexts_to_nodes(contexts: list[dict], base_path: str) -> list[dict[str, str]]"),
            "contexts"_a.none(), "base_path"_a.none())
        .def(
            "read_file",
            [agent](A &self, nb::handle agent_id, nb::handle virtual_path) {
                std::string id = agent(agent_id), p = tv::bind::arg_str(virtual_path, "virtual_path");
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.read_file(id, p); }));
            },
            nb::sig("def read_file(self, agent_id: str, virtual_path: str) -> dict | None"), "agent_id"_a.none(),
            "virtual_path"_a.none(), "The content, metadata and type of one virtual file, or None.")
        .def(
            "write_file",
            [agent](A &self, nb::handle agent_id, nb::handle virtual_path, nb::handle content, nb::handle metadata) {
                std::string id = agent(agent_id), p = tv::bind::arg_str(virtual_path, "virtual_path");
                std::string text = tv::bind::arg_str(content, "content");
                // Omitted or None metadata becomes an empty Value, so the engine gets empty
                // options rather than a missing dict.
                std::optional<nb::dict> meta = tv::bind::arg_dict_or_none(metadata, "metadata");
                Value options = meta ? from_foreign(*meta) : Value();
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.write_file(id, p, text, options); }));
            },
            nb::sig("def write_file(self, agent_id: str, virtual_path: str, content: str, "
                    "metadata: dict | None = None) -> str | None"),
            "agent_id"_a.none(), "virtual_path"_a.none(), "content"_a.none(), "metadata"_a.none() = nb::none(),
            "Stores a text as a file context of the path's language; returns the record id.")
        .def(
            "delete_file",
            [agent](A &self, nb::handle agent_id, nb::handle virtual_path) {
                std::string id = agent(agent_id), p = tv::bind::arg_str(virtual_path, "virtual_path");
                // The engine's result is returned without to_python, unlike the other methods, and
                // nanobind converts it directly.
                return AtlasCall(self).run([&](Engine &e) { return e.delete_file(id, p); });
            },
            nb::sig("def delete_file(self, agent_id: str, virtual_path: str) -> bool"), "agent_id"_a.none(),
            "virtual_path"_a.none(), "Deletes the file context record that a listed path names.")
        .def(
            "commit_snapshot",
            [agent](A &self, nb::handle agent_id, nb::handle message) {
                // `message` defaults to "Coding context snapshot" when the caller gives none.
                std::string id = agent(agent_id), text = tv::bind::arg_str(message, "message");
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.commit_snapshot(id, text); }));
            },
            nb::sig("def commit_snapshot(self, agent_id: str, message: str = 'Coding context snapshot') -> str | None"),
            "agent_id"_a.none(), "message"_a.none() = "Coding context snapshot",
            "Commits the metadata of every cached file of the agent; returns the commit id.")
        .def(
            "get_history",
            [agent](A &self, nb::handle agent_id, nb::handle limit) {
                std::string id = agent(agent_id);
                // `limit` is kept as a tv::Value rather than narrowed to a C integer, so the
                // engine receives the integer as the caller gave it.
                tv::Value n = tv::bind::arg_integer(limit, "limit");
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.get_history(id, n); }));
            },
            nb::sig("def get_history(self, agent_id: str, limit: int = 10) -> list[dict] | None"),
            "agent_id"_a.none(), "limit"_a.none() = 10, "The agent's snapshot commits, newest first.")
        .def(
            "get_snapshot",
            [agent](A &self, nb::handle agent_id, nb::handle commit_sha) {
                // The commit id is checked as a str only; whether it names an existing commit is
                // left to the engine.
                std::string id = agent(agent_id), sha = tv::bind::arg_str(commit_sha, "commit_sha");
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.get_snapshot(id, sha); }));
            },
            nb::sig("def get_snapshot(self, agent_id: str, commit_sha: str) -> dict | None"), "agent_id"_a.none(),
            "commit_sha"_a.none(), "The stored state at one snapshot.")
        .def(
            "get_diff",
            [agent](A &self, nb::handle agent_id, nb::handle sha_a, nb::handle sha_b) {
                // Both commit ids must be str before the diff is asked for.
                std::string id = agent(agent_id), a = tv::bind::arg_str(sha_a, "sha_a");
                std::string b = tv::bind::arg_str(sha_b, "sha_b");
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.get_diff(id, a, b); }));
            },
            nb::sig("def get_diff(self, agent_id: str, sha_a: str, sha_b: str) -> dict | None"), "agent_id"_a.none(),
            "sha_a"_a.none(), "sha_b"_a.none(), "What changed between two snapshots.")
        .def(
            "get_stats",
            [agent](A &self, nb::handle agent_id) {
                // Only the agent id is needed; the engine gathers counts by language, sessions and
                // snapshots.
                std::string id = agent(agent_id);
                return to_python(AtlasCall(self).run([&](Engine &e) { return e.get_stats(id); }));
            },
            nb::sig("def get_stats(self, agent_id: str) -> dict"), "agent_id"_a.none(),
            "The agent's cache by language, with its session and snapshot counts.");
}
