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
        if (!dag_.has_staged()) return Value();
        std::optional<std::string> id = dag_.commit(message, std::nullopt);
        return id ? Value(*id) : Value();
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

}  // namespace tv::memory
