// tarvoline_mcp.brisol.embedbank: the memory vector store and its
// process-wide instance.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/embedding_client.hpp"
#include "bind/adapters/memory_vectors.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/stated_defaults.hpp"
#include "bind/edge/step_choice.hpp"
#include "bind/edge/store.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "memory/embedbank.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Embedding;
using tv::memory::LocalEmbedbank;
using tv::bind::adapters::PyMemoryVectors;
using tv::memory::VectorMap;

namespace {

// The embedding module whose names this module re-exports, so callers find the client, the vector
// helpers and HAS_NUMPY on embedbank as well.
constexpr const char *kEmbeddingModule = "tarvoline_mcp.brisol.embedding";
constexpr const char *kEmbeddingNames[] = {"RemoteEmbeddingClient", "create_vector", "get_embedding_client",
                                           "zeros_vector", "vector_norm", "vector_dot", "HAS_NUMPY"};

// Warnings go through the Python sink to the host's stderr, not to the C++ stream, so they follow
// any redirection the host set up.
void stderr_line(const std::string &text) { tv::bind::python_sink().stderr_line(text); }

// Every method reads agent_id through this, so a non-string agent fails with an error that names
// agent_id.
std::string agent_arg(nb::handle agent_id) { return tv::bind::arg_str(agent_id, "agent_id"); }

}  // namespace

