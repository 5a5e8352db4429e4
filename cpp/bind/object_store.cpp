// tarvoline_mcp.brisol.object_store: our object store, a durable per-agent
// history of staged entries (see layers/object_store.hpp).
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>

#include "bind/edge/args.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/stated_defaults.hpp"
#include "bind/edge/store.hpp"
#include "layers/object_store.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Value;
using tv::layers::ObjectStore;
using tv::layers::StagedEntry;
using namespace tv::bind;

namespace {

// Returns nullopt for None, so an omitted list stays absent in the StagedEntry instead of becoming
// an empty list. A present list is converted element by element through from_foreign.
std::optional<Value> optional_list(nb::handle h, const char *name) {
    std::optional<nb::list> list = arg_list_or_none(h, name);
    if (!list) return std::nullopt;
    return from_foreign(*list);
}

// Arguments are converted in parameter order, and the first invalid one raises. Both
// MemoryBlob.__init__ and MemoryDAG.add build their entries here, so the two accept exactly the
// same inputs.
StagedEntry entry_from_python(nb::handle content, nb::handle memory_type, nb::handle importance, nb::handle tags,
                              nb::handle keywords, nb::handle persons, nb::handle metadata) {
    StagedEntry e;
    e.content = arg_str(content, "content");
    e.memory_type = arg_str(memory_type, "memory_type");
    // Importance is stored as a float Value read by arg_float; no range is enforced here.
    e.importance = Value(arg_float(importance, "importance"));
    e.tags = optional_list(tags, "tags");
    e.keywords = optional_list(keywords, "keywords");
    e.persons = optional_list(persons, "persons");
    std::optional<nb::dict> meta = arg_dict_or_none(metadata, "metadata");
    // Unlike the three lists, metadata is never absent: None becomes an empty object.
    e.metadata = meta ? from_foreign(*meta) : Value(tv::Object{});
    return e;
}

// One entry on its own, as the store keeps it.
struct MemoryBlob {
    // The entry in the form ObjectStore::stored_entry produces, not the raw arguments. to_dict
    // converts this value to a new dict on each call.
    Value entry;
    // Computed once at construction from the entry. Since the entry is never changed afterwards,
    // the sha stays consistent with it.
    std::string sha;
};

// Pairs the parameter text with kDefaultImportance. The same constant is the runtime default of
// importance in __init__ and add, so the printed and actual defaults come from one value.
constexpr const char *kEntrySignature = stating(
    "content: str, memory_type: str = 'context', importance: float = 0.5, tags: list[str] | None = None, "
    "keywords: list[str] | None = None, persons: list[str] | None = None, metadata: dict | None = None",
    {{"importance", tv::layers::kDefaultImportance}});

}  // namespace

