// Embedding clients and vectors at the binding edge.
//
// Our own client (`RemoteEmbeddingClient` of tarvoline_mcp.brisol.embedding)
// is called natively; any other object that offers `embed` and `embed_batch`
// is wrapped in `adapters::PyEmbeddingClient`, which calls it through Python.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <vector>

#include "layers/embedding.hpp"

namespace tv::bind {

namespace nb = nanobind;

// The vector forms a caller's client may return: a list, or an object with
// tolist(), or any iterable of numbers; the memory vector store also takes
// an object that offers a `data` list.
enum class VectorForms { List, ListOrData };

// The native client behind a Python client object.
std::shared_ptr<layers::EmbeddingClient> native_embedding_client(nb::handle client,
                                                                 VectorForms forms = VectorForms::List);
// The client a vector store calls: the given one when it tests true, else the
// shared one from the `get_embedding_client` factory that `module` imported,
// caching below the store's root.
std::shared_ptr<layers::EmbeddingClient> store_embedding_client(nb::handle module, nb::handle given,
                                                                const std::string &root,
                                                                VectorForms forms = VectorForms::List);
// The client a builder or retriever holds: the given one when it tests
// true, else the vector store's `embedding_client` attribute.
nb::object given_or_bank_client(nb::handle given, nb::handle embedbank);
// Our own client behind a Python client object as it is, nullptr for any
// other object (a subclass or an instance override included).
std::shared_ptr<layers::HashedEmbeddingClient> our_embedding_client(nb::handle client);

// The Python object that a native client stands for.
nb::object python_embedding_client(const std::shared_ptr<layers::EmbeddingClient> &client);

// The Python object whose reference a client made by native_embedding_client
// holds (for a class's garbage-collector traverse); nullptr when none.
PyObject *embedding_client_reference(const std::shared_ptr<layers::EmbeddingClient> &client);

// A new Python list (floats) or the general value as Python data.
nb::object embedding_to_python(const Embedding &vector);
// The value as stored: a list of floats in the compact form, anything else
// converted as the JSON writer would take it.
Embedding embedding_from_python(nb::handle value);
// A vector client result as the vector stores turn it into a list: tolist()
// when the value offers it, else its `data` where `forms` takes that (either
// must give a list, or None), otherwise a list of the value's items.
Embedding embedding_from_result(nb::handle value, VectorForms forms);

// Numbers of a vector: our vector object, a list, a tuple or any iterable of
// numbers.
std::vector<double> numbers_from_python(nb::handle value);

}  // namespace tv::bind
