// tarvoline_mcp.brisol_coding.sourcedesk: the coding API facade.
//
// The facade builds its collaborators through the classes their modules name
// and keeps them. Each operation decides once per call, for the objects and
// operations it touches, whether they are our own classes as they are and run
// in the engine, or are called through their Python methods (a host's class,
// a subclass, an operation set on the instance). Chunking walks the host's
// syntax tree, so it goes through slicewright's Python interface.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/atlas.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/collaborator.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/retriever.hpp"
#include "bind/edge/store.hpp"
#include "bind/sourcedesk/call_parts.hpp"
#include "bind/sourcedesk/chunking.hpp"
#include "coding/sourceblender.hpp"
#include "coding/sourcedesk.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/host_math.hpp"
#include "core/host_records.hpp"
#include "core/host_value.hpp"
#include "core/paths.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Value;
using namespace tv::bind;
namespace desk = tv::coding::desk;
using tv::bind::desk_parts::CallParts;
using tv::bind::desk_parts::CallStore;
using tv::bind::desk_parts::PyDeskChunking;
using OurStore = tv::coding::CodingContextStore;

namespace {

// sibling joins this prefix to a module name, so sibling("sourcevault", "CodingContextStore")
// imports from "tarvoline_mcp.brisol_coding.sourcevault".
constexpr const char *kPackage = "tarvoline_mcp.brisol_coding.";

// Given to nb::class_ as the Python docstring of Sourcedesk.
constexpr const char *kClassDoc =
    "High-level API for coding context storage.\n"
    "\n"
    "VFS Navigation Tools (for MCP):\n"
    "- list_directory(path): browse indexed files\n"
    "- search_codebase(query): hybrid semantic+keyword search\n"
    "- get_token_savings(): savings report\n"
    "\n"
    "CRUD Operations:\n"
    "- index_file(file_path): index/create\n"
    "- reindex_file(file_path): re-index/update\n"
    "- remove_index(file_path): delete\n"
    "- list_indexed_files(): list all";

// The instance state behind each Python Sourcedesk. init_desk builds it in place, and the gc_slots
// passed to nb::class_ list all six collaborators so the cycle collector can traverse them.
struct Sourcedesk {
    // Set once by init_desk and exposed only through read-only properties. Each operation reads
    // them with get() at call time rather than caching them.
    Collaborator store, embedbank, builder, retriever, folderatlas;
    // record_perf and performance_profile read it through get() on every call, so a dict assigned
    // through the _perf_tracker setter takes effect at the next measurement.
    Collaborator perf_tracker;  // a dict that callers may read, change and replace

