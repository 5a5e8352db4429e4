// tarvoline_mcp.brisol_coding.sourcevault: the coding context store.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/store.hpp"
#include "coding/sourcevault.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Value;
using tv::coding::CodingContextStore;
using namespace tv::bind;

namespace {

// Docstring attached to the Python class below; the methods carry their own docstrings.
constexpr const char *kClassDoc =
    "Local JSON-based storage for coding context data.\n"
    "Thread-safe storage with automatic persistence.\n"
    "Provides hash-based freshness detection and semantic chunking.\n"
    "\n"
    "Features:\n"
    "- File content CRUD operations\n"
    "- Semantic Chunking & Deduplication\n"
    "- Hash-based staleness detection\n"
    "- Keyword search across cached files\n"
    "- Token savings tracking\n"
    "- Session-level analytics";

// A record as the chunk registry keeps it: without its vector, which is never
// written, and failing on a value that JSON cannot hold as the host's writer does.
Value registry_record(nb::dict record) {
    // PyDict_Copy makes a shallow copy, so dropping the vector key does not change the caller's
    // dict. A null result means a Python error is already set, which python_error picks up.
    PyObject *copy = PyDict_Copy(record.ptr());
    if (!copy) throw nb::python_error();
    nb::dict kept = nb::steal<nb::dict>(copy);
    // A record without a vector key passes through unchanged.
    dict_discard(kept, "vector");
    // This conversion is where a value JSON cannot hold raises; cache_chunk relies on the raise
    // happening here, before anything is written.
    return from_python(kept);
}

// Whether cache_chunk writes the registry for this record: it has a true
// hash that the registry does not hold yet.
bool registry_takes(CodingContextStore &s, nb::dict record) {
    // A missing or falsy hash_id, such as an empty string or None, means the registry is never
    // written, so the conversion error can be dropped.
    nb::object hash = dict_get(record, "hash_id");
    if (!hash.is_valid() || !truth(hash)) return false;
    // A truthy hash that is not a str is counted as written, so its error is rethrown rather than
    // swallowed.
    if (!PyUnicode_Check(hash.ptr())) return true;
    const std::string key = from_py_str(hash);
    // The registry is loaded with the GIL released. A hash already present as a key returns false,
    // since the store would skip the write.
    const Value registry = without_gil([&] { return s.load_chunks(); });
    return registry.get(key) == nullptr;
}

// Builds the native store in the Python object's storage, then mirrors its lock and layout paths
// as Python attributes.
void init_store(CodingContextStore *self, nb::handle root_path) {
    std::string root = arg_str(root_path, "root_path");
    // Construction may create directories and read config, so it runs without the GIL; the store
    // reports through the Python sink.
    without_gil([&] { new (self) CodingContextStore(root, &python_sink()); });
    // The layout paths are real pathlib.Path attributes, as callers join children onto them.
    nb::handle py = nb::find(self);
    // The lock object wraps the store's own lock, so Python code taking _lock excludes the same
    // native operations.
    set_attr(py, "_lock", store_lock_object(self->lock()));
    set_attr(py, "root_path", path_object(self->root_path()));
    set_attr(py, "agents_path", path_object(self->agents_path()));
    set_attr(py, "index_path", path_object(self->index_path()));
    set_attr(py, "chunks_path", path_object(self->chunks_path()));
    set_attr(py, "config_path", path_object(self->config_path()));
    set_attr(py, "global_index_path", path_object(self->global_index_path()));
}

// Copies a list of str into native strings, rejecting the whole call on the first item that is not
// exactly str.
std::vector<std::string> symbol_list(nb::handle symbols) {
    // The tuple snapshot fixes the items before iteration, so the loop works over a stable
    // sequence.
    nb::tuple items = snapshot(arg_list(symbols, "symbols"));
    std::vector<std::string> out;
    out.reserve(items.size());
    for (nb::handle s : items) {
        // The exact check rejects str subclasses as well as non-strings; the message names the
        // offending item's type.
        if (!PyUnicode_CheckExact(s.ptr()))
            throw nb::type_error(("symbols must be a list of str, got an item of type " + tv::bind::type_name(s)).c_str());
        out.push_back(from_py_str(s));
    }
    return out;
}

}  // namespace

