/*
 * Connects Python embedding clients to the engine. Our own client class, used as it is, is cast
 * natively to a shared pointer. Any other object is wrapped in PyEmbeddingClient, which calls its
 * `embed` and `embed_batch` through Python with the GIL taken. The conversion helpers move vectors
 * between Python and Embedding, keeping the compact float form when the value is exactly floats
 * and a general Value otherwise. python_embedding_client and embedding_client_reference lead from
 * a native client back to the Python object it stands for.
 */
#include "bind/adapters/embedding_client.hpp"

#include <nanobind/stl/shared_ptr.h>

#include <string>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gil.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/py_call.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/paths.hpp"

namespace tv::bind {

namespace {

// Takes a new reference from a C API call; a null pointer means that call has already set a Python
// error, which is raised here.
nb::list new_list(PyObject *steal) {
    if (!steal) throw nb::python_error();
    return nb::steal<nb::list>(steal);
}

// One vector of a batch result, as the ingestion pass stores it: tolist()
// when offered, and then exactly a list.
Embedding batch_vector(nb::handle value) {
    Held vector = Held::borrow(value);
    // An object offering tolist() is replaced by what that method returns; the borrowed reference
    // keeps the original alive until then.
    if (has_attr(vector, "tolist")) vector = call_method(vector, "tolist");
    // Only an exact list is accepted, so a list subclass fails with a TypeError naming its type.
    if (!PyList_CheckExact(vector.ptr()))
        throw tv::TypeError(tv::arg_type_message("vector", "list", tv::bind::type_name(vector)));
    return embedding_from_python(vector);
}

}  // namespace

namespace adapters {

// A Python object with `embed` and `embed_batch`, called with the GIL taken.
class PyEmbeddingClient final : public layers::ForeignEmbeddingClient {
public:
    PyEmbeddingClient(nb::object client, VectorForms forms) : client_(std::move(client)), forms_(forms) {}
    ~PyEmbeddingClient() override {
        // Dropped by a Python object's deallocation, also while the
        // interpreter shuts down (when Py_IsInitialized() is already false).
        if (PyThreadState_GetUnchecked()) {
            client_.reset();
            return;
        }
        if (!Py_IsInitialized()) {
            // After finalization the reference is leaked on purpose, because decrementing it would
            // touch a dead interpreter.
            client_.take().release();  // the interpreter is gone: nothing left to release to
            return;
        }
        HeldGil gil;
        client_.reset();
    }

    Embedding embed(std::string_view text) override {
        return call_foreign([&] { return embedding_from_result(call_method(client_, "embed", text), forms_); });
    }

    std::vector<Embedding> embed_batch(const std::vector<std::string> &texts) override {
        // The GIL is held for the whole batch: the call, the snapshot and every conversion.
        HeldGil gil;
        nb::tuple items;
        try {
            auto result = call_method(client_, "embed_batch", texts);
            // The snapshot fixes the returned items in a tuple, so the loop below sees a stable
            // count.
            items = snapshot(result);
        } catch (nb::python_error &e) {
            throw_foreign(e);
        }
        size_t returned = items.size();
        std::vector<Embedding> out;
        out.reserve(returned);
        for (size_t i = 0; i < returned; ++i) {
            try {
                out.push_back(batch_vector(items[i]));
            } catch (nb::python_error &e) {
                // Errors outside Exception leave as foreign errors. An ordinary one stops the
                // batch with EmbedBatchError, which carries the vectors made so far and the count
                // returned. For example, if the third of five vectors fails, the error holds two
                // vectors and the count five.
                if (!e.matches(PyExc_Exception)) throw_foreign(e);
                std::string text = exception_text(e);
                Held gone = taken(e);
                throw layers::EmbedBatchError(std::move(text), std::move(out), returned);
            } catch (const layers::ForeignError &) {
                throw;
            } catch (const std::exception &e) {
                // passes_on picks the C++ errors that cross unchanged; all others become the batch
                // error.
                if (tv::bind::passes_on(e)) throw;
                throw layers::EmbedBatchError(exception_text(e), std::move(out), returned);
            }
        }
        return out;
    }

