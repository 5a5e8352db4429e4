// The keyword share of a chunk's score: IDF-weighted overlap with credit for
// concept expansions, and the name, summary, content, route, type,
// parent-class and word-pair signals.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "coding/sourceblender/chunk_index.hpp"
#include "coding/sourceblender/query.hpp"
#include "core/host_math.hpp"
#include "core/value.hpp"

namespace tv::coding::blender {

class KeywordSignals {
public:
    // Document frequencies count the candidate chunks (`is_candidate` by
    // chunk of the index, `candidates` of them); `records` is the list the
    // index was built from (route patterns are looked for in the content).
    KeywordSignals(const ChunkIndex &index, const Array &records, const QueryPlan &plan,
                   const std::vector<uint8_t> &is_candidate, size_t candidates);

    // The eight signals of a candidate chunk, added in order and capped at
    // 1.0; 0.0 when the query has no keywords.
    double score(uint32_t chunk) const;

private:
    // Words looked for within a text, by the pair of bytes they start with:
    // each place of the text is checked against the few words that could
    // start there.
    class Needles {
    public:
        void add(std::string_view word);
        bool any_within(std::string_view text) const;

    private:
        static uint16_t pair(char a, char b) {
            return static_cast<uint16_t>(static_cast<unsigned char>(a) << 8 | static_cast<unsigned char>(b));
        }
        std::vector<bool> starts_ = std::vector<bool>(1 << 16);  // pairs that start a word
        std::unordered_map<uint16_t, std::vector<std::string_view>> by_start_;
        std::vector<bool> singles_ = std::vector<bool>(1 << 8);  // words of one byte
        bool everywhere_ = false;                                // the empty word is one of them
    };

    // What the postings tell about one chunk.
    struct Overlap {
        hostmath::FloatSum idf_sum;  // over the original keywords it holds
        uint32_t original = 0;       // original keywords in its scoring bag
        uint32_t expanded = 0;       // other query keywords in its scoring bag
        uint32_t in_summary = 0;     // original keywords among its summary words
        uint32_t in_content = 0;     // original keywords among its content words
    };

    const ChunkIndex &index_;
    const Array &records_;
    const QueryPlan &plan_;
    double idf_total_ = 1.0;
    std::vector<Overlap> overlap_;
    std::unordered_set<std::string_view> query_words_;
    std::vector<uint64_t> route_bytes_;  // lowered_byte_bits of each route pattern
    Needles all_words_;
    Needles long_words_;  // of 4 characters or more
    std::unordered_set<std::string_view> named_types_;
};

}  // namespace tv::coding::blender
