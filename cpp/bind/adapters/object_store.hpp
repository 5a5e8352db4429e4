// An object store reached through Python: a caller's object, or our own
// class when the call cannot run it natively (a subclass, an operation set
// on the instance). The engines' object store interface and its locking are
// in layers/object_store_history.hpp.
//
// A step on it: while its `set_agent` is our own, our store's per-thread
// selection is made natively and no lock is held. Any other object may keep
// its selected agent as its own state, so the step holds the object's step
// lock, selects through its `set_agent`, and at the end selects again the
// agent its `agent_id` attribute reported before the step (nothing, when it
// reported no text); our subclass's own per-thread selection is put back as
// well.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bind/edge/host_ops.hpp"
#include "layers/object_store_history.hpp"

namespace tv::bind::adapters {

namespace nb = nanobind;

class PyObjectStore final : public layers::AgentHistory {
public:
    // Made with the GIL held.
    explicit PyObjectStore(nb::handle dag) : dag_(nb::borrow(dag)) {}

    bool truthy() override;
    std::unique_ptr<Step> select(const std::string &agent_id) override;
    void reset() override;
    // Names each of the entry's lists that is given, as the staging caller named it.
    void add(const layers::StagedEntry &entry) override;
    bool has_staged() override;  // the truth of its `index`
    // commit(message), or commit(message=, author=) when an author is given.
    Value commit(const std::string &message, const std::optional<std::string> &author,
                 layers::CommitAnswer answer) override;
    Value log(const Value &limit) override;
    int64_t log_length(const Value &limit) override;  // len(log(limit=limit))
    Value export_state(const std::string &sha) override;
    Value diff(const std::string &sha_a, const std::string &sha_b) override;

    // act(dag) as one step of the agent, with the GIL held, for a binding
    // that hands the object's answer back as it came.
    template <class Act>
    auto run(const std::string &agent_id, Act &&act) {
        return layers::in_step(*this, agent_id, [&] { return act(dag_); });
    }

private:
    class ObjectStep;

    Held dag_;
};

}  // namespace tv::bind::adapters
