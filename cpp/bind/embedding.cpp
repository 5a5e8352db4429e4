// tarvoline_mcp.brisol.embedding: the embedding client that both families
// use, working offline with no model (see layers/embedding.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include <new>
#include <string>
#include <vector>

#include "bind/adapters/embedding_client.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "layers/embedding.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Embedding;
using tv::layers::HashedEmbeddingClient;

namespace {

// The `_cache` of a client: its size and membership, for statistics.
struct CacheView {
    std::shared_ptr<HashedEmbeddingClient> client;
};

// Reads any iterable. Each item goes through arg_str under the name texts, so the first non-string
// stops it; an empty iterable gives an empty list.
std::vector<std::string> texts_from_python(nb::handle texts) {
    std::vector<std::string> out;
    for (nb::handle item : tv::bind::iterate(texts)) out.push_back(tv::bind::arg_str(item, "texts"));
    return out;
}

// Reuses the repr of the list form, so the numbers print as Python floats do, for example
// EmbeddingVector([0.0, 1.0]).
nb::str vector_repr(const Embedding &vector) {
    return tv::bind::to_py_str("EmbeddingVector(" + tv::bind::from_py_str(tv::bind::repr_of(tv::bind::embedding_to_python(vector))) + ")");
}

}  // namespace

TV_MODULE(embedding, m) {
    m.doc() = "Embedding client: turns text into vectors and compares them, offline and deterministic.";

    // The vector is stored natively but answers like a list: tolist, data, len, iteration and
    // indexing. Every access except len builds a fresh Python list, so changing that list never
    // changes the vector.
    nb::class_<Embedding>(m, "EmbeddingVector", "A vector of floats made by create_vector.")
        .def("tolist", [](const Embedding &v) { return tv::bind::embedding_to_python(v); },
             nb::sig("def tolist(self) -> list[float]"))
        .def_prop_ro("data", [](const Embedding &v) { return tv::bind::embedding_to_python(v); },
                     nb::sig("def data(self, /) -> list[float]"))
        .def("__len__", [](const Embedding &v) { return v.size(); })
        .def("__iter__", [](const Embedding &v) { return tv::bind::iter_of(tv::bind::embedding_to_python(v)); },
             nb::sig("def __iter__(self) -> collections.abc.Iterator[float]"))
        .def("__getitem__", [](const Embedding &v, nb::handle index) -> nb::object {
            // Indexing goes through a temporary list, so negative indices, slices and out-of-range
            // errors act as a list's do. A slice comes back as a plain list, not an
            // EmbeddingVector.
            return tv::bind::get_item(tv::bind::embedding_to_python(v), index);
        }, nb::sig("def __getitem__(self, index: typing.SupportsIndex | slice, /) -> float | list[float]"))
        .def("__repr__", &vector_repr);

    // Each view shares ownership of its client, so the client stays alive while a view returned by
    // _cache does.
    nb::class_<CacheView>(m, "EmbeddingCache", "The recently embedded texts of a client.")
        .def("__len__", [](const CacheView &c) { return c.client->cache_size(); })
        .def("__contains__", [](const CacheView &c, nb::handle text) {
            // Only exact str values are looked up; any other object, str subclasses included,
            // answers False without raising.
            return PyUnicode_CheckExact(text.ptr()) &&
                   c.client->cache_contains(tv::bind::from_py_str(text));
        }, nb::sig("def __contains__(self, text: object, /) -> bool"))
        .def("clear", [](const CacheView &c) { c.client->clear_cache(); });

    nb::class_<HashedEmbeddingClient>(
        m, "RemoteEmbeddingClient",
        "Embeds text as hashed word and identifier-piece features: 384 dimensions,\n"
        "L2-normalised, deterministic, no network and no model download.")
        .def(
            "__init__",
            [](HashedEmbeddingClient *self, nb::handle cache_path) {
                std::string path;
                // None leaves the path empty, and the client is built with that empty path.
                if (!cache_path.is_none()) path = tv::bind::arg_str(cache_path, "cache_path");
                new (self) HashedEmbeddingClient(std::move(path));
            },
            nb::sig("def __init__(self, cache_path: str | None = None) -> None"), "cache_path"_a.none() = nb::none())
        .def(
            "embed",
            [](HashedEmbeddingClient &self, nb::handle text) {
                std::string t = tv::bind::arg_str(text, "text");
                Embedding vector;
                {
                    // Only the embedding runs without the GIL. The text is converted before it and
                    // the result converted after it, both with the GIL held.
                    tv::bind::ReleasedGil release;
                    vector = self.embed(t);
                }
                return tv::bind::embedding_to_python(vector);
            },
            nb::sig("def embed(self, text: str) -> list[float]"), "text"_a.none(),
            "Embeds one text; returns a list of floats.")
        .def(
            "embed_batch",
            [](HashedEmbeddingClient &self, nb::handle texts) {
                // Every text is converted before the GIL is released; a non-string item raises
                // before any embedding is done.
                std::vector<std::string> items = texts_from_python(texts);
                std::vector<Embedding> vectors;
                {
                    tv::bind::ReleasedGil release;
                    vectors = self.embed_batch(items);
                }
                // The lists for the texts are built while pause is alive, in the same order as the
                // input texts.
                tv::bind::PauseCollector pause;
                nb::list out;
                for (const Embedding &v : vectors) out.append(tv::bind::embedding_to_python(v));
                return out;
            },
            nb::sig("def embed_batch(self, texts: collections.abc.Iterable[str]) -> list[list[float]]"),
            "texts"_a.none(), "Embeds every text; returns one list of floats per text, in order.")
        .def(
            "cosine_similarity",
            [](HashedEmbeddingClient &, nb::handle a, nb::handle b) {
                // Both operands become native number lists first, so any iterable of numbers is
                // accepted, including EmbeddingVector objects.
                return tv::layers::cosine_similarity(tv::bind::numbers_from_python(a),
                                                     tv::bind::numbers_from_python(b));
            },
            nb::sig("def cosine_similarity(self, a: collections.abc.Iterable[float], "
                    "b: collections.abc.Iterable[float]) -> float"),
            "a"_a.none(), "b"_a.none(), "Cosine of the angle between two vectors; 0.0 when one is all zeros.")
        .def_prop_ro("dimension", [](const HashedEmbeddingClient &self) { return self.dimension(); },
                     nb::sig("def dimension(self, /) -> int"))
        .def_prop_ro("cache_path",
                     [](const HashedEmbeddingClient &self) { return tv::bind::to_py_str(self.cache_path()); },
                     nb::sig("def cache_path(self, /) -> str"))
        .def_prop_ro("_cache", [](std::shared_ptr<HashedEmbeddingClient> self) { return CacheView{std::move(self)}; },
                     nb::sig("def _cache(self, /) -> EmbeddingCache"));

    // Nothing here uses numpy; the flag stays False for callers that branch on it, and embedbank
    // re-exports it.
    m.attr("HAS_NUMPY") = false;
    m.attr("_client") = nb::none();
    nb::handle module = m;
    m.def(
        "get_embedding_client",
        [module](nb::handle cache_path) {
            // The shared client lives in the module attribute _client. The first call's cache_path
            // wins, later arguments are ignored, and setting _client to None makes the next call
            // build a new client.
            tv::bind::Held client = tv::bind::attr(module, "_client");
            if (client.is_none()) {
                // Built through the module's RemoteEmbeddingClient attribute, so a class replaced
                // on the module is the one built.
                client = tv::bind::call_method(module, "RemoteEmbeddingClient", cache_path);
                tv::bind::set_attr(module, "_client", client);
            }
            return client;
        },
        nb::sig("def get_embedding_client(cache_path: str | None = None) -> RemoteEmbeddingClient"),
        "cache_path"_a.none() = nb::none(), "Returns the client that the process shares, made on first use.");
    m.def(
        "create_vector",
        [](nb::handle values) { return Embedding(tv::bind::numbers_from_python(values)); },
        nb::sig("def create_vector(values: collections.abc.Iterable[float]) -> EmbeddingVector"), "values"_a.none(),
        "Wraps a list of numbers into a vector object.");
    // Kept in a static so that the c_str given to nb::sig stays valid. It is built from
    // kDimension, so the stated default matches the real default below.
    static const std::string &zeros_signature = tv::lifetime::immortal<const std::string>(
        "def zeros_vector(dimension: int = " + std::to_string(HashedEmbeddingClient::kDimension) +
        ") -> EmbeddingVector");
    m.def(
        "zeros_vector",
        [](nb::handle dimension) {
            // As the host's [0.0] * dimension: none when negative, its errors past the index range.
            Py_ssize_t n = tv::bind::index_sized(tv::bind::arg_int_object(dimension, "dimension"));
            std::vector<double> zeros;
            // A count too large for a vector raises bad_alloc before any allocation, which reaches
            // Python as MemoryError. A negative count gives an empty vector: -3 and 0 both give
            // [].
            if (n > 0 && size_t(n) > zeros.max_size()) throw std::bad_alloc();
            zeros.resize(size_t(n < 0 ? 0 : n));
            return Embedding(std::move(zeros));
        },
        nb::sig(zeros_signature.c_str()), "dimension"_a.none() = HashedEmbeddingClient::kDimension,
        "A vector of zeros.");
    m.def(
        "vector_norm",
        [](nb::handle v) { return tv::layers::vector_norm(tv::bind::numbers_from_python(v)); },
        nb::sig("def vector_norm(vector: collections.abc.Iterable[float]) -> float"), "vector"_a.none(),
        "Euclidean length of a vector.");
    m.def(
        "vector_dot",
        [](nb::handle a, nb::handle b) {
            // Both inputs are converted first. Whether their lengths match is left to vector_dot.
            return tv::layers::vector_dot(tv::bind::numbers_from_python(a), tv::bind::numbers_from_python(b));
        },
        nb::sig("def vector_dot(a: collections.abc.Iterable[float], b: collections.abc.Iterable[float]) -> float"),
        "a"_a.none(), "b"_a.none(), "Dot product of two vectors of one length.");
}
