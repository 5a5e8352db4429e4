// An object store as the engines use it: our own store called natively
// (NativeHistory) or any object a caller puts in its place, reached through
// the binding's adapter. The coding view keeps snapshots there, the memory
// store stages each memory and commits at a checkpoint.
//
// Every use is a step of one agent: `select` picks the agent for the calling
// thread, the step's calls read or change that agent's history, and the step
// gives the thread back the selection it had (in_step runs a step as a
// `finally` would).
//
// Locks, and when each is held:
// - a root's lock (the store layer's, in the process and through the file
//   lock): inside ObjectStore::commit and checkout only, from reading the
//   agent's head to moving it. Only our own code runs under it: no caller
//   code ever runs under a root's lock.
// - our store's mutex (ObjectStore::step_mutex, re-entrant): inside each of
//   its calls, and across a whole step of our store called natively, so no
//   other thread's step comes between the step's calls (a snapshot's reset,
//   adds and commit).
// - an object's step lock (ObjectStepLock): across a whole step of an object
//   whose selection may be its own state (a caller's stand-in, or our
//   subclass with its own `set_agent`), so "select, then act" on it is not
//   interleaved with another thread's step on the same object.
// - nothing across a step of our subclass called through Python while its
//   `set_agent` is ours: its selection is per thread, and its methods may
//   hand work to another thread that uses the store again.
// Both mutexes are waited for without the host's GIL. A step may call other
// caller code (the coding store's read inside a snapshot); that code must not
// wait for another thread's step on the same object store.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/lifetime.hpp"
#include "core/value.hpp"
#include "layers/object_store.hpp"

namespace tv::layers {

// What a commit's answer may be: whatever the store gives, or text or null
// only (any other answer is the host's TypeError, "Expected str, got int").
enum class CommitAnswer { as_given, text_or_null };

class AgentHistory {
public:
    virtual ~AgentHistory() = default;

    // One step's selection, held by its caller.
    class Step {
    public:
        virtual ~Step() = default;
        // Gives the thread its earlier selection back once the work is done;
        // what a caller's object raises then reaches the caller. A step left
        // without finish() gives it back when destroyed. Only the first call acts.
        virtual void finish() {}
    };

    // Whether the object store answers at all (a caller's object's truth).
    virtual bool truthy() { return true; }
    // Selects the agent for the calling thread's following calls until the
    // step ends; see in_step.
    [[nodiscard]] virtual std::unique_ptr<Step> select(const std::string &agent_id) = 0;

    virtual void reset() = 0;
    // A list left out is not named to the store; one given as null is named
    // as None, which our own store takes as not given.
    virtual void add(const StagedEntry &entry) = 0;
    // Whether entries wait for the next commit. A refusal of the store (a
    // history it cannot read: the host's ValueError from a caller's object,
    // raised while its `index` is read or tested) is a ValueError.
    virtual bool has_staged() = 0;
    // The new commit's id as the store gives it (of the kind `answer` lets
    // through), null when nothing was staged. A refusal of the store is a
    // ValueError, as in has_staged. Without `author` the store's default.
    virtual Value commit(const std::string &message, const std::optional<std::string> &author,
                         CommitAnswer answer) = 0;
    virtual Value log(const Value &limit) = 0;  // list or null; limit an integer of any size
    // The number of records log(limit) gives: the length of the store's
    // answer, whatever its kind (one without a length is the host's TypeError).
    virtual int64_t log_length(const Value &limit) = 0;
    virtual Value export_state(const std::string &sha) = 0;                      // dict or null
    virtual Value diff(const std::string &sha_a, const std::string &sha_b) = 0;  // dict or null
};

// `work()` as one step of the agent: the step is finished after the work,
// also when the work fails, as a `finally` would; what finishing raises then
// stands in place of the work's error.
template <class Work>
auto in_step(AgentHistory &history, const std::string &agent_id, Work &&work) {
    const std::unique_ptr<AgentHistory::Step> step = history.select(agent_id);
    try {
        if constexpr (std::is_void_v<decltype(work())>) {
            work();
            step->finish();
        } else {
            auto result = work();
            step->finish();
            return result;
        }
    } catch (...) {
        step->finish();  // once: a step that finished already does nothing here
        throw;
    }
}

// Our own object store, called natively.
class NativeHistory final : public AgentHistory {
public:
    explicit NativeHistory(ObjectStore &store) : store_(store) {}
    std::unique_ptr<Step> select(const std::string &agent_id) override;
    void reset() override { store_.reset(); }
    void add(const StagedEntry &entry) override;
    bool has_staged() override { return store_.has_staged(); }
    Value commit(const std::string &message, const std::optional<std::string> &author, CommitAnswer) override;
    Value log(const Value &limit) override;
    int64_t log_length(const Value &limit) override;
    Value export_state(const std::string &sha) override { return store_.export_state(sha); }
    Value diff(const std::string &sha_a, const std::string &sha_b) override { return store_.diff(sha_a, sha_b); }

private:
    ObjectStore &store_;
};

// A step's hold on one object whose selection may be its own state: a
// re-entrant mutex per object (named by its address, which the step keeps
// alive), kept while any step holds or waits for it. Waits in the
// constructor; made and destroyed on one thread.
class ObjectStepLock {
public:
    explicit ObjectStepLock(const void *object);
    ~ObjectStepLock();
    ObjectStepLock(const ObjectStepLock &) = delete;
    ObjectStepLock &operator=(const ObjectStepLock &) = delete;

private:
    const void *key_;
    lifetime::RecursiveMutex *mutex_;
};

}  // namespace tv::layers
