// An object store for tests that keeps what is staged and committed, in
// memory, and fails as told. Its steps select nothing: it serves one agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "layers/object_store_history.hpp"

namespace tv::fakes {

class RecordingHistory : public layers::AgentHistory {
public:
    std::function<void()> add_failure;     // thrown from add when set
    std::function<bool()> staged;          // has_staged's answer (or what it throws); true when unset
    std::function<Value()> commit_result;  // commit's answer (or what it throws)
    std::vector<std::string> added;        // the staged contents
    std::vector<std::string> commits;      // the commit messages
    std::vector<layers::CommitAnswer> answers;  // the answer each commit was asked for
    std::vector<std::string> steps;        // the agents selected, in order

    std::unique_ptr<Step> select(const std::string &agent_id) override {
        steps.push_back(agent_id);
        return std::make_unique<Step>();
    }
    void reset() override { added.clear(); }
    void add(const layers::StagedEntry &entry) override {
        if (add_failure) add_failure();
        added.push_back(entry.content);
    }
    bool has_staged() override { return staged ? staged() : true; }
    Value commit(const std::string &message, const std::optional<std::string> &,
                 layers::CommitAnswer answer) override {
        commits.push_back(message);
        answers.push_back(answer);
        return commit_result ? commit_result() : Value();
    }
    Value log(const Value &) override { return Value(); }
    int64_t log_length(const Value &limit) override {
        logged_limits.push_back(limit);
        return static_cast<int64_t>(commits.size());
    }
    std::vector<Value> logged_limits;  // the limits log_length was asked with
    Value export_state(const std::string &) override { return Value(); }
    Value diff(const std::string &, const std::string &) override { return Value(); }
};

}  // namespace tv::fakes