    // Built fresh by each operation, so it pairs the store held at call time with the names of the
    // store operations that this one call uses.
    CallStore call_store(desk_parts::Operations operations) const { return CallStore(store.get(), operations); }
};


// Imports straight from the sibling module, so a class a host has put in this module's dict is not
// picked up here.
nb::object sibling(const char *module, const char *name) {
    return tv::bind::import_from((std::string(kPackage) + module).c_str(), name);
}

// This module's dict: the constructor builds the retriever and the virtual
// file system from the classes it names, so a host may put its own there.
PyObject *module_dict = nullptr;

// Reads this module's dict at call time, so it works only after TV_MODULE has set module_dict. A
// class a host assigns to the module after import is the one init_desk builds.
nb::object module_class(const char *name) { return get_item(module_dict, name); }

// The virtual file system's `operation`: `work` in the engine when it is our
// own class as it is, else its Python method called with `args`.
template <class Work, class... Args>
tv::bind::Held atlas_call(const Sourcedesk &self, const char *operation, Work &&work, Args &&...args) {
    tv::bind::Held atlas = self.folderatlas.get();  // held for the call
    // native returns our atlas object only when it is our own class for `operation`; the engine
    // work then runs through AtlasCall and its result is converted to Python.
    if (auto *ours = native<SourceatlasObject>(atlas, {operation})) return to_python(AtlasCall(*ours).run(work));
    // Otherwise the Python method named `operation` gets the same arguments; for list_directory
    // that is atlas.list_dir(agent_id, path).
    return call_method(atlas, operation, std::forward<Args>(args)...);
}

// {group: [the hits at its positions]}: the very hit objects the result holds.
nb::dict hits_at(nb::handle hits, const Value &positions) {
    nb::dict out;
    // Each group in `positions` maps to an array of integer indexes into `hits`; for example
    // {"a.py": [0, 2]} becomes {"a.py": [hits[0], hits[2]]}.
    for (const auto &[group, members] : positions.as_object()) {
        nb::list held;
        for (const Value &at : members.as_array()) held.append(get_item(hits, at.as_int()));
        dict_set(out, group.c_str(), held);
    }
    return out;
}

// The engine's result with the caller's object put in where it left `key`.
nb::object with_object(const Value &result, const char *key, nb::handle object) {
    // The engine's value stays under `key` unless the key is present, in which case the caller's
    // own object replaces it.
    nb::object out = to_python(result);
    // For example list_directory puts the atlas's own items list under "items", so the caller gets
    // the list the atlas returned rather than a converted copy.
    if (result.get(key)) set_item(out, key, object);
    return out;
}

// The report with its unused functions as the very entry objects that its
// defined functions hold, not copies of them.
nb::object usage_report(const desk::UsageAnalysis &analysis) {
    nb::object out = to_python(analysis.report);
    // Without an unused list there is nothing to relink, so the plain conversion is returned.
    if (!analysis.report.as_object().find("functions_unused")) return out;
    nb::dict report = nb::borrow<nb::dict>(out);
    // The unused entries are taken by index from this tuple of the defined entries.
    nb::tuple defined = snapshot(dict_item(report, "functions_defined"));
    nb::list unused;
    // unused_at holds indexes into functions_defined; for example {1, 3} puts defined[1] and
    // defined[3] into the list, so each unused entry is the same object as its defined entry.
    for (size_t i : analysis.unused_at) unused.append(defined[i]);
    dict_set(report, "functions_unused", unused);
    return out;
}

// The texts of the list argument `name`; an item of another type is named by its place.
std::vector<std::string> path_texts(nb::handle list, const char *name) {
    // The items are taken as a tuple before they are checked, and each is checked and converted in
    // turn.
    nb::tuple items = snapshot(list);
    std::vector<std::string> out;
    out.reserve(items.size());
    for (nb::handle item : items) {
        // The index in the message is out.size(), which equals the item's position because every
        // earlier item was pushed. A 3 in second place gives "... not int at file_paths[1]".
        if (!PyUnicode_Check(item.ptr()))
            throw nb::type_error(("expected str, bytes or os.PathLike object, not " + tv::bind::type_name(item) +
                                  " at " + name + "[" + std::to_string(out.size()) + "]")
                                     .c_str());
        out.push_back(from_py_str(item));
    }
    return out;
}

void init_desk(Sourcedesk *self, nb::handle root_path) {
    // The text is converted back to a Python str once and passed by keyword to both the store and
    // the vector store.
    std::string root = arg_str(root_path, "root_path");
    nb::str root_text = to_py_str(root);
    // The store and the bank come first because the builder, the retriever and the atlas are each
    // constructed from them.
    auto store = call_object(sibling("sourcevault", "CodingContextStore"), "root_path"_a = root_text);
    auto bank = call_object(sibling("sourceembedbank", "Sourceembedbank"), "root_path"_a = root_text);
    auto builder = call_object(sibling("sourceintake", "Sourceintake"), store, bank);
    // The retriever and the atlas come from the module dict through module_class, unlike the
    // store, bank and builder, which come from their sibling modules.
    auto retriever = call_object(module_class("Sourceblender"), store, bank);
    auto atlas = call_object(module_class("Sourceatlas"), store);
    // Placement new fills the storage nanobind gives to __init__. The tracker starts from the
    // engine's new_perf_tracker dict.
    new (self) Sourcedesk{store.handle(), bank.handle(), builder.handle(), retriever.handle(), atlas.handle(),
                          to_python(desk::new_perf_tracker())};
}

// Adds one duration to the tracker's record of `op`, when it has one. The
// record is read and written back under the interpreter lock with no Python
// code run in between (a dict of numbers runs none), so threads that share
// the facade lose no count; the tracker and the record are held for the whole
// update, so a caller may replace either meanwhile.
void record_perf(const Sourcedesk &self, const std::string &op, double elapsed_ms) {
    tv::bind::Held tracker = self.perf_tracker.get();
    nb::object name = to_py_str(op);
    // An op the tracker has no record for is ignored; no new record is created.
    if (!contains(tracker, name)) return;
    nb::object record = get_item(tracker, name);
    // The record's current total and count go through the engine's add_timing, and the three
    // fields are written back from its result.
    desk::PerfTiming timing =
        desk::add_timing(from_python(get_item(record, "total_ms")), from_python(get_item(record, "count")), elapsed_ms);
    set_item(record, "total_ms", to_python(timing.total_ms));
    set_item(record, "count", to_python(timing.count));
    set_item(record, "last_ms", to_python(timing.last_ms));
}

// A report the store answers for one agent: natively from our own store as
// it is, else the store's own answer, which must be a dict or None.
tv::bind::Held store_report(const Sourcedesk &self, const char *operation, const std::string &agent,
                        Value (OurStore::*report)(const std::string &)) {
    tv::bind::Held store = self.store.get();
    // Our own store answers without the interpreter lock, through the member function passed in
    // `report`.
    if (auto *ours = native<OurStore>(store, {operation}))
        return to_python(without_gil([&] { return (ours->*report)(agent); }));
    // A foreign store's method gets the agent, and its result is checked by result::dict_or_none.
    return call_method(result::dict_or_none, store, operation, agent);
}

// --- indexing ------------------------------------------------------------------------

// What indexing touches of the store and the vector store besides the builder.
constexpr desk_parts::Operations kNoOperations = {};
// The store and bank operations a delta update may use beyond the builder. ingest_file passes
// kNoOperations for both.
constexpr desk_parts::Operations kDeltaStoreOperations = {"_load_agent_data"};
constexpr desk_parts::Operations kDeltaBankOperations = {"delete_vectors"};

// The parts of one call, chosen when the engine first asks for them. The
// operation lists live for the process.
desk::PartsSource parts_when_needed(const Sourcedesk &self, std::optional<CallParts> &call,
                                    desk_parts::Operations store_operations,
                                    desk_parts::Operations bank_operations) {
    // self and call are captured by reference, so both must outlive the engine call. ingest_file
    // and delta_update keep `call` on their own stack for the whole without_gil block.
    return [&self, &call, store_operations, bank_operations] {
        return call_foreign([&] {
            // emplace builds the parts into the caller's optional, so after the engine returns,
            // the caller can still inspect them. ingest_file reads foreign_result from them.
            return call
                .emplace(self.store.get(), self.embedbank.get(), self.builder.get(), store_operations,
                         bank_operations, true)
                .parts();
        });
    };
}

// Both index_file and reindex_file reach this through attribute lookup, and their aliases reach it
// through those.
nb::object ingest_file(Sourcedesk &self, nb::handle agent_id, nb::handle file_path, nb::handle chunks) {
    std::string agent = arg_str(agent_id, "agent_id");
    std::string path = arg_str(file_path, "file_path");
    // The chunks may be a list or None; PyDeskChunking gets std::nullopt for None.
    PyDeskChunking chunking(arg_list_or_none(chunks, "chunks"));
    std::optional<CallParts> call;
    // The engine reports timings while the lock is released, so the callback goes through
    // call_foreign before record_perf touches the tracker dict.
    auto perf = [&self](const std::string &op, double ms) { call_foreign([&] { record_perf(self, op, ms); }); };
    Value result = without_gil([&] {
        return desk::ingest_file(chunking, parts_when_needed(self, call, kNoOperations, kNoOperations), perf, agent,
                                 path);
    });
    // `call` stays empty if the engine never asked for parts. When it did and a foreign
    // collaborator produced the result, that Python object is returned as it is instead of the
    // engine's converted value.
    if (call)
        if (auto foreign = call->foreign_result()) return *foreign;
    return to_python(result);
}

nb::object delta_update(Sourcedesk &self, nb::handle agent_id, nb::handle file_path) {
    std::string agent = arg_str(agent_id, "agent_id");
    std::string path = arg_str(file_path, "file_path");
    // No chunks can be passed here, so a delta update always chunks the file itself.
    PyDeskChunking chunking(std::nullopt);
    std::optional<CallParts> call;
    return to_python(without_gil([&] {
        return desk::delta_update(chunking, parts_when_needed(self, call, kDeltaStoreOperations, kDeltaBankOperations),
                                  agent, path);
    }));
}

// --- search --------------------------------------------------------------------------

tv::bind::Held search_codebase(Sourcedesk &self, nb::handle agent_id, nb::handle query, nb::handle top_k,
                           nb::handle file_paths, nb::handle trace_calls, nb::handle group_by) {
    tv::coding::blender::SearchRequest request;
    request.agent_id = arg_str(agent_id, "agent_id");
    request.query = arg_str(query, "query");
    // k carries both a clamped and an exact value: the engine search gets the clamped one and a
    // Python retriever gets the exact one.
    IntArg k = arg_int_bound(top_k, "top_k");
    std::optional<nb::list> filter = arg_list_or_none(file_paths, "file_paths");
    // Any truthy object turns call tracing on.
    bool trace = truth(trace_calls);
    // Views are derived from the trace flag and group_by; with neither set, the result goes back
    // untouched.
    const desk::ViewRequest views = desk::view_request(trace, arg_str_or_none(group_by, "group_by"));

    // Our own retriever searches in the engine; its hits stay at hand for the views.
    std::optional<Value> native_result;
    desk::Stopwatch watch;
    tv::bind::Held result = [&]() -> tv::bind::Held {
        // Only our own retriever, as it is, searches in the engine. Only then are the filter paths
        // checked as strings, and its result is kept for the views.
        if (auto native = native_retriever(self.retriever.get())) {
            request.top_k = k.clamped;
            if (filter) request.file_paths = path_texts(*filter, "file_paths");
            native_result = search_natively(*native, request);
            return to_python(*native_result);
        }
        // A foreign retriever gets the filter list itself, or None, as file_paths_filter.
        return call_method(self.retriever.get(), "search", request.agent_id, request.query,
                           "top_k"_a = k.exact, "file_paths_filter"_a = filter ? nb::object(*filter) : nb::none());
    }();
    // The time is recorded under "search" for both paths, before the result is checked.
    record_perf(self, "search", watch.elapsed_ms());
    // A result that is neither a dict nor None is rejected here by check_dict_result.
    result = check_dict_result(std::move(result));

    if (!views.any()) return result;
    // A None result, or a dict without the hits key, gives an empty list, so the views still have
    // hits to work from.
    nb::object hits_object = result.is_none() ? nb::object() : dict_get(result, desk::kHitsKey);
    if (!hits_object.is_valid()) hits_object = nb::list();
    // Only a foreign result's hits are converted; engine hits are read straight from
    // native_result.
    const Value hits_value = native_result ? Value() : from_python(hits_object);
    tv::Object entries = desk::view_entries(views, result.is_none(),
                                            native_result ? native_result->get(desk::kHitsKey) : &hits_value);
    for (const auto &[key, value] : entries)
        set_item(result, key.c_str(), key == desk::kGroupedKey ? hits_at(hits_object, value) : to_python(value));
    return result;
}

// --- reports -------------------------------------------------------------------------

nb::object performance_profile(Sourcedesk &self, nb::handle agent_id) {
    // agent_id is validated but not used: the report covers every operation of this facade's
    // tracker.
    arg_str(agent_id, "agent_id");
    tv::bind::Held tracker = self.perf_tracker.get();
    // The tracker is converted from Python at call time, so a replaced tracker is reported as it
    // stands.
    return to_python(desk::performance_report(from_python(tracker)));
}

}  // namespace

