#include "core/store/doc_cache.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "core/lifetime.hpp"
#include "core/store/write_ledger.hpp"

namespace tv::store {

namespace {

// More documents than the stores of a process touch in one burst of work;
// the least recently used beyond this are dropped.
constexpr size_t kMaxDocs = 32;

struct Slot {
    lifetime::Mutex m;
    std::optional<JsonDoc> doc;
    files::Stat stat;
    uint64_t used = 0;
};

}  // namespace

struct DocCache::Impl {
    using Slots = std::unordered_map<std::string, std::shared_ptr<Slot>>;
    lifetime::Mutex m;
    Slots slots;
    uint64_t tick = 0;

    // What a thread gone with the fork was changing is forgotten: the map, or
    // the document of a slot.
    void after_fork_child() noexcept {
        if (m.held_at_fork()) return lifetime::renew(slots);
        for (auto &[path, slot] : slots)
            if (slot->m.held_at_fork()) lifetime::renew(slot->doc);
    }
    lifetime::ForkHook fork_hook{this};

    std::shared_ptr<Slot> slot(const std::string &path) {
        std::lock_guard g(m);
        auto &s = slots[path];
        if (!s) s = std::make_shared<Slot>();
        return s;
    }

    Taken take(const Root &root, const std::string &rel);

    uint64_t next_tick() {
        std::lock_guard g(m);
        return ++tick;
    }

    // Drops the least recently used documents beyond the limit, and the slots
    // of paths that hold no document and that no call is using: a path's slot
    // is made again when it is next used. Never waits on a slot: one that is
    // busy is left for the next time.
    void trim() {
        std::lock_guard g(m);
        std::vector<std::pair<uint64_t, Slots::iterator>> held;
        for (auto it = slots.begin(); it != slots.end();) {
            auto here = it++;
            std::unique_lock sl(here->second->m, std::try_to_lock);
            if (!sl.owns_lock()) continue;
            if (here->second->doc) held.emplace_back(here->second->used, here);
            else drop_if_unused(here, sl);
        }
        if (held.size() <= kMaxDocs) return;
        std::sort(held.begin(), held.end(), [](auto &a, auto &b) { return a.first < b.first; });
        for (size_t i = 0; i + kMaxDocs < held.size(); ++i) {
            std::unique_lock sl(held[i].second->second->m, std::try_to_lock);
            if (!sl.owns_lock() || held[i].second->second->used != held[i].first) continue;
            held[i].second->second->doc.reset();
            drop_if_unused(held[i].second, sl);
        }
    }

    // With the map held: the map's reference is the only one, so no call can
    // be using the slot or get it but through the map.
    void drop_if_unused(Slots::iterator it, std::unique_lock<lifetime::Mutex> &sl) {
        if (it->second.use_count() != 1) return;
        sl.unlock();
        slots.erase(it);
    }
};

Value read_json_file(const Root &root, const std::string &rel) {
    std::string text = root.read(rel);
    // Text mode turns "\r\n" and "\r" into "\n" before the parser sees the text.
    if (std::memchr(text.data(), '\r', text.size())) text = files::universal_newlines(text);
    // The host decodes the whole file before it parses: undecodable bytes
    // are its error even where the text is also malformed JSON.
    try {
        return json::parse(text);
    } catch (json::ParseError &e) {
        files::decode_utf8_strict(text);
        e.file = root.full(rel);
        throw;
    } catch (const std::exception &) {
        files::decode_utf8_strict(text);
        throw;
    }
}

DocCache::DocCache() : impl_(new Impl) {}

DocCache &DocCache::shared() {
    static DocCache &cache = lifetime::immortal<DocCache>();  // stores may run during exit
    return cache;
}

Taken DocCache::take(const Root &root, const std::string &rel) {
    Taken out = impl_->take(root, rel);
    // No document comes back for this path: its slot need not stay.
    if (!out.container) impl_->trim();
    return out;
}

Taken DocCache::Impl::take(const Root &root, const std::string &rel) {
    Taken out;
    auto slot = this->slot(root.full(rel));
    std::unique_lock sl(slot->m);
    files::Stat before = root.stat(rel);
    if (slot->doc && files::same_file(slot->stat, before)) {
        out.exists = out.container = true;
        out.doc = std::move(*slot->doc);
        out.stat = before;
        slot->doc.reset();
        return out;
    }
    slot->doc.reset();
    if (before.kind == files::Kind::Missing) return out;
    Value parsed = read_json_file(root, rel);
    files::Stat after = root.stat(rel);
    out.exists = true;
    // Cache only what was read from one unchanged file.
    if (files::same_file(before, after)) out.stat = after;
    if (parsed.is_array() || parsed.is_object()) {
        out.container = true;
        out.doc = JsonDoc::as_read(std::move(parsed));
    } else {
        out.other = std::move(parsed);
    }
    return out;
}

// Needs no lock: a document given back is kept with the generation it was
// read at, and the next take, under the lock, trusts it only while the
// root's record still holds that generation.
void DocCache::give_back(const Root &root, const std::string &rel, JsonDoc doc, const files::Stat &stat) {
    if (stat.kind != files::Kind::Regular || stat.generation == ledger::kUnknown) return;
    auto slot = impl_->slot(root.full(rel));
    uint64_t tick = impl_->next_tick();
    {
        std::lock_guard sl(slot->m);
        if (slot->doc) return;  // someone saved a newer one meanwhile
        slot->doc = std::move(doc);
        slot->stat = stat;
        slot->used = tick;
    }
    impl_->trim();
}

void DocCache::save(const Root &root, const std::string &rel, JsonDoc doc) {
    auto slot = impl_->slot(root.full(rel));
    uint64_t tick = impl_->next_tick();
    {
        std::lock_guard sl(slot->m);
        slot->doc.reset();
        // Written an item at a time: the document keeps its items' texts,
        // and the whole file text is never held beside them.
        size_t size = 0;
        files::Stat st;
        try {
            st = root.write_pieces(rel, [&](const files::TextPut &put) { size = doc.render_pieces(put); });
        } catch (const json::DepthError &e) {
            throw json::DepthError(std::string(e.what()) + ": an item of " + root.full(rel) +
                                   " is nested deeper than " + std::to_string(JsonDoc::kMaxItemDepth) + " levels");
        }
        if (st.kind == files::Kind::Regular && st.size == size) {
            slot->doc = std::move(doc);
            slot->stat = st;
            slot->used = tick;
        }
    }
    impl_->trim();
}

void DocCache::forget_below(const std::string &prefix) {
    std::vector<std::shared_ptr<Slot>> hit;
    {
        std::lock_guard g(impl_->m);
        const std::string folder = prefix + "/";
        for (auto &[path, s] : impl_->slots)
            if (path.compare(0, folder.size(), folder) == 0) hit.push_back(s);
    }
    for (auto &s : hit) {
        std::lock_guard sl(s->m);
        s->doc.reset();
    }
}

size_t DocCache::paths() {
    std::lock_guard g(impl_->m);
    return impl_->slots.size();
}

}  // namespace tv::store
