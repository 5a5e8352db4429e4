// The write sequences' collaborators when they are our own object store and
// memory vector store, called natively.
#include <mutex>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "layers/object_store.hpp"
#include "memory/embedbank.hpp"
#include "memory/recallbank_writes.hpp"

namespace tv::memory {

// Each call selects the agent and acts on it as one step of the shared store;
// the calling thread's own selection is back afterwards.
void NativeMemoryHistory::add(const std::string &agent_id, const layers::StagedEntry &entry) {
    std::lock_guard step(dag_.step_mutex());
    const layers::ObjectStore::StepSelection selection(dag_, agent_id);
    dag_.add(entry);
}

Value NativeMemoryHistory::commit_staged(const std::string &agent_id, const std::string &message) {
    std::lock_guard step(dag_.step_mutex());
    const layers::ObjectStore::StepSelection selection(dag_, agent_id);
    try {
        return commit_if_staged(dag_.has_staged(), [&] {
            std::optional<std::string> id = dag_.commit(message, std::nullopt);
            return id ? Value(*id) : Value();
        });
    } catch (const json::ParseError &e) {
        // A history file that does not read is the host's ValueError, as the others below.
        throw ValueError(e.what());
    } catch (const json::DecodeError &e) {
        throw ValueError(e.what());
    } catch (const files::UnicodeDecodeError &e) {
        throw ValueError(host_error_text(e));
    }
}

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
