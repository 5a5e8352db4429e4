// The ingestion builder's Python object, shared by its module and the coding
// facade: a facade whose builder is our own class as it is, over our own
// stores, runs the ingestion pass in the engine.
#pragma once

#include <nanobind/nanobind.h>

#include <initializer_list>
#include <memory>
#include <optional>

#include "bind/edge/args.hpp"
#include "bind/edge/collaborator.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "layers/embedding.hpp"

namespace tv::bind {

namespace nb = nanobind;

struct Sourceintake {
    Collaborator store, embedbank, embedding_client;
    std::shared_ptr<layers::EmbeddingClient> client;
};

// What the ingestion pass calls on its store and on its vector store.
inline constexpr std::initializer_list<const char *> kIntakeStoreWrites = {"cache_chunk", "store_file_chunks"};
inline constexpr std::initializer_list<const char *> kIntakeBankCalls = {"get_vector", "add_vector_raw"};

// A caller's own chunk list as the ingestion pass takes it: dicts only.
inline Array given_records(nb::handle chunks) {
    nb::tuple items = snapshot(chunks);
    Array records;
    records.reserve(items.size());
    for (nb::handle chunk : items) {
        if (!PyDict_CheckExact(chunk.ptr())) throw TypeError(arg_type_message("chunk", "dict", tv::bind::type_name(chunk)));
        records.push_back(from_python(chunk));
    }
    return records;
}

// What a wholly native ingestion pass runs on.
struct NativeBuilder {
    coding::CodingContextStore &store;
    coding::Sourceembedbank &bank;
    Held held_store, held_bank;  // keep the two alive for the call: the attributes may be set meanwhile
    std::shared_ptr<layers::EmbeddingClient> client;  // held for the call
};

// The native parts of `builder` when it is our own class as it is over our
// own stores; nullopt otherwise.
inline std::optional<NativeBuilder> native_builder(nb::handle builder) {
    auto *ours = native<Sourceintake>(builder, {"process_file_chunks"});
    if (!ours) return std::nullopt;
    Held held_store = ours->store.get(), held_bank = ours->embedbank.get();
    auto *store = native<coding::CodingContextStore>(held_store, kIntakeStoreWrites);
    auto *bank = native<coding::Sourceembedbank>(held_bank, kIntakeBankCalls);
    if (!store || !bank) return std::nullopt;
    return NativeBuilder{*store, *bank, std::move(held_store), std::move(held_bank), ours->client};
}

}  // namespace tv::bind
