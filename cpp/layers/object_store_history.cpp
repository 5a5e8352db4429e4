// Our object store as the engines use it, and the step lock of an object
// whose selection is its own state.
#include "layers/object_store_history.hpp"

#include <map>
#include <mutex>

#include "core/integers.hpp"

namespace tv::layers {

namespace {

// Our store held across the step, its agent selected for the step's thread.
struct NativeStep final : AgentHistory::Step {
    NativeStep(ObjectStore &store, const std::string &agent_id) : held(store.step_mutex()), selection(store, agent_id) {}
    std::unique_lock<lifetime::RecursiveMutex> held;
    ObjectStore::StepSelection selection;
};

// The lock of each object that steps hold or wait for.
struct StepMutexes {
    struct Entry {
        lifetime::RecursiveMutex mutex;
        size_t users = 0;
    };
    lifetime::Mutex guard;  // held briefly, never while waiting for an entry
    std::map<const void *, Entry> entries;

    // What threads gone with the fork held is forgotten: the whole map when
    // one was changing it, else each entry one of them held (those that
    // waited for it were gone too). An entry the forking thread holds stays.
    void after_fork_child() noexcept {
        if (guard.held_at_fork()) return lifetime::renew(entries);
        for (auto it = entries.begin(); it != entries.end();)
            it = it->second.mutex.held_at_fork() ? entries.erase(it) : std::next(it);
    }
    lifetime::ForkHook fork_hook{this};
};

StepMutexes &step_mutexes() {
    static auto &mutexes = lifetime::immortal<StepMutexes>();  // threads may use it during exit
    return mutexes;
}

}  // namespace

std::unique_ptr<AgentHistory::Step> NativeHistory::select(const std::string &agent_id) {
    return std::make_unique<NativeStep>(store_, agent_id);
}

void NativeHistory::add(const StagedEntry &entry) {
    // As our add's Python face takes a list given as None: not given.
    StagedEntry given = entry;
    for (std::optional<Value> *list : {&given.tags, &given.keywords, &given.persons})
        if (*list && (*list)->is_null()) list->reset();
    store_.add(given);
}

Value NativeHistory::commit(const std::string &message, const std::optional<std::string> &author, CommitAnswer) {
    std::optional<std::string> id = store_.commit(message, author);  // text or null, as every answer may be
    return id ? Value(*id) : Value();
}

Value NativeHistory::log(const Value &limit) { return store_.log(integers::saturated(limit)); }

int64_t NativeHistory::log_length(const Value &limit) {
    return static_cast<int64_t>(log(limit).as_array().size());
}

ObjectStepLock::ObjectStepLock(const void *object) : key_(object) {
    StepMutexes &all = step_mutexes();
    {
        std::lock_guard g(all.guard);
        StepMutexes::Entry &entry = all.entries[key_];
        ++entry.users;
        mutex_ = &entry.mutex;
    }
    mutex_->lock();
}

ObjectStepLock::~ObjectStepLock() {
    mutex_->unlock();
    StepMutexes &all = step_mutexes();
    std::lock_guard g(all.guard);
    auto it = all.entries.find(key_);
    // A child forked while the map was changing has made it afresh.
    if (it != all.entries.end() && --it->second.users == 0) all.entries.erase(it);
}

}  // namespace tv::layers
