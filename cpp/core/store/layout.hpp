// The layout the agent stores share below their root: "agents" with one
// folder per agent, an "index" folder and the store's "config.json". What
// else a store keeps there (a chunk registry, an index file) is its own.
#pragma once

#include <functional>
#include <string>

#include "core/store/root.hpp"
#include "core/value.hpp"

namespace tv::store {

inline constexpr const char *kAgentsDir = "agents";
inline constexpr const char *kIndexDir = "index";
inline constexpr const char *kConfigFile = "config.json";

// The layout's absolute paths, as the stores' accessors hand them out.
struct Layout {
    explicit Layout(const Root &disk);
    std::string root, agents, index, config;
};

// Creates the root with its missing parents, then "agents" and "index" in it
// when missing.
void make_layout_dirs(const Root &disk);

// Creates the folder `rel` when missing, without parents (as the host's
// mkdir(exist_ok=True)): a missing parent is an OSError ENOENT, a file or
// link in its place an OSError (EEXIST, ELOOP).
void make_folder(const Root &disk, const std::string &rel);

// The configuration read from "config.json"; when there is none, `fresh()`
// is written there first. Holds the root's lock.
Value load_config(const Root &disk, const std::function<Value()> &fresh);
// Writes `config` to "config.json", indented by 2; the whole text is made
// before the file is touched.
void save_config(const Root &disk, const Value &config);

}  // namespace tv::store
