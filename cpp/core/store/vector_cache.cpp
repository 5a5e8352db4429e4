/*
 * Keeps parsed vector maps keyed by owner id and agent, each with the file stat it was kept as,
 * its measured byte size and a use tick from a counter. `find` lends a map out only while the
 * caller's stat still matches. `keep` replaces an entry, moves the byte total by the difference
 * and then trims the least recently used other entries. All state sits behind one mutex, and a
 * forked child resets it when that mutex was held at the fork.
 */
#include "core/store/vector_cache.hpp"

#include <atomic>
#include <functional>

#include "core/store/vector_file.hpp"

namespace tv::store {

VectorCache &VectorCache::shared() {
    static VectorCache &cache = lifetime::immortal<VectorCache>();  // stores may run during exit
    return cache;
}

void VectorCache::after_fork_child() noexcept {
    // Only a fork taken while the lock was held can leave the table half changed, so the child
    // renews it then and zeroes the byte total to match.
    if (!m_.held_at_fork()) return;
    lifetime::renew(held_);
    bytes_ = 0;
}

uint64_t VectorCache::new_owner() {
    static std::atomic<uint64_t> last{0};
    // Pre-increment starts the ids at 1, and the counter only grows, so an owner id is never
    // reused.
    return ++last;
}

size_t VectorCache::KeyHash::operator()(const Key &k) const noexcept {
    return std::hash<std::string>{}(k.agent) ^ (std::hash<uint64_t>{}(k.owner) * 0x9e3779b97f4a7c15ULL);
}

std::shared_ptr<VectorMap> VectorCache::find(uint64_t owner, const std::string &agent, const files::Stat &stat) {
    std::lock_guard g(m_);
    auto it = held_.find(Key{owner, agent});
    // A stale entry is left in place here; load_locked forgets it right after a miss.
    if (it == held_.end() || !files::same_file(it->second.stat, stat)) return nullptr;
    it->second.used = ++tick_;
    return it->second.map;
}

void VectorCache::keep(uint64_t owner, const std::string &agent, std::shared_ptr<VectorMap> map,
                       const files::Stat &stat) {
    // Measured before the lock: only the owner changes the map, under its root's lock.
    const size_t bytes = map->held_bytes();
    std::lock_guard g(m_);
    Key key{owner, agent};
    // A new key gets a Held with zero bytes, so the subtraction is a no-op; a replaced key first
    // takes its old size out of the total.
    Held &h = held_[key];
    bytes_ -= h.bytes;
    h.map = std::move(map);
    h.stat = stat;
    h.bytes = bytes;
    h.used = ++tick_;
    bytes_ += bytes;
    trim_locked(key);
}

void VectorCache::trim_locked(const Key &kept) {
    // With the default limit of 32 files, a 33rd entry evicts one other. The byte rule stops at
    // one entry, so the entry just kept may exceed the byte limit alone.
    while (held_.size() > limits_.files || (bytes_ > limits_.bytes && held_.size() > 1)) {
        auto oldest = held_.end();
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (!(it->first == kept) && (oldest == held_.end() || it->second.used < oldest->second.used)) oldest = it;
        // Only the kept entry is left, so nothing more can go.
        if (oldest == held_.end()) return;
        bytes_ -= oldest->second.bytes;
        held_.erase(oldest);
    }
}

void VectorCache::forget(uint64_t owner, const std::string &agent) {
    std::lock_guard g(m_);
    auto it = held_.find(Key{owner, agent});
    if (it == held_.end()) return;
    bytes_ -= it->second.bytes;
    held_.erase(it);
}

void VectorCache::forget_owner(uint64_t owner) {
    std::lock_guard g(m_);
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->first.owner != owner) {
            ++it;
            continue;
        }
        bytes_ -= it->second.bytes;
        it = held_.erase(it);
    }
}

std::vector<std::string> VectorCache::agents(uint64_t owner) const {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (const auto &[key, h] : held_)
        if (key.owner == owner) out.push_back(key.agent);
    return out;
}

size_t VectorCache::files() const {
    std::lock_guard g(m_);
    return held_.size();
}

size_t VectorCache::bytes() const {
    std::lock_guard g(m_);
    return bytes_;
}

}  // namespace tv::store
