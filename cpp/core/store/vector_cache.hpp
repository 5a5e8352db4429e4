// Parsed vectors files kept for every vector store of the process, bounded
// as the document cache is: the least recently used maps beyond a number of
// files or of bytes are dropped, so a process that meets many agents keeps
// only those it works with.
//
// Each map is owned by one VectorFiles (an owner id) and used only under its
// root's lock; the cache only lends it out. A map is handed out shared, so
// one dropped while its owner still works with it (another store of the
// process made room) lives until that work ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files.hpp"
#include "core/lifetime.hpp"

namespace tv::store {

class VectorMap;

class VectorCache {
public:
    struct Limits {
        size_t files;
        size_t bytes;
    };
    static constexpr Limits kDefaultLimits{32, size_t(128) << 20};

    static VectorCache &shared();
    explicit VectorCache(Limits limits = kDefaultLimits) : limits_(limits) {}
    VectorCache(const VectorCache &) = delete;
    VectorCache &operator=(const VectorCache &) = delete;

    // A new owner id, never given out before.
    static uint64_t new_owner();

    // The map kept for the owner's agent when it was kept as the file `stat`
    // (files::same_file); null otherwise.
    std::shared_ptr<VectorMap> find(uint64_t owner, const std::string &agent, const files::Stat &stat);
    // Keeps the map as read or written as the file `stat`, the most recently
    // used; drops the least recently used others beyond the limits. The map
    // just kept stays even when it alone is over the bytes.
    void keep(uint64_t owner, const std::string &agent, std::shared_ptr<VectorMap> map, const files::Stat &stat);
    void forget(uint64_t owner, const std::string &agent);
    void forget_owner(uint64_t owner);
    // The agents kept for the owner, in no particular order.
    std::vector<std::string> agents(uint64_t owner) const;

    size_t files() const;
    size_t bytes() const;

    // In a forked child: forgets what a thread gone with the fork was changing.
    void after_fork_child() noexcept;

private:
    struct Key {
        uint64_t owner;
        std::string agent;
        bool operator==(const Key &) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key &k) const noexcept;
    };
    struct Held {
        std::shared_ptr<VectorMap> map;
        files::Stat stat;
        size_t bytes = 0;
        uint64_t used = 0;
    };
    void trim_locked(const Key &kept);

    const Limits limits_;
    mutable lifetime::Mutex m_;
    std::unordered_map<Key, Held, KeyHash> held_;
    size_t bytes_ = 0;
    uint64_t tick_ = 0;
    lifetime::ForkHook fork_hook_{this};
};

}  // namespace tv::store