// Registers the Python module: imported helper classes, the stale threshold, the lock type and the
// store class.
TV_MODULE(sourcevault, m) {
    // The store builds every file's code flow with flowsketch; the chunker
    // base class is imported along with it.
    for (const char *name : {"ContextTreeBuilder", "BSTIndex"})
        m.attr(name) = tv::bind::import_from("tarvoline_mcp.brisol_coding.flowsketch", name);
    m.attr("Slicewright") = tv::bind::import_from("tarvoline_mcp.brisol_coding.slicewright", "Slicewright");
    // Exposed as a plain module constant; cleanup_stale_contexts takes its own optional days
    // argument.
    m.attr("STALE_DAYS_THRESHOLD") = tv::coding::STALE_DAYS_THRESHOLD;

    // The lock type is registered before the class, as init_store wraps the store lock in it for
    // every instance.
    bind_store_lock(m);

    using S = CodingContextStore;
    // dynamic_attr is required because init_store sets _lock and the path attributes on each
    // instance.
    nb::class_<S> cls(m, "CodingContextStore", nb::dynamic_attr(), kClassDoc);

    // --- construction, layout and configuration ---
    cls.def("__init__", &init_store, nb::sig("def __init__(self, root_path: str = './.brisol_coding') -> None"),
            "root_path"_a.none() = "./.brisol_coding",
            "Initialize the coding context store.\n\nArgs:\n"
            "    root_path: Root directory for storage (defaults to .brisol_coding)");
    // The getter converts the store's config to a Python value on every read. The setter converts
    // the whole given value first, with the GIL held.
    cls.def_prop_rw(
        "_config", [](S &s) { return to_python(without_gil([&] { return s.config(); })); },
        [](S &s, nb::handle config) {
            Value v = from_python(config);
            without_gil([&] { s.set_config(std::move(v)); });
        });
    cls.def("_ensure_dirs", [](S &s) { without_gil([&] { s.ensure_dirs(); }); },
            nb::sig("def _ensure_dirs(self) -> None"), "Create necessary directory structure.");
    cls.def("_load_config", [](S &s) { without_gil([&] { s.load_config(); }); },
            nb::sig("def _load_config(self) -> None"), "Load global configuration.");
    cls.def("_save_config", [](S &s) { without_gil([&] { s.save_config(); }); },
            nb::sig("def _save_config(self) -> None"), "Save global configuration.");

    // --- chunk registry and global symbol index ---
    cls.def("_load_chunks", [](S &s) { return to_python(without_gil([&] { return s.load_chunks(); })); },
            nb::sig("def _load_chunks(self) -> dict[str, dict]"), "Load global chunk registry.");
    cls.def(
        "_save_chunks",
        [](S &s, nb::handle chunks) {
            // Only a dict is accepted; the converted registry replaces the saved one as a whole.
            Value v = from_python(arg_dict(chunks, "chunks"));
            without_gil([&] { s.save_chunks(std::move(v)); });
        },
        nb::sig("def _save_chunks(self, chunks: dict) -> None"), "chunks"_a.none(), "Save global chunk registry.");
    cls.def("_load_global_index", [](S &s) { return to_python(without_gil([&] { return s.load_global_index(); })); },
            nb::sig("def _load_global_index(self) -> dict[str, list[str]]"),
            "Load global inverted index (Symbol -> [FilePaths]).");
    cls.def("_save_global_index", [](S &s) { without_gil([&] { s.save_global_index(); }); },
            nb::sig("def _save_global_index(self) -> None"), "Save global inverted index.");
    cls.def(
        "_update_global_index",
        [](S &s, nb::handle file_path, nb::handle symbols) {
            std::string path = arg_str(file_path, "file_path");
            // Validation happens before the GIL is released, so a bad item raises without touching
            // the index.
            std::vector<std::string> list = symbol_list(symbols);
            without_gil([&] { s.update_global_index(path, list); });
        },
        nb::sig("def _update_global_index(self, file_path: str, symbols: list[str]) -> None"),
        "file_path"_a.none(), "symbols"_a.none(),
        "Update global index for a file.\n"
        "1. Remove file from all entries (cleanup old).\n"
        "2. Add file to new symbol entries.");
    cls.def(
        "_remove_from_global_index",
        [](S &s, nb::handle file_path, nb::handle save) {
            std::string path = arg_str(file_path, "file_path");
            // save is read by truthiness, so any object is accepted; passing False leaves the
            // index change unsaved.
            bool saving = truth(save);
            without_gil([&] { s.remove_from_global_index(path, saving); });
        },
        nb::sig("def _remove_from_global_index(self, file_path: str, save: bool = True) -> None"),
        "file_path"_a.none(), "save"_a.none() = true, "Remove a file from the global index.");
    cls.def_prop_rw(
        "_global_index", [](S &s) { return to_python(without_gil([&] { return s.global_index(); })); },
        [](S &s, nb::handle index) {
            // The setter accepts only a dict and replaces the in-memory index; nothing is saved
            // here.
            Value v = from_python(arg_dict(index, "_global_index"));
            without_gil([&] { s.set_global_index(v); });
        });
    cls.def(
        "get_cached_chunk",
        [](S &s, nb::handle hash_id) {
            std::string hash = arg_str(hash_id, "hash_id");
            // Converted back to Python after the GIL is reacquired; the signature documents None
            // for a missing hash.
            return to_python(without_gil([&] { return s.get_cached_chunk(hash); }));
        },
        nb::sig("def get_cached_chunk(self, hash_id: str) -> dict | None"), "hash_id"_a.none(),
        "Retrieve a chunk from the global registry by hash.");
    cls.def(
        "cache_chunk",
        [](S &s, nb::handle chunk_data) {
            // A record's conversion can fail on a value JSON cannot hold. That failure is raised
            // only when the registry would actually be written, mirroring the host store, which
            // fails only while writing.
            nb::dict given = arg_dict(chunk_data, "chunk_data");
            Value record;
            try {
                // The vector is dropped before conversion, so a vector never causes this failure.
                record = registry_record(given);
            } catch (nb::python_error &e) {
                // The host meets such a value only while writing the registry,
                // which a record without a hash, or with one held already, skips.
                if (!e.matches(PyExc_Exception) || registry_takes(s, given)) throw;
                // Taking the error clears it from the interpreter before returning normally; the
                // record is not cached at all.
                tv::bind::Held gone = tv::bind::taken(e);
                return;
            }
            // Only a fully converted record reaches the native store, which writes without the
            // GIL.
            without_gil([&] { s.cache_chunk(record); });
        },
        nb::sig("def cache_chunk(self, chunk_data: dict) -> None"), "chunk_data"_a.none(),
        "Cache a chunk in the global registry (without inline vectors).");

    // --- agent files ---
    cls.def(
        "_get_agent_path", [](S &s, nb::handle agent_id) { return path_object(s.agent_path(arg_str(agent_id, "agent_id"))); },
        nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"), "agent_id"_a.none(),
        "Get the storage path for an agent.");
    cls.def(
        "_ensure_agent",
        [](S &s, nb::handle agent_id) {
            std::string id = arg_str(agent_id, "agent_id");
            // Creates the agent's files as needed, outside the GIL.
            without_gil([&] { s.ensure_agent(id); });
        },
        nb::sig("def _ensure_agent(self, agent_id: str) -> None"), "agent_id"_a.none(),
        "Ensure agent directory and files exist.");
    cls.def(
        "_load_agent_data",
        [](S &s, nb::handle agent_id, nb::handle data_type) {
            std::string id = arg_str(agent_id, "agent_id"), type = arg_str(data_type, "data_type");
            return to_python(without_gil([&] { return s.load_agent_data(id, type); }));
        },
        nb::sig("def _load_agent_data(self, agent_id: str, data_type: str) -> list"), "agent_id"_a.none(),
        "data_type"_a.none(), "Load agent data from JSON file.");
    cls.def(
        "_save_agent_data",
        [](S &s, nb::handle agent_id, nb::handle data_type, nb::handle data) {
            std::string id = arg_str(agent_id, "agent_id"), type = arg_str(data_type, "data_type");
            // from_foreign is used here and for chunks below, rather than from_python, so the
            // list's items go through the foreign-object conversion.
            Value v = from_foreign(arg_list(data, "data"));
            without_gil([&] { s.save_agent_data(id, type, std::move(v)); });
        },
        nb::sig("def _save_agent_data(self, agent_id: str, data_type: str, data: list) -> None"), "agent_id"_a.none(),
        "data_type"_a.none(), "data"_a.none(), "Save agent data to JSON file.");

    // --- file contexts ---
    cls.def(
        "store_file_chunks",
        [](S &s, nb::handle agent_id, nb::handle file_path, nb::handle chunks, nb::handle language,
           nb::handle session_id) {
            std::string id = arg_str(agent_id, "agent_id"), path = arg_str(file_path, "file_path");
            nb::list list = arg_list(chunks, "chunks");
            std::string lang = arg_str(language, "language"), session = arg_str(session_id, "session_id");
            // The chunk records are converted in full before the GIL is released.
            Value records = from_foreign(list);
            return to_python(without_gil([&] { return s.store_file_chunks(id, path, std::move(records), lang, session); }));
        },
        nb::sig("def store_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict], language: str = 'auto', "
                "session_id: str = '') -> dict"),
        "agent_id"_a.none(), "file_path"_a.none(), "chunks"_a.none(), "language"_a.none() = "auto",
        "session_id"_a.none() = "", "Store file context from pre-computed chunks.");
    cls.def(
        "retrieve_file_context",
        [](S &s, nb::handle agent_id, nb::handle file_path) {
            std::string id = arg_str(agent_id, "agent_id"), path = arg_str(file_path, "file_path");
            return to_python(without_gil([&] { return s.retrieve_file_context(id, path); }));
        },
        nb::sig("def retrieve_file_context(self, agent_id: str, file_path: str) -> dict"), "agent_id"_a.none(),
        "file_path"_a.none(),
        "Retrieve cached file content (Code Flow Tree) with freshness check.\nUpdates access metrics.");

    // --- file contexts from text ---
    cls.def(
        "store_file_context",
        [](S &s, nb::handle agent_id, nb::handle file_path, nb::handle content, nb::handle language,
           nb::handle session_id, nb::handle keywords, nb::handle content_summary) {
            std::string id = arg_str(agent_id, "agent_id"), path = arg_str(file_path, "file_path");
            std::string text = arg_str(content, "content"), lang = arg_str(language, "language");
            std::string session = arg_str(session_id, "session_id");
            // A keywords value of None becomes an empty array. Any other value must be a list.
            std::optional<nb::list> words = arg_list_or_none(keywords, "keywords");
            std::string summary = arg_str(content_summary, "content_summary");
            Value word_list = words ? from_foreign(*words) : Value(tv::Array{});
            // The token ratio is read with the GIL held and passed in, so the GIL-free store call
            // needs no Python access.
            double ratio = tokens_per_char();
            return to_python(without_gil(
                [&] { return s.store_file_context(id, path, text, lang, session, word_list, summary, ratio); }));
        },
        nb::sig("def store_file_context(self, agent_id: str, file_path: str, content: str, language: str = 'auto', "
                "session_id: str = '', keywords: list[str] | None = None, content_summary: str = '') -> dict"),
        "agent_id"_a.none(), "file_path"_a.none(), "content"_a.none(), "language"_a.none() = "auto",
        "session_id"_a.none() = "", "keywords"_a.none() = nb::none(), "content_summary"_a.none() = "",
        "Store a text as a file context record of one text chunk; the path is a record key only.");

    // --- listing, deletion, coding sessions and agents ---
    cls.def(
        "list_code_mems",
        [](S &s, nb::handle agent_id, nb::handle limit, nb::handle offset) {
            std::string id = arg_str(agent_id, "agent_id");
            // limit and offset are checked as integers and passed through as values; their range
            // handling is left to the store.
            Value lim = arg_integer(limit, "limit"), off = arg_integer(offset, "offset");
            return to_python(without_gil([&] { return s.list_code_mems(id, lim, off); }));
        },
        nb::sig("def list_code_mems(self, agent_id: str, limit: int = 50, offset: int = 0) -> dict"),
        "agent_id"_a.none(), "limit"_a.none() = 50, "offset"_a.none() = 0, "List all stored code mem structures.");
    cls.def(
        "delete_code_mem",
        [](S &s, nb::handle agent_id, nb::handle file_path) {
            std::string id = arg_str(agent_id, "agent_id"), path = arg_str(file_path, "file_path");
            // The native bool converts to a Python bool directly, so no to_python call is needed.
            return without_gil([&] { return s.delete_code_mem(id, path); });
        },
        nb::sig("def delete_code_mem(self, agent_id: str, file_path: str) -> bool"), "agent_id"_a.none(),
        "file_path"_a.none(), "Delete a code mem entry.");
    cls.def(
        "record_session_activity",
        [](S &s, nb::handle agent_id, nb::handle session_id, nb::handle action, nb::handle file_path,
           nb::handle tokens) {
            std::string id = arg_str(agent_id, "agent_id"), session = arg_str(session_id, "session_id");
            std::string act = arg_str(action, "action"), path = arg_str(file_path, "file_path");
            Value amount = arg_integer(tokens, "tokens");
            without_gil([&] { s.record_session_activity(id, session, act, path, amount); });
        },
        nb::sig("def record_session_activity(self, agent_id: str, session_id: str, action: str, file_path: str, "
                "tokens: int = 0) -> None"),
        "agent_id"_a.none(), "session_id"_a.none(), "action"_a.none(), "file_path"_a.none(), "tokens"_a.none() = 0,
        "Record a file store/retrieve action within a session.");
    cls.def(
        "list_agents",
        [](S &s) {
            nb::list out;
            // The agent names are gathered without the GIL, then each is turned into a Python str
            // once the GIL is held again.
            for (const std::string &name : without_gil([&] { return s.list_agents(); })) out.append(to_py_str(name));
            return out;
        },
        nb::sig("def list_agents(self) -> list[str]"), "List all agents with coding context data.");
    cls.def(
        "delete_agent_data",
        [](S &s, nb::handle agent_id) {
            std::string id = arg_str(agent_id, "agent_id");
            return without_gil([&] { return s.delete_agent_data(id); });
        },
        nb::sig("def delete_agent_data(self, agent_id: str) -> bool"), "agent_id"_a.none(),
        "Delete all coding context data for an agent.");

    // --- lookups, reports and invalidation: (agent_id[, text]) -> record ---
    auto by_agent = [&](const char *name, Value (S::*op)(const std::string &), const char *sig, const char *doc) {
        cls.def(
            name,
            [op](S &s, nb::handle agent_id) {
                std::string id = arg_str(agent_id, "agent_id");
                return to_python(without_gil([&] { return (s.*op)(id); }));
            },
            nb::sig(sig), "agent_id"_a.none(), doc);
    };
    // Like by_agent but with a second string argument. arg serves as both its keyword name and its
    // name in errors; it points at a string literal, which outlives the lambda.
    auto by_agent_and = [&](const char *name, const char *arg, Value (S::*op)(const std::string &, const std::string &),
                            const char *sig, const char *doc) {
        cls.def(
            name,
            [op, arg](S &s, nb::handle agent_id, nb::handle text) {
                // Both strings are converted before the GIL is released, in the order agent_id,
                // then the second argument.
                std::string id = arg_str(agent_id, "agent_id"), value = arg_str(text, arg);
                return to_python(without_gil([&] { return (s.*op)(id, value); }));
            },
            nb::sig(sig), "agent_id"_a.none(), nb::arg(arg).none(), doc);
    };
    by_agent("get_token_savings_report", &S::get_token_savings_report,
             "def get_token_savings_report(self, agent_id: str) -> dict", "Get a comprehensive token savings report.");
    by_agent_and("find_symbol_references", "symbol", &S::find_symbol_references,
                 "def find_symbol_references(self, agent_id: str, symbol: str) -> dict",
                 "Find all references to a symbol across indexed files.");
    by_agent_and("get_file_imports", "file_path", &S::get_file_imports,
                 "def get_file_imports(self, agent_id: str, file_path: str) -> list[dict]",
                 "Extract import information from a file's stored chunks.");
    by_agent_and("find_importers", "module_name", &S::find_importers,
                 "def find_importers(self, agent_id: str, module_name: str) -> list[dict]",
                 "Find all files that import a given module name.");
    by_agent("get_detailed_cache_stats", &S::get_detailed_cache_stats,
             "def get_detailed_cache_stats(self, agent_id: str) -> dict",
             "Get comprehensive cache statistics with per-file freshness checks.");
    by_agent_and("invalidate_with_vectors", "file_path", &S::invalidate_with_vectors,
                 "def invalidate_with_vectors(self, agent_id: str, file_path: str) -> dict",
                 "Remove a file context and return its chunk hash_ids for vector cleanup.");
    by_agent("invalidate_stale", &S::invalidate_stale, "def invalidate_stale(self, agent_id: str) -> dict",
             "Find and remove all stale file contexts + return their vector hash_ids.");
    by_agent("get_usage_report", &S::get_usage_report, "def get_usage_report(self, agent_id: str) -> dict",
             "Aggregate usage analytics: access counts, tokens, indexing stats.");
    by_agent_and("delete_context", "context_id", &S::delete_context,
                 "def delete_context(self, agent_id: str, context_id: str) -> dict",
                 "Delete the file context records with exactly this id.");
    by_agent("get_stats", &S::get_stats, "def get_stats(self, agent_id: str) -> dict",
             "Summary of an agent's cache: files, chunks, tokens, languages and sessions.");
    cls.def(
        "cleanup_stale_contexts",
        [](S &s, nb::handle agent_id, nb::handle days_threshold) {
            std::string id = arg_str(agent_id, "agent_id");
            // A None threshold becomes an empty optional. An integer is clamped to the int64 range
            // rather than rejected.
            std::optional<int64_t> days = arg_int_clamped_or_none(days_threshold, "days_threshold");
            return to_python(without_gil([&] { return s.cleanup_stale_contexts(id, days); }));
        },
        nb::sig("def cleanup_stale_contexts(self, agent_id: str, days_threshold: int | None = None) -> dict"),
        "agent_id"_a.none(), "days_threshold"_a.none() = nb::none(),
        "Remove cached contexts not accessed within the threshold period.");
}
