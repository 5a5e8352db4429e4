// Our object store: a durable, content-addressed, per-agent history of
// staged entries, kept in one folder (".brisol" under a store's root).
//
//   objects/ab/cdef...   immutable objects, named by the SHA-256 of their bytes
//   agents/<folder>/HEAD the newest commit of one agent
//
// Objects are compact JSON with sorted keys, so equal contents give equal
// names. A tree lists the entries of one commit, each with its own digest; a
// commit names its tree, its parent, the agent, message, author and time.
// A commit writes its tree and itself before it moves the agent's head, so a
// crash at any point leaves the previous head and everything it reaches
// readable. Files are reached through the store layer's root (atomic writes,
// links not followed from the store's own folder down) and a commit holds
// the root's lock, so processes that share the folder never lose a head
// update. What is staged for the next
// commit is held in memory, per agent.
//
// Each thread selects its own agent: `set_agent` holds for the calling
// thread's following calls, and a thread that has selected none uses the
// agent selected last by any thread ("default" at first), so one thread's
// use reads as if the selection were the object's. Threads that share one
// store for different agents thus never stage into, commit into or read from
// another agent's chain. Every call takes `step_mutex()` (re-entrant). A
// step of one of our stores on a thread's behalf selects through
// `StepSelection`, which gives the thread its own selection back when the
// step ends, so a store call never moves where the thread's own next calls
// land. How the engines use the store in steps, and which lock is held
// when: object_store_history.hpp.
//
// Entries are named for comparisons between commits: by the "file_path" or
// "entry_id" of their metadata when that is non-empty text, else by their
// digest. Staging an entry under a name already staged replaces it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/lifetime.hpp"
#include "core/store/root.hpp"
#include "core/value.hpp"

namespace tv::layers {

// The importance of an entry staged without one.
inline constexpr double kDefaultImportance = 0.5;

// One staged entry, as a caller hands it in. Optional lists stay out of the
// stored entry when they are not given.
struct StagedEntry {
    std::string content;
    std::string memory_type;
    Value importance;  // a number
    std::optional<Value> tags, keywords, persons;
    Value metadata;  // an object
};

class ObjectStore {
public:
    explicit ObjectStore(std::string root_path);

    const std::string &root_path() const { return root_path_; }

    // The agent that the calling thread's following calls read or change (see
    // above). Made on a thread inside one of its steps on this store (see
    // StepSelection), it holds for the rest of that step and that thread
    // only: what threads without a selection use is not moved by it.
    void set_agent(const std::string &agent_id);
    std::string agent() const;

    // One step's selection: from construction to destruction the calling
    // thread's calls use `agent_id`, and it stands as the latest selection
    // for threads that have selected none. Afterwards the thread's own
    // selection is what it was (none included), and the latest is as if the
    // step had not selected: a set_agent that another thread made meanwhile
    // stays, one that this thread made inside the step goes with it. Made and
    // destroyed on one thread; waiting on the store's mutex, so not with the GIL.
    class StepSelection {
    public:
        StepSelection(ObjectStore &store, const std::string &agent_id);
        ~StepSelection();
        StepSelection(const StepSelection &) = delete;
        StepSelection &operator=(const StepSelection &) = delete;

    private:
        ObjectStore &store_;
        std::optional<std::string> previous_;  // the thread's own selection before the step
        uint64_t step_;
    };

    // Held across a selection and the calls that follow it when they must be one step.
    // Waiting on it must not hold the GIL.
    lifetime::RecursiveMutex &step_mutex() const { return mu_; }

    // --- staging of the selected agent ---
    void add(const StagedEntry &entry);
    void reset();
    // Name -> entry digest of what is staged, in staging order.
    Value index() const;
    bool has_staged() const;

    // Commits what is staged for the selected agent and empties its staging;
    // returns the new commit's full id, or nullopt when nothing is staged.
    // `author` defaults to "agent:" + the agent id.
    std::optional<std::string> commit(const std::string &message, const std::optional<std::string> &author);

    // Up to `limit` commit records of the agent, newest first:
    // {"sha", "message", "author", "timestamp", "parent", "entry_count"}.
    Value log(int64_t limit) const;

    // The agent's state at a commit, named by its full id or a unique prefix
    // of at least 8 characters (lower-case hex only, else ValueError): the
    // commit record with "entries", or null when the agent has no such commit.
    Value export_state(const std::string &sha) const;
    // export_state, and the commit becomes the agent's head.
    Value checkout(const std::string &sha);
    // {"from", "to", "added", "removed", "changed", "unchanged"} between two
    // commits of the agent, or null when either is not one.
    Value diff(const std::string &sha_a, const std::string &sha_b) const;

    // The entry as it is stored and compared (keys in the order given above).
    static Value stored_entry(const StagedEntry &entry);
    // The name of an object or entry: SHA-256 of its compact JSON, keys sorted.
    static std::string digest(const Value &value);

    // The folder under "agents" of an agent id: letters, digits, "-" and "_"
    // kept (others become "_"), cut to 64, then "-" and 16 hex digits of the
    // id's SHA-256, so distinct ids never share a folder.
    static std::string agent_folder(std::string_view agent_id);
    // Lower-case hex of 8 to 64 digits; anything else is a ValueError.
    static void check_commit_id(std::string_view sha);

    // In a forked child: forgets what a thread gone with the fork was
    // changing (what was staged, the agent selected last).
    void after_fork_child() noexcept;

private:
    struct StagedRow {
        std::string name;
        Value entry;
        std::string digest;
    };
    struct Staged {
        std::vector<StagedRow> entries;
        std::map<std::string, size_t, std::less<>> positions;
    };

    // Object files, relative to the root.
    static std::string object_rel(std::string_view id);
    // Writes the object unless a file of its name already holds its bytes; a
    // damaged one is moved aside and replaced.
    void put_object(const std::string &bytes, const std::string &id) const;
    Value get_object(const std::string &id) const;  // verified against its name
    static std::string head_rel(const std::string &agent_id);
    std::optional<std::string> read_head(const std::string &agent_id) const;
    void write_head(const std::string &agent_id, const std::string &id) const;
    // The agent's commit that `sha` names (full or unique prefix), or nullopt.
    std::optional<std::string> resolve(const std::string &agent_id, const std::string &sha) const;
    std::optional<Value> agent_commit(const std::string &agent_id, const std::string &id) const;
    Value state_of(const std::string &id, const Value &commit) const;
    // The calling thread's agent; called with `mu_` held.
    std::string selected() const;
    // The calling thread's own selection on this store, if it made one.
    std::optional<std::string> own_selection() const;
    void set_own_selection(const std::optional<std::string> &agent_id) const;

    // A selection that others see as the latest: a plain one (step 0) or a
    // running step's.
    struct Latest {
        uint64_t step;
        std::string agent;
    };

    std::string root_path_;
    // The store's folder is its own, like an agent's folder: no link is
    // followed there, its parent may be one.
    store::Root root_;
    mutable lifetime::RecursiveMutex mu_;
    // The plain selection made last by any thread, then the running steps'
    // selections made after it, oldest first: the last is the latest.
    std::vector<Latest> latest_{{0, "default"}};
    uint64_t steps_ = 0;  // steps begun
    // Names this store among each thread's selections (object_store.cpp).
    const std::shared_ptr<void> identity_ = std::make_shared<char>();
    std::map<std::string, Staged, std::less<>> staged_;
    lifetime::ForkHook fork_hook_{this};
};

}  // namespace tv::layers
