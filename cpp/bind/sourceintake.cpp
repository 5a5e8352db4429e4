// tarvoline_mcp.brisol_coding.sourceintake: the code ingestion builder.
//
// Our own store, vector store and embedding client are called natively (one
// registry load and save and one vectors write per file); any other objects
// handed in are called through their Python methods.
#include <nanobind/nanobind.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/code_vectors.hpp"
#include "bind/adapters/coding_store.hpp"
#include "bind/adapters/embedding_client.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/intake.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/store.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourceintake.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Value;

using tv::bind::Sourceintake;
using tv::bind::adapters::PyCodeVectors;
using tv::bind::adapters::PyCodingStore;

namespace {

// The record fields that enrichment, the embedding text and the hints read.
tv::Object chunk_fields(nb::handle chunk) {
    // Only the seven keys listed below are copied, each converted to a host value. A key the
    // record lacks is left out of fields rather than set to null, so every consumer sees it as
    // absent.
    nb::dict record = tv::bind::arg_dict(chunk, "chunk");
    tv::Object fields;
    for (const char *key : {"name", "type", "summary", "content", "keywords", "start_line", "end_line"}) {
        if (nb::object value = tv::bind::dict_get(record, key); value.is_valid())
            fields.set(key, tv::bind::from_python(value));
    }
    return fields;
}

}  // namespace

