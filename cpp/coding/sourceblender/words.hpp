// Word sets and the word scans that the retriever's query and chunk analysis share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tv::coding::blender {

struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A set of words that remembers the order in which they first came.
class WordSet {
public:
    // False when the word was already there.
    bool add(std::string_view word);
    bool contains(std::string_view word) const { return index_.find(word) != index_.end(); }
    const std::vector<std::string> &words() const { return words_; }
    size_t size() const { return words_.size(); }
    bool empty() const { return words_.empty(); }

private:
    std::vector<std::string> words_;
    std::unordered_set<std::string, TextHash, std::equal_to<>> index_;
};

// Calls `visit` with each word of the lower-cased text: each maximal run of
// a-z, 0-9 and "_" (what the host's findall of "[a-z0-9_]+" gives on
// text.lower()). ASCII text is lowered on the fly; other text is lowered
// whole first, since lowering may turn a non-ASCII letter into an ASCII one.
void for_each_word(std::string_view text, const std::function<void(std::string_view)> &visit);

// A 64-bit summary of the bytes of text.lower(): bit (b % 64) for each byte
// b. A needle holding a byte whose bit the text lacks cannot occur in it.
// Text that is not ASCII gives every bit (its lower-casing may add bytes).
uint64_t lowered_byte_bits(std::string_view text);

// True when `needle` occurs within text.lower() (`needle` being lower-case);
// `ascii` says whether the text is ASCII (text::is_ascii).
bool lowered_contains(std::string_view text, std::string_view needle, bool ascii);

}  // namespace tv::coding::blender
