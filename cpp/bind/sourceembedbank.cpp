// tarvoline_mcp.brisol_coding.sourceembedbank: the code chunk vector store.
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/embedding_client.hpp"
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
#include "bind/edge/store.hpp"
#include "coding/sourceembedbank.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::coding::Sourceembedbank;
using tv::coding::VectorMap;
using tv::Embedding;

namespace {

// The module whose RemoteEmbeddingClient, get_embedding_client and create_vector this module
// re-exports as its own attributes.
constexpr const char *kEmbeddingModule = "tarvoline_mcp.brisol.embedding";

// A missing vector becomes None.
nb::object vector_or_none(const std::optional<Embedding> &vector) {
    return vector ? tv::bind::embedding_to_python(*vector) : nb::none();
}

// The collector stays paused until pause is destroyed at return, across building every key and
// list. Entries follow the order of map.entries().
nb::dict map_to_python(const VectorMap &map) {
    tv::bind::PauseCollector pause;
    nb::dict out;
    for (const VectorMap::Entry &entry : map.entries())
        tv::bind::dict_set(out, tv::bind::to_py_str(entry.key), tv::bind::embedding_to_python(entry.vector));
    return out;
}

// The text items of a list of hashes; other items name no stored hash, but
// one that cannot be a dict key at all is an error, as a lookup would be.
std::vector<std::string> hashes_from_python(const nb::list &hash_ids) {
    // Reserves for the full list, but the result holds only the str items, so it can be shorter.
    std::vector<std::string> out;
    out.reserve(hash_ids.size());
    // A non-str item is hashed only so that an unhashable one, such as a list, raises the same
    // error a dict lookup would. A hashable non-str item, such as 5, is dropped.
    tv::bind::list_walk(hash_ids, [&](nb::handle item) {
        if (PyUnicode_Check(item.ptr()))
            out.push_back(tv::bind::from_py_str(item));
        else
            tv::bind::hash_of(item);
    });
    return out;
}

// Logged at Error level under Sourceembedbank::kLogger, the same logger name the module exposes as
// logger.
void log_save_failure(const std::exception &error) {
    tv::bind::python_sink().log(Sourceembedbank::kLogger, tv::LogLevel::Error,
                                "[Sourceembedbank] Failed to save vectors: " +
                                    tv::bind::exception_text(error));
}

}  // namespace

