// The embedding client that the code-context and memory families call, and
// our own local implementation of it.
//
// An `EmbeddingClient` turns text into vectors. `HashedEmbeddingClient` is the
// default: it needs no network and no model. It hashes word and sub-word
// features of the text (identifiers split at "_" and at case changes) into a
// fixed number of dimensions and L2-normalises the result, so texts that share
// words and identifier pieces score higher than unrelated ones. Callers may
// hand the engine any other client; the binding wraps such objects in an
// adapter that implements this interface.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/embedding.hpp"
#include "core/errors.hpp"
#include "core/lifetime.hpp"
#include "core/value.hpp"

namespace tv::layers {

class EmbeddingClient {
public:
    virtual ~EmbeddingClient() = default;
    // One vector for one text. Throws on failure.
    virtual Embedding embed(std::string_view text) = 0;
    // One vector per text, in order. A client may return a different number of
    // vectors than texts; callers check. Throws when the call fails.
    virtual std::vector<Embedding> embed_batch(const std::vector<std::string> &texts) = 0;
};

// A client that stands for an object outside the engine (a caller's own),
// which the binding edge hands back as that object. Its destructor is out of
// line, so every module that links the core recognises the type.
class ForeignEmbeddingClient : public EmbeddingClient {
public:
    ~ForeignEmbeddingClient() override;
    virtual void *foreign_object() const = 0;
};

class HashedEmbeddingClient final : public EmbeddingClient {
public:
    static constexpr size_t kDimension = 384;
    static constexpr size_t kDefaultCacheCapacity = 2048;

    explicit HashedEmbeddingClient(std::string cache_path = "",
                                   size_t cache_capacity = kDefaultCacheCapacity);
    ~HashedEmbeddingClient() override;

    // Served from the cache of recent texts when possible.
    Embedding embed(std::string_view text) override;
    // Batch texts (chunk texts) are embedded once each and are not cached.
    std::vector<Embedding> embed_batch(const std::vector<std::string> &texts) override;

    size_t dimension() const { return kDimension; }
    const std::string &cache_path() const { return cache_path_; }
    size_t cache_size() const;
    bool cache_contains(std::string_view text) const;
    void clear_cache();

    // In a forked child: forgets what a thread gone with the fork was changing.
    void after_fork_child() noexcept;

    // The embedding itself, uncached: `kDimension` components, L2-normalised
    // and rounded to 6 decimals (short JSON text); all zeros for a text
    // without features.
    static std::vector<double> compute(std::string_view text);

private:
    void remember(std::string_view text, const Embedding &vector);

    std::string cache_path_;
    size_t capacity_;
    mutable lifetime::Mutex mutex_;
    // Least recently used first.
    std::list<std::pair<std::string, Embedding>> order_;
    std::unordered_map<std::string_view, decltype(order_)::iterator> entries_;
    lifetime::ForkHook fork_hook_{this};
};

// dot(a, b) / (|a| |b|); 0.0 when either vector is all zeros. Vectors of
// different lengths are a ValueError.
double cosine_similarity(std::span<const double> a, std::span<const double> b);
double vector_dot(std::span<const double> a, std::span<const double> b);
double vector_norm(std::span<const double> v);

}  // namespace tv::layers
