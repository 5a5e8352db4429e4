// The memory store's lazy links and what it says of them.
#include <string>

#include "memory/recallbank_links.hpp"

namespace tv::memory {

namespace {

// Every message goes to stderr with the "[Recallbank]" prefix.
void say(Sink &sink, const std::string &line) { sink.stderr_line("[Recallbank] " + line); }

}  // namespace

// Does nothing when the store is already held or vectors are off. A LinkUnavailable turns vectors
// off, so later calls return at once; any other exception propagates.
void bind_vector_store_link(MemoryLinks &links, Sink &sink) {
    if (links.holds_vector_store() || !links.vectors_on()) return;
    try {
        links.bind_vector_store();
        say(sink, "Vector store initialized (singleton)");
    } catch (const LinkUnavailable &e) {
        say(sink, std::string("Vector store not available: ") + e.what());
        links.turn_vectors_off();
    }
}

// The callback lets the retriever bind the vector store on demand. A failure here is logged, but
// unlike the vector store it leaves vectors on, so a later call tries again.
void bind_retriever_link(MemoryLinks &links, Sink &sink) {
    if (links.holds_retriever() || !links.vectors_on()) return;
    try {
        links.bind_retriever([&] { bind_vector_store_link(links, sink); });
        say(sink, "Hybrid retriever initialized (singleton)");
    } catch (const LinkUnavailable &e) {
        say(sink, std::string("Hybrid retriever not available: ") + e.what());
    }
}

}  // namespace tv::memory
