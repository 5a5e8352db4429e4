// The code retriever's Python object, shared by its module and the coding
// facade: a facade whose retriever is our own class as it is, over our own
// stores and client, runs the whole search in the engine.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "bind/adapters/sink.hpp"
#include "bind/edge/collaborator.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/store.hpp"
#include "coding/sourceblender/native.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "layers/embedding.hpp"

namespace tv::bind {

namespace nb = nanobind;

struct Sourceblender {
    Collaborator store, embedbank, embedding_client;
    std::shared_ptr<layers::HashedEmbeddingClient> native_client;  // when the client is our own
};

// What the code search reads through its store and its vector store.
inline constexpr std::initializer_list<const char *> kBlenderStoreReads = {"_load_agent_data"};
inline constexpr std::initializer_list<const char *> kBlenderBankReads = {"_load_vectors"};

// What a wholly native search runs on.
struct NativeRetriever {
    coding::CodingContextStore &store;
    coding::Sourceembedbank &bank;
    Held held_store, held_bank;  // keep the two alive for the call: the attributes may be set meanwhile
    std::shared_ptr<layers::HashedEmbeddingClient> client;  // held for the call
};

// The native parts of `retriever` when it is our own class as it is and
// everything it searches with is our own; nullopt otherwise.
inline std::optional<NativeRetriever> native_retriever(nb::handle retriever) {
    auto *ours = native<Sourceblender>(retriever, {"search"});
    if (!ours || !ours->native_client) return std::nullopt;
    Held held_store = ours->store.get(), held_bank = ours->embedbank.get();
    auto *store = native<coding::CodingContextStore>(held_store, kBlenderStoreReads);
    auto *bank = native<coding::Sourceembedbank>(held_bank, kBlenderBankReads);
    if (!store || !bank) return std::nullopt;
    return NativeRetriever{*store, *bank, std::move(held_store), std::move(held_bank), ours->native_client};
}

// The search result of `request`, searched in the engine with the GIL released.
inline Value search_natively(const NativeRetriever &native, const coding::blender::SearchRequest &request) {
    return without_gil([&] {
        return coding::blender::search_natively(native.store, native.bank, *native.client, python_sink(), request);
    });
}

}  // namespace tv::bind
