// The texts the keyword search reads from each memory, lowered once and kept
// together in one block of memory, so that a search walks them in order
// instead of visiting every record's scattered fields.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.hpp"
#include "core/value.hpp"

namespace tv::memory {

class SearchIndex {
public:
    struct Span {
        size_t offset = 0, length = 0;
    };
    struct Entry {
        size_t record;         // position in the memory list
        bool typed;            // memory_type is text
        Span type, body, topic;
        size_t keywords_begin, persons_begin, persons_end;  // into spans()
        double importance;
    };

    // The records of `memory_type` (every record when it is empty or absent),
    // read as the search reads them: a record whose fields are not what the
    // store writes fails with the host's error.
    static SearchIndex build(const Array &memories, const std::optional<std::string> &memory_type);

    const std::vector<Entry> &entries() const { return entries_; }
    std::string_view text(Span s) const { return std::string_view(arena_).substr(s.offset, s.length); }
    std::string_view span_text(size_t i) const { return text(spans_[i]); }

private:
    Span add(std::string_view s);
    Span add_lowered(std::string_view s, std::string &scratch);

    std::string arena_;
    std::vector<Span> spans_;  // keywords and persons of every entry
    std::vector<Entry> entries_;
};

// The index of every record of the memory list file at `path`, kept while the
// file is as `stat` describes it (the state the caller's list was read in).
// Null when the list holds a record the search cannot read, or the file
// cannot be told apart from a later state: the caller then builds its own.
std::shared_ptr<const SearchIndex> shared_search_index(const std::string &path, const files::Stat &stat,
                                                       const Array &memories);

}  // namespace tv::memory