TV_MODULE(object_store, m) {
    m.doc() = "A durable, content-addressed, per-agent history of staged entries.";

    // Prefixes the shared parameter text with __init__ and keeps the result for the process
    // lifetime, so the pointer given to nb::sig stays valid.
    static const std::string &blob_init = tv::lifetime::immortal<const std::string>(
        std::string("def __init__(self, ") + kEntrySignature + ") -> None");
    nb::class_<MemoryBlob>(m, "MemoryBlob", "One entry as the object store keeps it, named by its SHA-256.")
        .def(
            "__init__",
            [](MemoryBlob *self, nb::handle content, nb::handle memory_type, nb::handle importance, nb::handle tags,
               nb::handle keywords, nb::handle persons, nb::handle metadata) {
                // Normalises the entry first, then digests the normalised form; the sha therefore
                // names what to_dict returns.
                Value entry = ObjectStore::stored_entry(
                    entry_from_python(content, memory_type, importance, tags, keywords, persons, metadata));
                std::string sha = ObjectStore::digest(entry);
                // Moves both values into storage that nanobind allocated but did not construct.
                new (self) MemoryBlob{std::move(entry), std::move(sha)};
            },
            nb::sig(blob_init.c_str()), "content"_a.none(), "memory_type"_a.none() = "context",
            "importance"_a.none() = tv::layers::kDefaultImportance, "tags"_a.none() = nb::none(),
            "keywords"_a.none() = nb::none(), "persons"_a.none() = nb::none(), "metadata"_a.none() = nb::none())
        .def_prop_ro("sha", [](const MemoryBlob &b) { return to_py_str(b.sha); }, nb::sig("def sha(self, /) -> str"))
        .def("to_dict", [](const MemoryBlob &b) { return to_python(b.entry); }, nb::sig("def to_dict(self) -> dict"),
             "The entry as a new dict.");

    using D = ObjectStore;
    // Uses the same parameter text as MemoryBlob.__init__, with add's own name and return type.
    static const std::string &add_signature = tv::lifetime::immortal<const std::string>(
        std::string("def add(self, ") + kEntrySignature + ") -> None");
    nb::class_<D>(m, "MemoryDAG",
                  "Per-agent, git-like history kept in one folder: stage entries with add, commit\n"
                  "them, list, export, check out and compare commits. Commit ids are the SHA-256\n"
                  "of the commit object in lower-case hex; a unique prefix of 8 or more digits\n"
                  "names a commit too.")
        .def(
            "__init__",
            [](D *self, nb::handle root_path) { new (self) D(arg_str(root_path, "root_path")); },
            nb::sig("def __init__(self, root_path: str) -> None"), "root_path"_a.none())
        .def_prop_ro("root_path", [](const D &d) { return to_py_str(d.root_path()); },
                     nb::sig("def root_path(self, /) -> str"))
        .def_prop_ro("agent_id", [](const D &d) { return to_py_str(tv::bind::without_gil([&] { return d.agent(); })); },
                     nb::sig("def agent_id(self, /) -> str"), "The agent the calling thread's calls use.")
        .def(
            "set_agent", [](D &d, nb::handle agent_id) {
                // Python objects may be touched only while the GIL is held, so the argument is
                // converted before without_gil releases it.
                std::string id = arg_str(agent_id, "agent_id");
                tv::bind::without_gil([&] { d.set_agent(id); });
            },
            nb::sig("def set_agent(self, agent_id: str) -> None"), "agent_id"_a.none(),
            "Selects the agent whose history the calling thread's following calls read or\n"
            "change; a thread that has selected none uses the agent selected last.")
        .def(
            "add",
            [](D &d, nb::handle content, nb::handle memory_type, nb::handle importance, nb::handle tags,
               nb::handle keywords, nb::handle persons, nb::handle metadata) {
                // All seven arguments are converted with the GIL held. Only d.add runs without it,
                // so a bad argument raises before anything is staged.
                StagedEntry e = entry_from_python(content, memory_type, importance, tags, keywords, persons, metadata);
                tv::bind::without_gil([&] { d.add(e); });
            },
            nb::sig(add_signature.c_str()), "content"_a.none(), "memory_type"_a.none() = "context",
            "importance"_a.none() = tv::layers::kDefaultImportance, "tags"_a.none() = nb::none(),
            "keywords"_a.none() = nb::none(), "persons"_a.none() = nb::none(), "metadata"_a.none() = nb::none(),
            "Stages one entry for the selected agent's next commit.")
        .def("reset", [](D &d) { tv::bind::without_gil([&] { d.reset(); }); }, nb::sig("def reset(self) -> None"),
             "Empties what is staged for the selected agent.")
        .def_prop_ro("index", [](const D &d) { return to_python(tv::bind::without_gil([&] { return d.index(); })); },
                     nb::sig("def index(self, /) -> dict[str, str]"),
                     "What is staged for the selected agent: entry name -> entry SHA-256 (empty when nothing is).")
        .def(
            "commit",
            [](D &d, nb::handle message, nb::handle author) -> nb::object {
                // Message defaults to an empty string; a None author becomes nullopt and is passed
                // on as absent.
                std::string text = arg_str(message, "message");
                std::optional<std::string> by = arg_str_or_none(author, "author");
                std::optional<std::string> id = tv::bind::without_gil([&] { return d.commit(text, by); });
                // An empty optional from commit, which happens when nothing is staged, is returned
                // as None; otherwise the id becomes a str.
                return id ? nb::object(to_py_str(*id)) : nb::none();
            },
            nb::sig("def commit(self, message: str = '', author: str | None = None) -> str | None"),
            "message"_a.none() = "", "author"_a.none() = nb::none(),
            "Commits what is staged for the selected agent; returns the commit id, or None\n"
            "when nothing is staged.")
        .def(
            "log",
            [](const D &d, nb::handle limit) {
                // Limit defaults to 10 and is read through arg_int_clamped before the GIL is
                // released.
                int64_t n = arg_int_clamped(limit, "limit");
                return to_python(tv::bind::without_gil([&] { return d.log(n); }));
            },
            nb::sig("def log(self, limit: int = 10) -> list[dict]"), "limit"_a.none() = 10,
            "Up to `limit` commits of the selected agent, newest first.")
        .def(
            "export_state",
            [](const D &d, nb::handle sha) {
                // The sha is read as a str with the GIL held; export_state decides whether a full
                // id or prefix matches, and a null result reaches Python as None.
                std::string id = arg_str(sha, "sha");
                return to_python(tv::bind::without_gil([&] { return d.export_state(id); }));
            },
            nb::sig("def export_state(self, sha: str) -> dict | None"), "sha"_a.none(),
            "The selected agent's state at a commit (its record and entries), or None.")
        .def(
            "checkout",
            [](D &d, nb::handle sha) {
                // Unlike export_state, checkout changes the selected agent's head, so it binds a
                // non-const store.
                std::string id = arg_str(sha, "sha");
                return to_python(tv::bind::without_gil([&] { return d.checkout(id); }));
            },
            nb::sig("def checkout(self, sha: str) -> dict | None"), "sha"_a.none(),
            "Makes the commit the selected agent's head; returns its state, or None.")
        .def(
            "diff",
            [](const D &d, nb::handle sha_a, nb::handle sha_b) {
                // Both ids are converted before the GIL is released; a bad sha_a raises before
                // sha_b is read.
                std::string a = arg_str(sha_a, "sha_a"), b = arg_str(sha_b, "sha_b");
                return to_python(tv::bind::without_gil([&] { return d.diff(a, b); }));
            },
            nb::sig("def diff(self, sha_a: str, sha_b: str) -> dict | None"), "sha_a"_a.none(), "sha_b"_a.none(),
            "Entries added, removed and changed from one commit of the selected agent to another.");
}
