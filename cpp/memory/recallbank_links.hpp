// The memory store's lazy links to the memory vector store and the hybrid
// retriever: each is bound on first need while vectors are on, and what came
// of it is said on standard error. A vector store that cannot be had turns
// vectors off; a retriever that cannot be had leaves them on, and the
// searches fall back to keywords.
//
// The links and their objects live with the store object; the binding reads
// and sets them through MemoryLinks.
#pragma once

#include <functional>
#include <stdexcept>

#include "core/sink.hpp"

namespace tv::memory {

// A link's object cannot be had (its module or a part of it is missing); the
// text says why.
class LinkUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The store's switch and its two links as the store object holds them.
class MemoryLinks {
public:
    virtual ~MemoryLinks() = default;
    virtual bool vectors_on() = 0;
    virtual void turn_vectors_off() = 0;
    virtual bool holds_vector_store() = 0;
    virtual bool holds_retriever() = 0;
    // Make the object and hold it; LinkUnavailable when it cannot be had,
    // other errors reach the caller.
    virtual void bind_vector_store() = 0;
    // The retriever is built over the vector store link: `vector_store`
    // binds that one (as bind_vector_store_link) when the retriever needs it.
    virtual void bind_retriever(const std::function<void()> &vector_store) = 0;
};

// Binds the vector store link unless it holds an object or vectors are off.
void bind_vector_store_link(MemoryLinks &links, Sink &sink);
// Binds the retriever link unless it holds an object or vectors are off.
void bind_retriever_link(MemoryLinks &links, Sink &sink);

}  // namespace tv::memory