TV_MODULE(embedbank, m) {
    // Runs before the class below, so that store_lock_object can wrap a root's lock when __init__
    // runs.
    tv::bind::bind_store_lock(m);
    for (const char *name : kEmbeddingNames) m.attr(name) = tv::bind::import_from(kEmbeddingModule, name);
    // _embedbank holds the process-wide store that get_embedbank builds. None means it is not
    // built yet or was reset.
    m.attr("_embedbank") = nb::none();
    // A threading.Lock, so that get_embedbank and reset_embedbank exclude each other and a wait on
    // it gives up the GIL.
    m.attr("_embedbank_lock") = tv::bind::call_method(tv::bind::import_module("threading"), "Lock");
    // The lambdas capture this plain handle and look up module attributes at call time, so a name
    // replaced on the module later is the one they use.
    nb::handle module = m;

    // nb::dynamic_attr gives instances a __dict__, which root_path, _lock and any attributes that
    // callers set need. gc_slots is given the embedding_client member of the native store.
    nb::class_<LocalEmbedbank>(
        m, "LocalEmbedbank",
        "Vector storage for agent memories: one vectors.json per agent under\n"
        "{root_path}/agents/{agent}/, with semantic, keyword and hybrid search over\n"
        "the memory records a caller passes in.",
        nb::dynamic_attr(), nb::type_slots(tv::bind::gc_slots<LocalEmbedbank, &LocalEmbedbank::embedding_client>))
        .def(
            "__init__",
            [module](LocalEmbedbank *self, nb::handle root_path, nb::handle embedding_client, nb::handle auto_embed) {
                // The root is made absolute once, so a later change of working directory does not
                // move where the store reads and writes.
                std::string root = tv::paths::abspath(tv::bind::arg_str(root_path, "root_path"));
                bool embed = tv::bind::truth(auto_embed);
                // The client is resolved while the GIL is still held, because it works on Python
                // handles (the module and the argument), and before the native object exists.
                auto client = tv::bind::store_embedding_client(module, embedding_client, root,
                                                             tv::bind::VectorForms::ListOrData);
                // The native store is built in place with the GIL released, because setting up the
                // root may take the root's lock, and a thread holding that lock may need the GIL
                // before it lets go.
                tv::bind::without_gil(
                    [&] { new (self) LocalEmbedbank(root, std::move(client), embed, tv::bind::python_sink()); });
                // Real Python values: a Path callers join onto, the root's lock for grouping calls.
                nb::handle py = nb::find(self);
                // root_path is overwritten with the absolute path the store actually uses, as a
                // Path, not the argument as given.
                tv::bind::set_attr(py, "root_path", tv::bind::path_object(self->root_path()));
                tv::bind::set_attr(py, "_lock", tv::bind::store_lock_object(self->root_lock()));
                // The store's vector access is given this Python instance, after the instance
                // attributes are set.
                self->set_vector_access(std::make_shared<PyMemoryVectors>(PyMemoryVectors::Steps{}, py));
            },
            nb::sig("def __init__(self, root_path: str = './.brisol_data', "
                    "embedding_client: RemoteEmbeddingClient | None = None, auto_embed: bool = True) -> None"),
            "root_path"_a.none() = "./.brisol_data", "embedding_client"_a.none() = nb::none(),
            "auto_embed"_a.none() = true)
        .def_prop_ro("auto_embed", [](LocalEmbedbank &self) { return self.auto_embed(); })
        .def_prop_ro("embedding_client",
                     [](LocalEmbedbank &self) { return tv::bind::python_embedding_client(self.embedding_client()); },
                     nb::sig("def embedding_client(self, /) -> RemoteEmbeddingClient"))
        .def_prop_ro(
            "_vector_cache",
            [](LocalEmbedbank &self) {
                // The snapshot of the cache is taken without the GIL. It is then converted with
                // the GIL into one dict per agent folder, each mapping entry keys to
                // EmbeddingVector objects.
                auto held = tv::bind::without_gil([&] { return self.cached(); });
                nb::dict out;
                for (const auto &[folder, map] : held) {
                    nb::dict vectors;
                    for (const VectorMap::Entry &entry : map.entries())
                        tv::bind::dict_set(vectors, tv::bind::to_py_str(entry.key), entry.vector);
                    tv::bind::dict_set(out, tv::bind::to_py_str(folder), vectors);
                }
                return out;
            },
            nb::sig("def _vector_cache(self, /) -> dict[str, dict[str, tarvoline_mcp.brisol.embedding.EmbeddingVector]]"))
        .def(
            "_get_agent_path",
            [](LocalEmbedbank &self, nb::handle agent_id) { return tv::bind::path_object(self.agent_path(agent_arg(agent_id))); },
            nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"), "agent_id"_a.none())
        .def(
            "_get_vectors_path",
            [](LocalEmbedbank &self, nb::handle agent_id) { return tv::bind::path_object(self.vectors_path(agent_arg(agent_id))); },
            nb::sig("def _get_vectors_path(self, agent_id: str) -> pathlib.Path"), "agent_id"_a.none())
        .def_static(
            "_to_list",
            [](nb::handle vector) -> tv::bind::Held {
                // Tries tolist() first, then a data attribute, and otherwise converts the vector
                // itself with as_list. An EmbeddingVector, for example, answers through tolist.
                tv::bind::Held list;
                if (tv::bind::has_attr(vector, "tolist"))
                    list = tv::bind::call_method(vector, "tolist");
                else if (tv::bind::has_attr(vector, "data")) list = tv::bind::attr(vector, "data");
                else return tv::bind::as_list(vector);
                // A tolist or data result must be None or exactly a list; a list subclass or a
                // tuple raises a type error naming list.
                if (!list.is_none() && !PyList_CheckExact(list.ptr()))
                    throw tv::bind::expected_type_error("list", list);
                return list;
            },
            nb::sig("def _to_list(vector: object) -> list | None"), "vector"_a.none())
        .def(
            "_load_vectors",
            [](LocalEmbedbank &self, nb::handle agent_id) {
                std::string agent = agent_arg(agent_id);
                // Reading the file runs without the GIL; the map is converted to a dict of float
                // lists afterwards.
                VectorMap map = tv::bind::without_gil([&] { return self.load_vectors(agent); });
                return tv::bind::adapters::vectors_to_python(map);
            },
            nb::sig("def _load_vectors(self, agent_id: str) -> dict[str, list[float]]"), "agent_id"_a.none())
        .def(
            "_save_vectors",
            [](LocalEmbedbank &self, nb::handle agent_id, nb::handle vectors) -> nb::object {
                std::string agent = agent_arg(agent_id);
                // The argument must be a dict. Its keys and values are converted first, so a bad
                // entry fails before anything is written.
                nb::dict items = tv::bind::arg_dict(vectors, "vectors");
                VectorMap map;
                try {
                    // Keys as the JSON writer takes them (1 -> "1", None -> "null").
                    map = VectorMap::from_value(tv::bind::from_python(items));
                } catch (const std::exception &e) {
                    // Errors that passes_on marks go up unchanged. Any other conversion failure is
                    // logged and answered with False, not raised.
                    if (tv::bind::passes_on(e)) throw;
                    stderr_line("[Embedbank] Failed to save vectors: " + tv::bind::exception_text(e));
                    return nb::bool_(false);
                }
                // Returns None when saved and False when not, matching the bool | None signature;
                // success is never True.
                bool saved = tv::bind::without_gil([&] { return self.save_vectors(agent, std::move(map)); });
                return saved ? nb::none() : nb::object(nb::bool_(false));
            },
            nb::sig("def _save_vectors(self, agent_id: str, vectors: dict) -> bool | None"), "agent_id"_a.none(),
            "vectors"_a.none())
        .def(
            "add_vector",
            [](LocalEmbedbank &self, nb::handle agent_id, nb::handle entry_id, nb::handle text) -> nb::object {
                std::string agent = agent_arg(agent_id);
                std::string entry = tv::bind::arg_str(entry_id, "entry_id");
                std::string t = tv::bind::arg_str(text, "text");
                // The store embeds and records the text without the GIL. It returns a plain float
                // list, or None when it made no vector.
                std::optional<Embedding> vector = tv::bind::without_gil([&] { return self.add_vector(agent, entry, t); });
                return vector ? tv::bind::embedding_to_python(*vector) : nb::none();
            },
            nb::sig("def add_vector(self, agent_id: str, entry_id: str, text: str) -> list[float] | None"),
            "agent_id"_a.none(), "entry_id"_a.none(), "text"_a.none())
        .def(
            "add_vectors_batch",
            [](LocalEmbedbank &self, nb::handle agent_id, nb::handle entries) {
                std::string agent = agent_arg(agent_id);
                nb::list items = tv::bind::arg_list(entries, "entries");
                // Every entry is converted into native text while the GIL is held, so only the
                // embedding and the write run without it. The store's returned count is handed
                // back.
                std::vector<tv::memory::MemoryText> texts = tv::bind::adapters::memory_batch(items);
                return tv::bind::without_gil([&] { return self.add_vectors_batch(agent, texts); });
            },
            nb::sig("def add_vectors_batch(self, agent_id: str, entries: list[dict]) -> int"), "agent_id"_a.none(),
            "entries"_a.none())
        .def(
            "get_vector",
            [](LocalEmbedbank &self, nb::handle agent_id, nb::handle entry_id) -> nb::object {
                std::string agent = agent_arg(agent_id);
                std::string entry = tv::bind::arg_str(entry_id, "entry_id");
                std::optional<Embedding> vector = tv::bind::without_gil([&] { return self.get_vector(agent, entry); });
                // Unlike add_vector, this returns an EmbeddingVector object, not a plain list.
                return vector ? nb::cast(*vector) : nb::none();
            },
            nb::sig("def get_vector(self, agent_id: str, entry_id: str) -> tarvoline_mcp.brisol.embedding.EmbeddingVector | None"),
            "agent_id"_a.none(), "entry_id"_a.none())
        .def(
            "delete_vector",
            [](LocalEmbedbank &self, nb::handle agent_id, nb::handle entry_id) {
                std::string agent = agent_arg(agent_id);
                std::string entry = tv::bind::arg_str(entry_id, "entry_id");
                // The store's bool is returned as is; it is the caller's answer to whether the
                // entry was removed.
                return tv::bind::without_gil([&] { return self.delete_vector(agent, entry); });
            },
            nb::sig("def delete_vector(self, agent_id: str, entry_id: str) -> bool"), "agent_id"_a.none(),
            "entry_id"_a.none())
        .def(
            "semantic_search",
            [module](LocalEmbedbank &self, nb::handle agent_id, nb::handle query, nb::handle memories,
                     nb::handle top_k, nb::handle threshold) {
                std::string agent = agent_arg(agent_id);
                std::string q = tv::bind::arg_str(query, "query");
                nb::list items = tv::bind::arg_list(memories, "memories");
                // top_k is clamped into int64 range instead of failing on a very large integer.
                int64_t k = tv::bind::arg_int_clamped(top_k, "top_k");
                double floor = tv::bind::arg_float(threshold, "threshold");
                // The memories list is wrapped with the GIL held. The same object is then given as
                // both collaborators of MemoryListSearch, and its hits turns the native results
                // into the returned list[dict] once the GIL is back.
                PyMemoryVectors search(module, items, self.embedding_client());
                return search.hits(tv::bind::without_gil(
                    [&] { return tv::memory::MemoryListSearch(self, search, search).semantic(agent, q, k, floor); }));
            },
            nb::sig(tv::bind::stating(
                "def semantic_search(self, agent_id: str, query: str, memories: list[dict], top_k: int = 5, "
                "threshold: float = 0.0) -> list[dict]",
                {{"threshold", tv::memory::kDefaultThreshold}})),
            "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = tv::memory::kDefaultTopK,
            "threshold"_a.none() = tv::memory::kDefaultThreshold)
        .def(
            "keyword_search",
            [module](LocalEmbedbank &self, nb::handle query, nb::handle memories, nb::handle top_k) {
                // The keyword search takes no agent_id: it works only from the query and the
                // memories passed in, not from stored vectors.
                std::string q = tv::bind::arg_str(query, "query");
                nb::list items = tv::bind::arg_list(memories, "memories");
                int64_t k = tv::bind::arg_int_clamped(top_k, "top_k");
                PyMemoryVectors search(module, items, self.embedding_client());
                return search.hits(tv::bind::without_gil(
                    [&] { return tv::memory::MemoryListSearch(self, search, search).keyword(q, k); }));
            },
            nb::sig("def keyword_search(self, query: str, memories: list[dict], top_k: int = 5) -> list[dict]"),
            "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = tv::memory::kDefaultTopK)
        .def(
            "hybrid_search",
            [module](LocalEmbedbank &self, nb::handle agent_id, nb::handle query, nb::handle memories,
                     nb::handle top_k, nb::handle semantic_weight, nb::handle keyword_weight, nb::handle threshold) {
                std::string agent = agent_arg(agent_id);
                std::string q = tv::bind::arg_str(query, "query");
                nb::list items = tv::bind::arg_list(memories, "memories");
                int64_t k = tv::bind::arg_int_clamped(top_k, "top_k");
                double sw = tv::bind::arg_float(semantic_weight, "semantic_weight");
                // Both weights are passed on exactly as given; this layer neither checks nor
                // normalises them, so a caller may pass weights that do not add to 1.
                double kw = tv::bind::arg_float(keyword_weight, "keyword_weight");
                double floor = tv::bind::arg_float(threshold, "threshold");
                // The query, weights and threshold are all read before the search starts, so an
                // argument error raises before any search work.
                PyMemoryVectors search(module, items, self.embedding_client());
                return search.hits(tv::bind::without_gil([&] {
                    return tv::memory::MemoryListSearch(self, search, search).hybrid(agent, q, k, sw, kw, floor);
                }));
            },
            nb::sig(tv::bind::stating(
                "def hybrid_search(self, agent_id: str, query: str, memories: list[dict], top_k: int = 5, "
                "semantic_weight: float = 0.6, keyword_weight: float = 0.4, threshold: float = 0.0) -> list[dict]",
                {{"semantic_weight", tv::memory::kSemanticWeight},
                 {"keyword_weight", tv::memory::kKeywordWeight},
                 {"threshold", tv::memory::kDefaultThreshold}})),
            "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = tv::memory::kDefaultTopK,
            "semantic_weight"_a.none() = tv::memory::kSemanticWeight,
            "keyword_weight"_a.none() = tv::memory::kKeywordWeight,
            "threshold"_a.none() = tv::memory::kDefaultThreshold)
        .def(
            "get_stats",
            [](LocalEmbedbank &self, nb::handle agent_id) {
                std::string agent = agent_arg(agent_id);
                // The count is read without the GIL. dimension and cache_size then come from the
                // Python client's attributes, so a client object that reports its own values shows
                // them.
                size_t count = tv::bind::without_gil([&] { return self.vector_count(agent); });
                nb::object client = tv::bind::python_embedding_client(self.embedding_client());
                nb::dict out;
                // agent_id is echoed back as the caller's original object, not the converted
                // string.
                tv::bind::dict_set(out, "agent_id", agent_id);
                tv::bind::dict_set(out, "vector_count", count);
                tv::bind::dict_set(out, "dimension", tv::bind::attr(client, "dimension"));
                tv::bind::dict_set(out, "cache_size", tv::bind::length(tv::bind::attr(client, "_cache")));
                return out;
            },
            nb::sig("def get_stats(self, agent_id: str) -> dict[str, object]"), "agent_id"_a.none())
        .def(
            "clear_vectors",
            [](LocalEmbedbank &self, nb::handle agent_id) {
                std::string agent = agent_arg(agent_id);
                // Clears this agent's vectors without the GIL and returns None.
                tv::bind::without_gil([&] { self.clear_vectors(agent); });
            },
            nb::sig("def clear_vectors(self, agent_id: str) -> None"), "agent_id"_a.none());

    m.def(
        "get_embedbank",
        [module](nb::handle root_path) {
            // root_path is checked to be a string on every call. Only the call that builds the
            // store uses it; later calls get the existing store whatever root they pass.
            tv::bind::arg_str(root_path, "root_path");
            tv::bind::Held bank = tv::bind::attr(module, "_embedbank");
            // A fast path without the lock. The value is read again under the lock below, so two
            // threads that both see None never build two stores.
            if (!bank.is_none()) return bank;
            // The module lock may be waited on: threading.Lock releases the
            // GIL while it waits.
            nb::object lock = tv::bind::attr(module, "_embedbank_lock");
            tv::bind::call_method(lock, "acquire");
            try {
                bank = tv::bind::attr(module, "_embedbank");
                if (bank.is_none()) {
                    // Built through the module's LocalEmbedbank attribute, so a class replaced on
                    // the module is the one built.
                    bank = tv::bind::call_method(module, "LocalEmbedbank", "root_path"_a = root_path);
                    tv::bind::set_attr(module, "_embedbank", bank);
                }
            } catch (...) {
                tv::bind::call_method(lock, "release");
                throw;
            }
            tv::bind::call_method(lock, "release");
            return bank;
        },
        nb::sig("def get_embedbank(root_path: str = './.brisol_data') -> LocalEmbedbank"),
        "root_path"_a.none() = "./.brisol_data",
        "The process-wide memory vector store, built on the first call's root.");
    m.def(
        "reset_embedbank",
        [module]() {
            // Takes the same lock, so a reset cannot land between another thread's check and its
            // set. Callers that already hold the old store keep it.
            nb::object lock = tv::bind::attr(module, "_embedbank_lock");
            tv::bind::call_method(lock, "acquire");
            tv::bind::set_attr(module, "_embedbank", nb::none());
            tv::bind::call_method(lock, "release");
        },
        "Forgets the process-wide memory vector store; the next get_embedbank builds a new one.");
}