TV_MODULE(sourcedesk, m) {
    // Set first, because module_class and therefore init_desk read classes from this dict.
    module_dict = m.attr("__dict__").ptr();
    // The five collaborator classes become module attributes. init_desk reads back only
    // Sourceblender and Sourceatlas from here.
    m.attr("CodingContextStore") = sibling("sourcevault", "CodingContextStore");
    m.attr("Sourceembedbank") = sibling("sourceembedbank", "Sourceembedbank");
    m.attr("Sourceintake") = sibling("sourceintake", "Sourceintake");
    m.attr("Sourceblender") = sibling("sourceblender", "Sourceblender");
    m.attr("Sourceatlas") = sibling("sourceatlas", "Sourceatlas");
    // Binds these standard modules as attributes of this module.
    for (const char *host : {"os", "json", "hashlib", "time", "re"}) m.attr(host) = tv::bind::import_module(host);

    using D = Sourcedesk;
    // The gc_slots name every member that holds a Python object, including perf_tracker.
    nb::class_<D> cls(m, "Sourcedesk", kClassDoc,
                      nb::type_slots(tv::bind::gc_slots<D, &D::store, &D::embedbank, &D::builder, &D::retriever,
                                                        &D::folderatlas, &D::perf_tracker>));
    // None is let through by the binding; arg_str then decides what a None root_path does.
    cls.def("__init__", &init_desk, nb::sig("def __init__(self, root_path: str = './.brisol_coding') -> None"),
            "root_path"_a.none() = "./.brisol_coding");
    // Returns the held store itself, not a copy.
    cls.def_prop_ro("store", [](const D &d) { return d.store.get(); },
                    nb::sig("def store(self, /) -> CodingContextStore"));
    cls.def_prop_ro("embedbank", [](const D &d) { return d.embedbank.get(); },
                    nb::sig("def embedbank(self, /) -> Sourceembedbank"));
    cls.def_prop_ro("builder", [](const D &d) { return d.builder.get(); },
                    nb::sig("def builder(self, /) -> Sourceintake"));
    cls.def_prop_ro("retriever", [](const D &d) { return d.retriever.get(); },
                    nb::sig("def retriever(self, /) -> Sourceblender"));
    cls.def_prop_ro("folderatlas", [](const D &d) { return d.folderatlas.get(); },
                    nb::sig("def folderatlas(self, /) -> Sourceatlas"));
    // The setter swaps the tracker that later record_perf and performance_profile calls read.
    cls.def_prop_rw(
        "_perf_tracker", [](const D &d) { return d.perf_tracker.get(); },
        [](D &d, nb::handle tracker) { d.perf_tracker.set(tracker); },
        nb::sig("def _perf_tracker(self, /) -> dict[str, dict]"),
        nb::for_setter(nb::sig("def _perf_tracker(self, value: dict[str, dict], /) -> None")));

    cls.def(
        "_record_perf",
        [](D &d, nb::handle op, nb::handle elapsed_ms) {
            // Both arguments are validated before any tracker access; an op with no record is then
            // ignored by record_perf.
            std::string name = arg_str(op, "op");
            double ms = arg_float(elapsed_ms, "elapsed_ms");
            record_perf(d, name, ms);
        },
        nb::sig("def _record_perf(self, op: str, elapsed_ms: float) -> None"), "op"_a.none(), "elapsed_ms"_a.none(),
        "Record a performance measurement.");
    cls.def(
        "list_directory",
        [](D &d, nb::handle agent_id, nb::handle path) {
            std::string id = arg_str(agent_id, "agent_id");
            std::string where = arg_str(path, "path");
            // The atlas's own items object is kept so with_object can hand it back as it is.
            auto items =
                atlas_call(d, "list_dir", [&](auto &atlas) { return atlas.list_dir(id, where); }, id, where);
            // The count is taken from the Python items; a list of 3 gives listing_result(path, 3),
            // and "items" then holds the atlas's list itself.
            return with_object(desk::listing_result(where, int64_t(length(items))), "items", items);
        },
        nb::sig("def list_directory(self, agent_id: str, path: str = '') -> dict"), "agent_id"_a.none(),
        "path"_a.none() = "", "List indexed files through the VFS, organized by language.");
    cls.def(
        "get_token_savings",
        [](D &d, nb::handle agent_id) {
            std::string agent = arg_str(agent_id, "agent_id");
            // The store's method name and our member function are passed together; store_report
            // picks one of them.
            return store_report(d, "get_token_savings_report", agent, &OurStore::get_token_savings_report);
        },
        nb::sig("def get_token_savings(self, agent_id: str) -> dict"), "agent_id"_a.none(),
        "Get the token savings report.");
    cls.def(
        "_estimate_file_tokens",
        [](D &, nb::handle file_path) {
            std::string path = arg_str(file_path, "file_path");
            // Reads only the file on disk and the tokens-per-character ratio; no store or agent is
            // involved.
            return desk::estimate_file_tokens(path, tokens_per_char());
        },
        nb::sig("def _estimate_file_tokens(self, file_path: str) -> int"), "file_path"_a.none(),
        "Estimate tokens for a file on disk.");
    cls.def(
        "dependency_graph",
        [](D &d, nb::handle agent_id, nb::handle file_paths, nb::handle depth) -> nb::object {
            std::string agent = arg_str(agent_id, "agent_id");
            // Unlike search, a list is required here; None is not accepted.
            nb::list given = arg_list(file_paths, "file_paths");
            int64_t levels = arg_int_clamped(depth, "depth");
            // More than ten are refused before any is read: only their number counts then.
            std::vector<std::string> paths =
                given.size() <= desk::kMaxGraphFiles ? path_texts(given, "file_paths")
                                                     : std::vector<std::string>(given.size());
            // These are the store operations that dependency_graph may call.
            CallStore store = d.call_store({"_load_agent_data", "get_file_imports", "find_importers"});
            return to_python(without_gil([&] { return desk::dependency_graph(*store, agent, paths, levels); }));
        },
        nb::sig("def dependency_graph(self, agent_id: str, file_paths: list[str], depth: int = 1) -> dict"),
        "agent_id"_a.none(), "file_paths"_a.none(), "depth"_a.none() = 1,
        "Dependency graph of up to 10 cached files: imports, importers, calls in and out,\n"
        "external packages and unused functions.");
    cls.def("delta_update", &delta_update, nb::sig("def delta_update(self, agent_id: str, file_path: str) -> dict"),
            "agent_id"_a.none(), "file_path"_a.none(),
            "Re-chunk a changed file and embed only the chunks whose hash is new.");
    cls.def(
        "cache_stats",
        [](D &d, nb::handle agent_id) {
            std::string agent = arg_str(agent_id, "agent_id");
            // Same pattern as get_token_savings, with the detailed cache statistics report.
            return store_report(d, "get_detailed_cache_stats", agent, &OurStore::get_detailed_cache_stats);
        },
        nb::sig("def cache_stats(self, agent_id: str) -> dict"), "agent_id"_a.none(),
        "Detailed cache statistics with per-file freshness.");
    cls.def(
        "invalidate_cache",
        [](D &d, nb::handle agent_id, nb::handle file_path, nb::handle scope) {
            std::string agent = arg_str(agent_id, "agent_id");
            std::optional<std::string> path = arg_str_or_none(file_path, "file_path");
            std::string which = arg_str(scope, "scope");
            // Built directly rather than through parts_when_needed, with eight store operations
            // and the bank's delete_vectors, because invalidation touches both the store and the
            // vectors.
            CallParts call(d.store.get(), d.embedbank.get(), d.builder.get(),
                           {"_load_agent_data", "_save_agent_data", "invalidate_with_vectors", "invalidate_stale",
                            "_remove_from_global_index", "_save_global_index", "list_agents", "_update_global_index"},
                           {"delete_vectors"}, false);
            // The parts are taken while the lock is still held; only the engine work runs without
            // it.
            desk::DeskParts parts = call.parts();
            return to_python(without_gil([&] { return desk::invalidate_cache(parts, agent, path, which); }));
        },
        nb::sig("def invalidate_cache(self, agent_id: str, file_path: str | None = None, scope: str = 'file') -> dict"),
        "agent_id"_a.none(), "file_path"_a.none() = nb::none(), "scope"_a.none() = "file",
        "Invalidate cached files (scope 'file', 'stale' or 'all') and clean up their vectors.");
    cls.def(
        "summarize_context",
        [](D &d, nb::handle agent_id, nb::handle file_path, nb::handle verbosity) {
            std::string agent = arg_str(agent_id, "agent_id");
            std::string path = arg_str(file_path, "file_path");
            std::string form = arg_str(verbosity, "verbosity");
            // Finds the Python instance wrapping d, so re-indexing goes through attribute lookup
            // and a subclass's or instance's index_file is honoured.
            nb::handle self = nb::find(&d);
            // The engine calls this with the path it has normalized, from inside the lock-free
            // block, hence call_foreign.
            auto reindex = [&](const std::string &normalized) {
                call_foreign([&] { call_method(self, "index_file", agent, normalized); });
            };
            // These are the store operations summarize_context may use.
            CallStore store = d.call_store({"retrieve_file_context", "_load_agent_data"});
            return to_python(
                without_gil([&] { return desk::summarize_context(*store, agent, path, form, reindex); }));
        },
        nb::sig("def summarize_context(self, agent_id: str, file_path: str, verbosity: str = 'brief') -> dict"),
        "agent_id"_a.none(), "file_path"_a.none(), "verbosity"_a.none() = "brief",
        "Summarize a cached file (brief, normal or detailed), re-indexing it first when stale.");
    cls.def(
        "create_snapshot",
        [](D &d, nb::handle agent_id, nb::handle message) {
            std::string id = arg_str(agent_id, "agent_id");
            std::string note = arg_str(message, "message");
            // Whatever the atlas returns is kept as the object to hand back under "sha".
            auto sha = atlas_call(
                d, "commit_snapshot", [&](auto &atlas) { return atlas.commit_snapshot(id, note); }, id, note);
            // Success is the truthiness of that value, so None or an empty string counts as
            // failure.
            return with_object(desk::snapshot_result(truth(sha), note), "sha", sha);
        },
        nb::sig("def create_snapshot(self, agent_id: str, message: str = 'Snapshot') -> dict"), "agent_id"_a.none(),
        "message"_a.none() = "Snapshot", "Commit a version snapshot of the agent's coding cache.");
    cls.def(
        "compare_snapshots",
        [](D &d, nb::handle agent_id, nb::handle sha_a, nb::handle sha_b) {
            std::string id = arg_str(agent_id, "agent_id");
            std::string a = arg_str(sha_a, "sha_a"), b = arg_str(sha_b, "sha_b");
            // A foreign atlas's get_diff is called with the agent and both shas in order.
            auto diff =
                atlas_call(d, "get_diff", [&](auto &atlas) { return atlas.get_diff(id, a, b); }, id, a, b);
            // A None diff marks the comparison as failed; any other value is handed back as it is
            // under "diff".
            return with_object(desk::comparison_result(!diff.is_none(), a, b), "diff", diff);
        },
        nb::sig("def compare_snapshots(self, agent_id: str, sha_a: str, sha_b: str) -> dict"), "agent_id"_a.none(),
        "sha_a"_a.none(), "sha_b"_a.none(), "Compare two snapshots of the agent's coding cache.");
    cls.def(
        "usage_report",
        [](D &d, nb::handle agent_id) {
            std::string agent = arg_str(agent_id, "agent_id");
            // Same store_report pattern for the usage report.
            return store_report(d, "get_usage_report", agent, &OurStore::get_usage_report);
        },
        nb::sig("def usage_report(self, agent_id: str) -> dict"), "agent_id"_a.none(),
        "Usage analytics: access counts, tokens, indexing stats.");
    // The description matches performance_report, which works from the tracker alone.
    cls.def("performance_profile", &performance_profile,
            nb::sig("def performance_profile(self, agent_id: str) -> dict"), "agent_id"_a.none(),
            "Average time per operation over this facade's calls.");
    cls.def(
        "usage_analysis",
        [](D &d, nb::handle agent_id, nb::handle file_path) {
            std::string agent = arg_str(agent_id, "agent_id");
            std::string path = arg_str(file_path, "file_path");
            // Only _load_agent_data is used; usage_report then relinks the unused entries to their
            // defined entries.
            CallStore store = d.call_store({"_load_agent_data"});
            return usage_report(without_gil([&] { return desk::usage_analysis(*store, agent, path); }));
        },
        nb::sig("def usage_analysis(self, agent_id: str, file_path: str) -> dict"), "agent_id"_a.none(),
        "file_path"_a.none(), "Functions a cached file defines, which are used elsewhere or not at all,\n"
                              "and parameters its functions never read.");
    cls.def(
        "circular_dependency_check",
        [](D &d, nb::handle agent_id) {
            std::string agent = arg_str(agent_id, "agent_id");
            // Cycle search needs each file's imports, so get_file_imports is listed alongside the
            // loader.
            CallStore store = d.call_store({"_load_agent_data", "get_file_imports"});
            return to_python(without_gil([&] { return desk::circular_dependency_check(*store, agent); }));
        },
        nb::sig("def circular_dependency_check(self, agent_id: str) -> dict"), "agent_id"_a.none(),
        "Search the agent's module import graph for cycles.");

    // --- indexing, search, removal and listing, with their older names ---
    auto by_name = [](D &d, const char *op) { return attr(nb::find(&d), op); };
    // An indexing entry that hands its arguments on to the facade's operation `op`.
    auto indexing_through = [by_name](const char *op) {
        // Passes the original argument objects through unchanged; the callee validates them, and
        // the result must be a dict or None.
        return [by_name, op](D &d, nb::handle agent_id, nb::handle file_path, nb::handle chunks) {
            return call_object(result::dict_or_none, by_name(d, op), agent_id, file_path, chunks);
        };
    };
    // index_file and reindex_file share _ingest_file, which is defined last; the lookup happens at
    // call time, so the order of definitions does not matter.
    cls.def("index_file", indexing_through("_ingest_file"),
            nb::sig("def index_file(self, agent_id: str, file_path: str, chunks: list[dict] | None = None) -> dict"),
            "agent_id"_a.none(), "file_path"_a.none(), "chunks"_a.none() = nb::none(),
            "Index a file (create Code Mem). Alias: create_mem.\n"
            "If chunks are not provided, falls back to local AST parsing.");
    cls.def("reindex_file", indexing_through("_ingest_file"),
            nb::sig("def reindex_file(self, agent_id: str, file_path: str, chunks: list[dict] | None = None) -> dict"),
            "agent_id"_a.none(), "file_path"_a.none(), "chunks"_a.none() = nb::none(),
            "Re-index a file (update Code Mem). Alias: update_mem.\n"
            "If chunks are not provided, falls back to local AST parsing.");
    // Registered directly, unlike index_file; get_mem reaches it through by_name.
    cls.def("search_codebase", &search_codebase,
            nb::sig("def search_codebase(self, agent_id: str, query: str, top_k: int = 5, "
                    "file_paths: list[str] | None = None, trace_calls: bool = False, "
                    "group_by: str | None = None) -> dict"),
            "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "file_paths"_a.none() = nb::none(),
            "trace_calls"_a.none() = false, "group_by"_a.none() = nb::none(),
            "Search the indexed codebase with hybrid semantic + keyword search.\nAlias: get_mem.");
    cls.def(
        "remove_index",
        [](D &d, nb::handle agent_id, nb::handle file_path) {
            std::string agent = arg_str(agent_id, "agent_id");
            std::string path = arg_str(file_path, "file_path");
            // Removal may touch the global index and the agent list, so those operations are
            // listed.
            CallStore store =
                d.call_store({"delete_code_mem", "list_agents", "_load_agent_data", "_update_global_index"});
            return without_gil([&] { return desk::remove_index(*store, agent, path); });
        },
        nb::sig("def remove_index(self, agent_id: str, file_path: str) -> bool"), "agent_id"_a.none(),
        "file_path"_a.none(), "Remove a file's index. Alias: delete_mem.");
    cls.def(
        "list_indexed_files",
        [](D &d, nb::handle agent_id, nb::handle limit, nb::handle offset) {
            std::string agent = arg_str(agent_id, "agent_id");
            // Both limit and offset are validated as integers before either path runs.
            Value lim = arg_integer(limit, "limit"), off = arg_integer(offset, "offset");
            tv::bind::Held store = d.store.get();
            // Only our own store gets the converted values. A foreign store gets the original
            // limit and offset objects.
            if (auto *ours = native<OurStore>(store, {"list_code_mems"}))
                return to_python(without_gil([&] { return ours->list_code_mems(agent, lim, off); }));
            return call_method(result::dict_or_none, store, "list_code_mems", agent, limit, offset).take();
        },
        nb::sig("def list_indexed_files(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict"),
        "agent_id"_a.none(), "limit"_a.none() = 50, "offset"_a.none() = 0, "List all indexed files. Alias: list_mems.");
    // Goes through index_file, so an override of index_file also changes create_mem.
    cls.def("create_mem", indexing_through("index_file"),
            nb::sig("def create_mem(self, agent_id: str, file_path: str, chunks: list[dict] | None = None) -> dict"),
            "agent_id"_a.none(), "file_path"_a.none(), "chunks"_a.none() = nb::none(),
            "Backward-compatible alias for index_file.");
    cls.def(
        "get_mem",
        [by_name](D &d, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle file_paths) {
            // Passes only four arguments, so trace_calls and group_by take their defaults in
            // search_codebase.
            return call_object(result::dict_or_none, by_name(d, "search_codebase"), agent_id, query, top_k, file_paths);
        },
        nb::sig("def get_mem(self, agent_id: str, query: str, top_k: int = 5, file_paths: list[str] | None = None) "
                "-> dict"),
        "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "file_paths"_a.none() = nb::none(),
        "Backward-compatible alias for search_codebase.");
    // Routed through reindex_file, so an override of reindex_file also changes update_mem.
    cls.def("update_mem", indexing_through("reindex_file"),
            nb::sig("def update_mem(self, agent_id: str, file_path: str, chunks: list[dict] | None = None) -> dict"),
            "agent_id"_a.none(), "file_path"_a.none(), "chunks"_a.none() = nb::none(),
            "Backward-compatible alias for reindex_file.");
    cls.def(
        "delete_mem",
        [by_name](D &d, nb::handle agent_id, nb::handle file_path) {
            // The result is passed back without a dict check, matching remove_index's bool return.
            return call_object(by_name(d, "remove_index"), agent_id, file_path);
        },
        nb::sig("def delete_mem(self, agent_id: str, file_path: str) -> bool"), "agent_id"_a.none(),
        "file_path"_a.none(), "Backward-compatible alias for remove_index.");
    cls.def(
        "list_mems",
        [by_name](D &d, nb::handle agent_id, nb::handle limit, nb::handle offset) {
            // Goes through list_indexed_files by name, with its result checked as a dict or None.
            return call_object(result::dict_or_none, by_name(d, "list_indexed_files"), agent_id, limit, offset);
        },
        nb::sig("def list_mems(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict"), "agent_id"_a.none(),
        "limit"_a.none() = 50, "offset"_a.none() = 0, "Backward-compatible alias for list_indexed_files.");
    // Validation of the arguments happens inside ingest_file, since the wrappers pass them through
    // unchanged.
    cls.def("_ingest_file", &ingest_file,
            nb::sig("def _ingest_file(self, agent_id: str, file_path: str, chunks: list[dict] | None = None) -> dict"),
            "agent_id"_a.none(), "file_path"_a.none(), "chunks"_a.none() = nb::none(),
            "Shared logic for index_file and reindex_file.");
}