// Imports run at module load, so a missing sibling module stops this one from loading at all.
TV_MODULE(sourceintake, m) {
    // Named in argument types only; the module does not load without them.
    m.attr("CodingContextStore") =
        tv::bind::import_from("tarvoline_mcp.brisol_coding.sourcevault", "CodingContextStore");
    m.attr("Sourceembedbank") =
        tv::bind::import_from("tarvoline_mcp.brisol_coding.sourceembedbank", "Sourceembedbank");
    m.attr("CodeChunk") = tv::bind::import_from("tarvoline_mcp.brisol_coding.models", "CodeChunk");
    m.attr("RemoteEmbeddingClient") =
        tv::bind::import_from("tarvoline_mcp.brisol.embedding", "RemoteEmbeddingClient");
    // The logger is looked up by the intake's own logger name, so this module and the native
    // intake log under one name.
    m.attr("logger") =
        tv::bind::call_method(tv::bind::import_module("logging"), "getLogger", tv::coding::kIntakeLogger);

    // The type slots are built from the four held object members. dynamic_attr lets Python code
    // set further attributes on an instance.
    nb::class_<Sourceintake>(m, "Sourceintake", nb::dynamic_attr(),
                             nb::type_slots(tv::bind::gc_slots<Sourceintake, &Sourceintake::store,
                                                               &Sourceintake::embedbank,
                                                               &Sourceintake::embedding_client, &Sourceintake::client>))
        .def(
            "__init__",
            [](Sourceintake *self, nb::handle store, nb::handle embedbank, nb::handle embedding_client) {
                // When embedding_client is None, the client is taken from the embedbank, so the
                // embedding_client property yields a client either way.
                nb::object client = tv::bind::given_or_bank_client(embedding_client, embedbank);
                // The adapter made here becomes the client member and is what process_file_chunks
                // hands to the intake. The Python object is kept beside it for the property.
                auto native = tv::bind::native_embedding_client(client);
                // nanobind passes uninitialised storage to __init__, so the object is built in
                // place with placement new.
                new (self) Sourceintake{nb::borrow(store), nb::borrow(embedbank), client, std::move(native)};
            },
            nb::sig("def __init__(self, store: CodingContextStore, embedbank: Sourceembedbank, "
                    "embedding_client: RemoteEmbeddingClient | None = None) -> None"),
            "store"_a.none(), "embedbank"_a.none(), "embedding_client"_a.none() = nb::none())
        .def_prop_ro("store", [](const Sourceintake &self) { return self.store.get(); },
                     nb::sig("def store(self, /) -> CodingContextStore"))
        .def_prop_ro("embedbank", [](const Sourceintake &self) { return self.embedbank.get(); },
                     nb::sig("def embedbank(self, /) -> Sourceembedbank"))
        .def_prop_ro("embedding_client", [](const Sourceintake &self) { return self.embedding_client.get(); },
                     nb::sig("def embedding_client(self, /) -> RemoteEmbeddingClient"))
        .def(
            "process_file_chunks",
            [](Sourceintake &self, nb::handle agent_id, nb::handle file_path, nb::handle chunks,
               nb::handle language, nb::handle session_id) -> nb::object {
                // Every argument is checked and converted here, with the GIL held, because the
                // intake below runs with the GIL released.
                std::string agent = tv::bind::arg_str(agent_id, "agent_id");
                std::string path = tv::bind::arg_str(file_path, "file_path");
                nb::list items = tv::bind::arg_list(chunks, "chunks");
                std::string lang = tv::bind::arg_str(language, "language");
                std::string session = tv::bind::arg_str(session_id, "session_id");
                tv::Array records = tv::bind::given_records(items);

                // Each Chosen uses the native implementation when the held object is our own type,
                // and otherwise the adapter that calls its Python methods. Both are locals that
                // parts refers to, so they live exactly as long as this call.
                tv::bind::Chosen<tv::coding::IntakeVectors, tv::coding::NativeIntakeVectors, PyCodeVectors> vectors;
                vectors.choose<tv::coding::Sourceembedbank>(self.embedbank.get(), tv::bind::kIntakeBankCalls);
                tv::bind::Chosen<tv::coding::IntakeStore, tv::coding::NativeIntakeStore, PyCodingStore> store;
                store.choose<tv::coding::CodingContextStore>(self.store.get(), tv::bind::kIntakeStoreWrites);

                tv::coding::IntakeParts parts{*store, *vectors, *self.client, tv::bind::python_sink()};
                // Only the converted strings and records cross into the GIL-free call; no Python
                // object is touched inside it.
                Value result = tv::bind::without_gil(
                    [&] { return tv::coding::process_file_chunks(parts, agent, path, std::move(records), lang, session); });
                // With a Python store, the adapter has kept the object that store returned, and
                // that object is handed back as it is. Otherwise the native result is converted to
                // a dict.
                return store.foreign() ? store.foreign()->file_chunks_result.take() : tv::bind::to_python(result);
            },
            nb::sig("def process_file_chunks(self, agent_id: str, file_path: str, chunks: list[dict], "
                    "language: str = 'auto', session_id: str = '') -> dict"),
            "agent_id"_a.none(), "file_path"_a.none(), "chunks"_a.none(), "language"_a.none() = "auto",
            "session_id"_a.none() = "")
        .def_static(
            "_enrich_keywords",
            [](nb::handle chunk) {
                // The chunk dict is changed in place: only its keywords entry is replaced with the
                // enriched list, and the same dict object is returned.
                tv::Object fields = chunk_fields(chunk);
                tv::coding::enrich_keywords(fields);
                tv::bind::set_item(chunk, "keywords", tv::bind::to_python(*fields.find("keywords")));
                return nb::borrow(chunk);
            },
            nb::sig("def _enrich_keywords(chunk: dict) -> dict"), "chunk"_a.none())
        .def(
            "_prepare_embedding_text",
            [](Sourceintake &, nb::handle chunk) {
                // self is not used; the text is built from the same seven fields that the other
                // two helpers read.
                return tv::bind::to_py_str(tv::coding::prepare_embedding_text(chunk_fields(chunk)));
            },
            nb::sig("def _prepare_embedding_text(self, chunk: dict) -> str"), "chunk"_a.none())
        .def_static(
            "_generate_qa_hints",
            [](nb::handle chunk) { return tv::bind::to_py_str_list(tv::coding::generate_qa_hints(chunk_fields(chunk))); },
            nb::sig("def _generate_qa_hints(chunk: dict) -> list[str]"), "chunk"_a.none());
}
