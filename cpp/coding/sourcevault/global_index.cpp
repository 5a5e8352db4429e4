/*
 * Keeps the index as a vector of entry slots addressed by number, with `live_` mapping each live
 * symbol to its slot and `where_` mapping each path to one slot per occurrence of that path in a
 * list. `from_value` and `add_path` fill all three, and `remove_path` takes paths out again,
 * leaving dead slots behind. Every change to an entry's list clears its cached `text`, so
 * `render_pieces` rebuilds only those members and reuses the rest. Dead slots pile up until
 * `compact` renumbers the survivors, so slot numbers are only valid until the next removal.
 */
#include "coding/sourcevault/global_index.hpp"

#include <algorithm>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/json.hpp"

namespace tv::coding::vault {

// A path listed twice under one symbol is pushed twice to `where_`, one occurrence each, which
// `remove_path` depends on.
GlobalIndex GlobalIndex::from_value(const Value &index) {
    if (!index.is_object())
        throw TypeError("the global symbol index must be a JSON object of symbol -> list of file paths");
    GlobalIndex gi;
    for (const auto &[symbol, paths] : index.as_object()) {
        if (!paths.is_array())
            throw TypeError("the global symbol index must map every symbol to a list of file paths");
        uint32_t e = gi.add_symbol(symbol);
        for (const Value &p : paths.as_array()) {
            if (!p.is_string())
                throw TypeError("the global symbol index must map every symbol to a list of file paths");
            gi.entries_[e].paths.push_back(p.as_string());
            gi.where_[p.as_string()].push_back(e);
        }
    }
    return gi;
}

// Alive entries never share a symbol, because `add_symbol` appends only for a symbol missing from
// `live_`, so members can be pushed without a duplicate check.
Value GlobalIndex::to_value() const {
    Object out;
    out.reserve(live_.size());
    for_each([&](const std::string &symbol, const std::vector<std::string> &paths) {
        Array list;
        list.reserve(paths.size());
        for (const auto &p : paths) list.emplace_back(p);
        out.push_back_unchecked(symbol, Value(std::move(list)));
    });
    return Value(std::move(out));
}

uint32_t GlobalIndex::add_symbol(const std::string &symbol) {
    // The candidate slot is the current vector size: with 3 entries a new symbol gets slot 3, and
    // the push below makes that slot real.
    auto [it, fresh] = live_.try_emplace(symbol, static_cast<uint32_t>(entries_.size()));
    if (fresh) entries_.push_back(Entry{symbol, {}, {}, true});
    return it->second;
}

bool GlobalIndex::remove_path(const std::string &path) {
    auto it = where_.find(path);
    if (it == where_.end()) return false;
    std::vector<uint32_t> occurrences = std::move(it->second);
    where_.erase(it);
    // Sorting makes repeated slots adjacent. For `where_[p]` = {5, 2, 5} the order is {2, 5, 5}:
    // slots 2 and 5 each lose one `p`, and the second 5 stays listed in `where_`.
    std::sort(occurrences.begin(), occurrences.end());
    std::vector<uint32_t> remaining;  // a list may hold the path twice when loaded so
    for (size_t i = 0; i < occurrences.size(); ++i) {
        const uint32_t e = occurrences[i];
        if (i > 0 && occurrences[i - 1] == e) {
            remaining.push_back(e);
            continue;
        }
        Entry &entry = entries_[e];
        // The find cannot fail, because `where_` lists a slot only while that entry's list holds
        // the path.
        entry.paths.erase(std::find(entry.paths.begin(), entry.paths.end(), path));
        entry.text.clear();
        if (entry.paths.empty()) {
            entry.alive = false;
            live_.erase(entry.symbol);
            ++dead_;
        }
    }
    if (!remaining.empty()) where_[path] = std::move(remaining);
    // Compaction runs only past both limits: 65 dead with 60 live compacts, while 65 dead with 100
    // live waits.
    if (dead_ > 64 && dead_ > live_.size()) compact();
    return true;
}

void GlobalIndex::add_path(const std::string &path, const std::vector<std::string> &symbols) {
    std::vector<uint32_t> &listed = where_[path];
    // Seeded from the path's current slots, so a symbol that already lists the path, or appears
    // twice in `symbols`, adds nothing.
    std::unordered_set<uint32_t> holds(listed.begin(), listed.end());
    for (const std::string &symbol : symbols) {
        uint32_t e = add_symbol(symbol);
        if (!holds.insert(e).second) continue;
        entries_[e].paths.push_back(path);
        entries_[e].text.clear();
        listed.push_back(e);
    }
    // `operator[]` above created the entry even when nothing was added, for example when `symbols`
    // is empty.
    if (listed.empty()) where_.erase(path);
}

// Keeps the live entries in their order, along with their cached text, then rebuilds both maps
// from the new numbers.
void GlobalIndex::compact() {
    std::vector<Entry> kept;
    kept.reserve(live_.size());
    for (Entry &e : entries_)
        if (e.alive) kept.push_back(std::move(e));
    entries_ = std::move(kept);
    live_.clear();
    where_.clear();
    for (uint32_t i = 0; i < entries_.size(); ++i) {
        live_[entries_[i].symbol] = i;
        for (const auto &p : entries_[i].paths) where_[p].push_back(i);
    }
    dead_ = 0;
}

std::string GlobalIndex::render() {
    std::string out;
    render_pieces([&](std::string_view piece) { out += piece; });
    return out;
}

void GlobalIndex::render_pieces(const files::TextPut &put) {
    if (live_.empty()) return put("{}");
    put("{\n");
    bool first = true;
    // Each member is cached with its two-space indent. Symbol "f" with paths ["a"] becomes `  "f":
    // [` then `    "a"` then `  ]`, and `,\n` goes only between members.
    for (Entry &e : entries_) {
        if (!e.alive) continue;
        if (e.text.empty()) {
            e.text = "  ";
            json::write(Value(e.symbol), e.text);
            if (e.paths.empty()) {
                e.text += ": []";
            } else {
                e.text += ": [";
                for (size_t i = 0; i < e.paths.size(); ++i) {
                    e.text += i ? ",\n    " : "\n    ";
                    json::write(Value(e.paths[i]), e.text);
                }
                e.text += "\n  ]";
            }
            e.text.shrink_to_fit();  // kept for every symbol
        }
        if (!first) put(",\n");
        first = false;
        put(e.text);
    }
    put("\n}");
}

}  // namespace tv::coding::vault
