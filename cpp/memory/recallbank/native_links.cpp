// The write sequences' memory vector store when it is our own, called natively.
#include "memory/embedbank.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::memory {

void NativeMemoryVectors::add(const std::string &agent_id, const std::string &memory_id, const std::string &text) {
    bank_.add_memory_vector(agent_id, memory_id, text);
}

void NativeMemoryVectors::remove(const std::string &agent_id, const std::string &memory_id) {
    bank_.delete_vector(agent_id, memory_id);
}

namespace {

// Each text embedded when it is added (the client may be a caller's: no lock
// is held then), all stored with one write at the end, each only while its
// memory still reads as the text embedded.
class EmbeddedThenStored final : public MemoryVectors::Batch {
public:
    EmbeddedThenStored(LocalEmbedbank &bank, std::string agent_id) : bank_(bank), agent_id_(std::move(agent_id)) {}
    void add(const std::string &memory_id, const std::string &text) override {
        if (std::optional<Embedding> vector = bank_.embed_for_add(text)) {
            embedded_.emplace_back(memory_id, std::move(*vector));
            texts_.push_back(text);
        }
    }
    void finish() override {
        if (!embedded_.empty()) bank_.put_memory_vectors(agent_id_, embedded_, texts_);
        embedded_.clear();
        texts_.clear();
    }

private:
    LocalEmbedbank &bank_;
    std::string agent_id_;
    LocalEmbedbank::Updates embedded_;
    std::vector<std::string> texts_;
};

}  // namespace

std::unique_ptr<MemoryVectors::Batch> NativeMemoryVectors::batch(const std::string &agent_id) {
    return std::make_unique<EmbeddedThenStored>(bank_, agent_id);
}

}  // namespace tv::memory
