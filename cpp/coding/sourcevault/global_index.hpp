// The global symbol index in memory: symbol -> list of normalized file paths,
// symbols in insertion order, paths in each list in insertion order.
//
// Besides the lists it keeps, per path, where the path is listed, so taking a
// file out touches only that file's symbols instead of walking the whole
// index, and the JSON text of each symbol, so saving re-renders only the
// symbols that changed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/files.hpp"
#include "core/value.hpp"

namespace tv::coding::vault {

class GlobalIndex {
public:
    GlobalIndex() = default;
    // From a JSON object of symbol -> list of path texts; anything else is a TypeError.
    static GlobalIndex from_value(const Value &index);
    Value to_value() const;

    size_t size() const { return live_.size(); }
    // Takes the first occurrence of `path` out of every list that holds it and
    // drops the symbols whose list became empty. Returns whether anything changed.
    bool remove_path(const std::string &path);
    // Appends `path` to the list of each symbol (a new symbol goes last),
    // unless the list already holds it.
    void add_path(const std::string &path, const std::vector<std::string> &symbols);

    // The index file's text: json.dump(index, indent=2).
    std::string render();
    // The same text handed to `put` a symbol at a time.
    void render_pieces(const files::TextPut &put);

    // Calls f(symbol, paths) for every symbol in order.
    template <class F>
    void for_each(F f) const {
        for (const Entry &e : entries_)
            if (e.alive) f(e.symbol, e.paths);
    }

private:
    struct Entry {
        std::string symbol;
        std::vector<std::string> paths;
        std::string text;  // rendered member text; empty = changed since
        bool alive = true;
    };
    uint32_t add_symbol(const std::string &symbol);
    void compact();

    std::vector<Entry> entries_;                                  // dropped symbols stay as dead slots until compact()
    std::unordered_map<std::string, uint32_t> live_;              // symbol -> entry
    std::unordered_map<std::string, std::vector<uint32_t>> where_;  // path -> entry per occurrence
    size_t dead_ = 0;
};

}  // namespace tv::coding::vault