TV_MODULE(sourceembedbank, m) {
    for (const char *name : {"RemoteEmbeddingClient", "get_embedding_client", "create_vector"})
        m.attr(name) = tv::bind::import_from(kEmbeddingModule, name);
    // The module's logger attribute is logging.getLogger(kLogger), so Python code can find the
    // logger this store writes to.
    m.attr("logger") = tv::bind::call_method(tv::bind::import_module("logging"), "getLogger", Sourceembedbank::kLogger);
    // A handle to this module, captured by __init__ and passed to store_embedding_client.
    nb::handle module = m;

    // nb::dynamic_attr lets instances take arbitrary Python attributes. The type slots come from
    // gc_slots over the embedding_client member.
    nb::class_<Sourceembedbank>(
        m, "Sourceembedbank",
        "Local vector storage for coding chunks using a dedicated vectors.json file.\n"
        "Each agent gets its own vectors.json inside .brisol_coding/agents/{agent_id}/.\n"
        "Vectors are keyed by the chunk's hash_id for deduplication.",
        nb::dynamic_attr(), nb::type_slots(tv::bind::gc_slots<Sourceembedbank, &Sourceembedbank::embedding_client>))
        .def(
            "__init__",
            [module](Sourceembedbank *self, nb::handle root_path, nb::handle embedding_client) {
                // root_path may be None by signature, and arg_str decides how that fails. The
                // default "./.brisol_coding" is made absolute against the working directory at
                // construction time.
                std::string root = tv::paths::abspath(tv::bind::arg_str(root_path, "root_path"));
                auto client = tv::bind::store_embedding_client(module, embedding_client, root);
                // nanobind hands __init__ uninitialised storage, so the object is built in place
                // with placement new.
                new (self) Sourceembedbank(root, std::move(client), tv::bind::python_sink());
            },
            nb::sig("def __init__(self, root_path: str = './.brisol_coding', "
                    "embedding_client: RemoteEmbeddingClient | None = None) -> None"),
            "root_path"_a.none() = "./.brisol_coding", "embedding_client"_a.none() = nb::none())
        .def_prop_ro("root_path", [](Sourceembedbank &self) { return tv::bind::path_object(self.root_path()); },
                     nb::sig("def root_path(self, /) -> pathlib.Path"))
        .def_prop_ro("embedding_client",
                     [](Sourceembedbank &self) {
                         return tv::bind::python_embedding_client(self.embedding_client());
                     },
                     nb::sig("def embedding_client(self, /) -> RemoteEmbeddingClient"))
        .def_prop_ro("_vector_cache",
                     [](Sourceembedbank &self) {
                         // Every cached agent's vectors are loaded with the GIL released. Python
                         // dicts are built only after the GIL is back, because Python objects must
                         // not be made without it.
                         std::vector<std::pair<std::string, VectorMap>> held;
                         tv::bind::without_gil([&] {
                             for (std::string &agent : self.cached_agents())
                                 held.emplace_back(agent, self.load_vectors(agent));
                         });
                         nb::dict out;
                         for (const auto &[agent, map] : held)
                             tv::bind::dict_set(out, tv::bind::to_py_str(agent), map_to_python(map));
                         return out;
                     },
                     nb::sig("def _vector_cache(self, /) -> dict[str, dict[str, list[float]]]"))
        .def(
            "add_vector",
            [](Sourceembedbank &self, nb::handle agent_id, nb::handle hash_id, nb::handle text) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                std::string hash = tv::bind::arg_str(hash_id, "hash_id");
                std::string t = tv::bind::arg_str(text, "text");
                // All arguments are copied into std::string before the GIL is released, because no
                // Python object may be read while the embedding work runs.
                std::optional<Embedding> vector = tv::bind::without_gil([&] { return self.add_vector(agent, hash, t); });
                return vector_or_none(vector);
            },
            nb::sig("def add_vector(self, agent_id: str, hash_id: str, text: str) -> list[float] | None"),
            "agent_id"_a.none(), "hash_id"_a.none(), "text"_a.none())
        .def(
            "add_vector_raw",
            [](Sourceembedbank &self, nb::handle agent_id, nb::handle hash_id, nb::handle vector) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                std::string hash = tv::bind::arg_str(hash_id, "hash_id");
                nb::list items = tv::bind::arg_list(vector, "vector");
                Embedding stored;
                // A vector that cannot be converted is logged and answered with False instead of
                // raised, unless passes_on says the error must propagate.
                try {
                    stored = tv::bind::embedding_from_python(items);
                } catch (const std::exception &e) {
                    if (tv::bind::passes_on(e)) throw;
                    log_save_failure(e);
                    return nb::object(nb::bool_(false));
                }
                // Stored as a one-entry batch. The answer is None when saved and False when not.
                bool saved = tv::bind::without_gil([&] { return self.add_vectors(agent, {{hash, std::move(stored)}}); });
                return saved ? nb::none() : nb::object(nb::bool_(false));
            },
            nb::sig("def add_vector_raw(self, agent_id: str, hash_id: str, vector: list[float]) -> bool | None"),
            "agent_id"_a.none(), "hash_id"_a.none(), "vector"_a.none())
        .def(
            "get_vector",
            [](Sourceembedbank &self, nb::handle agent_id, nb::handle hash_id) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                std::string hash = tv::bind::arg_str(hash_id, "hash_id");
                std::optional<Embedding> vector = tv::bind::without_gil([&] { return self.get_vector(agent, hash); });
                return vector_or_none(vector);
            },
            nb::sig("def get_vector(self, agent_id: str, hash_id: str) -> list[float] | None"),
            "agent_id"_a.none(), "hash_id"_a.none())
        .def(
            "get_vectors_batch",
            [](Sourceembedbank &self, nb::handle agent_id, nb::handle hash_ids) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                // Hashes are read under the GIL, and non-str items are dropped by
                // hashes_from_python before the lookup.
                std::vector<std::string> hashes = hashes_from_python(tv::bind::arg_list(hash_ids, "hash_ids"));
                auto found = tv::bind::without_gil([&] { return self.get_vectors_batch(agent, hashes); });
                nb::dict out;
                // Only hashes that were found appear as keys, so a missing hash is simply absent
                // from the dict.
                for (const auto &[hash, vector] : found)
                    tv::bind::dict_set(out, tv::bind::to_py_str(hash), tv::bind::embedding_to_python(vector));
                return out;
            },
            nb::sig("def get_vectors_batch(self, agent_id: str, hash_ids: list[str]) -> dict[str, list[float]]"),
            "agent_id"_a.none(), "hash_ids"_a.none())
        .def(
            "delete_vector",
            [](Sourceembedbank &self, nb::handle agent_id, nb::handle hash_id) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                std::string hash = tv::bind::arg_str(hash_id, "hash_id");
                return tv::bind::without_gil([&] { return self.delete_vector(agent, hash); });
            },
            nb::sig("def delete_vector(self, agent_id: str, hash_id: str) -> bool"),
            "agent_id"_a.none(), "hash_id"_a.none())
        .def(
            "delete_vectors",
            [](Sourceembedbank &self, nb::handle agent_id, nb::handle hash_ids) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                std::vector<std::string> hashes = hashes_from_python(tv::bind::arg_list(hash_ids, "hash_ids"));
                // Returns the count from the engine's delete_vectors as a Python int.
                return tv::bind::without_gil([&] { return self.delete_vectors(agent, hashes); });
            },
            nb::sig("def delete_vectors(self, agent_id: str, hash_ids: list[str]) -> int"),
            "agent_id"_a.none(), "hash_ids"_a.none())
        .def(
            "clear_vectors",
            [](Sourceembedbank &self, nb::handle agent_id) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                tv::bind::without_gil([&] { self.clear_vectors(agent); });
            },
            nb::sig("def clear_vectors(self, agent_id: str) -> None"),
            "agent_id"_a.none())
        .def(
            "get_stats",
            [](Sourceembedbank &self, nb::handle agent_id) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                tv::coding::VectorStats stats = tv::bind::without_gil([&] { return self.get_stats(agent); });
                nb::dict out;
                // agent_id is the caller's own object, not the converted string.
                tv::bind::dict_set(out, "agent_id", agent_id);
                tv::bind::dict_set(out, "vector_count", stats.vector_count);
                tv::bind::dict_set(out, "dimension", stats.dimension);
                return out;
            },
            nb::sig("def get_stats(self, agent_id: str) -> dict[str, str | int]"),
            "agent_id"_a.none())
        .def(
            "_load_vectors",
            [](Sourceembedbank &self, nb::handle agent_id) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                VectorMap map = tv::bind::without_gil([&] { return self.load_vectors(agent); });
                return map_to_python(map);
            },
            nb::sig("def _load_vectors(self, agent_id: str) -> dict[str, list[float]]"),
            "agent_id"_a.none())
        .def(
            "_save_vectors",
            [](Sourceembedbank &self, nb::handle agent_id, nb::handle vectors) {
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                nb::dict items = tv::bind::arg_dict(vectors, "vectors");
                VectorMap map;
                // Conversion failures are logged and answered with False, as in add_vector_raw.
                // passes_on errors still propagate.
                try {
                    // Keys as the JSON writer takes them (1 -> "1", None -> "null").
                    map = VectorMap::from_value(tv::bind::from_python(items));
                } catch (const std::exception &e) {
                    if (tv::bind::passes_on(e)) throw;
                    log_save_failure(e);
                    return nb::object(nb::bool_(false));
                }
                // The converted map is moved into save_vectors. The answer is None when saved and
                // False otherwise.
                bool saved = tv::bind::without_gil([&] { return self.save_vectors(agent, std::move(map)); });
                return saved ? nb::none() : nb::object(nb::bool_(false));
            },
            nb::sig("def _save_vectors(self, agent_id: str, vectors: dict) -> bool | None"),
            "agent_id"_a.none(), "vectors"_a.none())
        .def(
            "_get_agent_path",
            [](Sourceembedbank &self, nb::handle agent_id) {
                // Only the path is computed and returned, wrapped as a pathlib.Path.
                return tv::bind::path_object(self.agent_path(tv::bind::arg_str(agent_id, "agent_id")));
            },
            nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"),
            "agent_id"_a.none())
        .def(
            "_get_vectors_path",
            [](Sourceembedbank &self, nb::handle agent_id) {
                return tv::bind::path_object(self.vectors_path(tv::bind::arg_str(agent_id, "agent_id")));
            },
            nb::sig("def _get_vectors_path(self, agent_id: str) -> pathlib.Path"),
            "agent_id"_a.none())
        .def_static(
            "_to_list",
            [](nb::handle vector) -> tv::bind::Held {
                // An object with tolist, for example an array, must give exactly a list or None. A
                // list subclass or any other type raises a type error naming "list". Objects
                // without tolist go through as_list.
                if (tv::bind::has_attr(vector, "tolist")) {
                    auto list = tv::bind::call_method(vector, "tolist");
                    if (list.is_none() || PyList_CheckExact(list.ptr())) return list;
                    throw tv::bind::expected_type_error("list", list);
                }
                return tv::bind::as_list(vector);
            },
            nb::sig("def _to_list(vector: object) -> list | None"),
            "vector"_a.none());
}