    // The wrapped object's pointer, borrowed; the functions below use it to find the Python object
    // again.
    void *foreign_object() const override { return client_.ptr(); }

private:
    Held client_;
    VectorForms forms_;
};

}  // namespace adapters

std::shared_ptr<layers::HashedEmbeddingClient> our_embedding_client(nb::handle client) {
    // Returns nullptr unless `client` is our class with all three methods as it defines them.
    if (!native<layers::HashedEmbeddingClient>(client, {"embed", "embed_batch", "cosine_similarity"})) return nullptr;
    return nb::cast<std::shared_ptr<layers::HashedEmbeddingClient>>(client);
}

std::shared_ptr<layers::EmbeddingClient> native_embedding_client(nb::handle client, VectorForms forms) {
    if (auto ours = our_embedding_client(client)) return ours;
    return std::make_shared<adapters::PyEmbeddingClient>(nb::borrow(client), forms);
}

std::shared_ptr<layers::EmbeddingClient> store_embedding_client(nb::handle module, nb::handle given,
                                                                const std::string &root, VectorForms forms) {
    // The given client is used whenever it tests true in Python; None or any other false value
    // falls back to the factory, cached under root/.embedding_cache.
    if (truth(given)) return native_embedding_client(given, forms);
    nb::object factory = attr(module, "get_embedding_client");
    auto client = call_object(factory, nb::arg("cache_path") = to_py_str(paths::join(root, ".embedding_cache")));
    return native_embedding_client(client, forms);
}

nb::object given_or_bank_client(nb::handle given, nb::handle embedbank) {
    return truth(given) ? nb::borrow(given) : attr(embedbank, "embedding_client");
}

nb::object python_embedding_client(const std::shared_ptr<layers::EmbeddingClient> &client) {
    if (!client) return nb::none();
    // A wrapped client gives back its original object, and our own client gives its nanobind
    // wrapper. Any other native client has no Python counterpart and gives None.
    if (auto *foreign = dynamic_cast<layers::ForeignEmbeddingClient *>(client.get()))
        return nb::borrow(static_cast<PyObject *>(foreign->foreign_object()));
    if (auto ours = std::dynamic_pointer_cast<layers::HashedEmbeddingClient>(client))
        return nb::cast(ours);
    return nb::none();
}

PyObject *embedding_client_reference(const std::shared_ptr<layers::EmbeddingClient> &client) {
    if (!client) return nullptr;
    if (auto *foreign = dynamic_cast<layers::ForeignEmbeddingClient *>(client.get()))
        return static_cast<PyObject *>(foreign->foreign_object());
    // A shared pointer cast out of a Python object carries nanobind's py_deleter, whose `o` is the
    // object it keeps alive.
    if (auto *owner = std::get_deleter<nb::detail::py_deleter>(client)) return owner->o;
    return nullptr;
}

nb::object embedding_to_python(const Embedding &vector) {
    // A vector held in the general form converts its Value; only the float form is built here as a
    // fresh list.
    if (const Value *other = vector.other()) return to_python(*other);
    const std::vector<double> &floats = vector.floats();
    nb::list out = new_list(PyList_New(Py_ssize_t(floats.size())));
    for (size_t i = 0; i < floats.size(); ++i) {
        PyObject *item = PyFloat_FromDouble(floats[i]);
        if (!item) throw nb::python_error();
        // PyList_SET_ITEM takes over the new reference in the freshly made list.
        PyList_SET_ITEM(out.ptr(), Py_ssize_t(i), item);
    }
    return out;
}

Embedding embedding_from_python(nb::handle value) {
    std::vector<double> floats;
    // exact_floats is the fast path; when it declines, the value goes through the general
    // converter.
    if (exact_floats(value, floats)) return Embedding(std::move(floats));
    return Embedding::from_value(from_python(value));
}

Embedding embedding_from_result(nb::handle value, VectorForms forms) {
    Held list;
    if (has_attr(value, "tolist"))
        list = call_method(value, "tolist");
    else if (forms == VectorForms::ListOrData && has_attr(value, "data"))
        list = attr(value, "data");
    else
        return embedding_from_python(as_list(value));
    // A None from tolist() or `data` yields an Embedding of a null Value rather than an error.
    if (list.is_none()) return Embedding::from_value(Value());
    if (!PyList_CheckExact(list.ptr())) throw tv::bind::expected_type_error("list", list);
    return embedding_from_python(list);
}

std::vector<double> numbers_from_python(nb::handle value) {
    // Our own Embedding object in float form is copied out directly; any other form falls through
    // to iteration.
    if (const Embedding *vector = native<Embedding>(value))
        if (vector->is_floats()) return vector->floats();
    std::vector<double> out;
    if (exact_floats(value, out)) return out;
    // Any iterable is frozen into a tuple first, and each of its items must convert with
    // as_double.
    nb::tuple items = snapshot(value, "vector must be an iterable of numbers");
    out.reserve(items.size());
    for (nb::handle item : items) out.push_back(as_double(item));
    return out;
}

}  // namespace tv::bind
