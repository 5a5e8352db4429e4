// The retriever's fixed vocabulary: stop words, broad-answer words, the file
// extensions that make a query token a file name, and the concept and
// synonym maps that widen a query by one level.
#pragma once

#include <span>
#include <string_view>

namespace tv::coding::blender {

struct WordEntry {
    std::string_view word;
    std::span<const std::string_view> related;
};

// Each list in a fixed order (the order carries no meaning).
std::span<const std::string_view> stop_words();
std::span<const std::string_view> broad_intent_signals();
std::span<const std::string_view> file_extensions();
std::span<const WordEntry> concept_map();
std::span<const WordEntry> synonym_map();

bool is_stop_word(std::string_view word);
bool is_broad_signal(std::string_view word);
bool is_file_extension(std::string_view lowered_extension);
// The related words of a key (matched exactly, with case); empty when it is none.
std::span<const std::string_view> concept_words(std::string_view word);
std::span<const std::string_view> synonyms(std::string_view word);

// The chunk type that a type word of the query names ("functions" ->
// "function"); empty when the word names none.
std::string_view type_named_by(std::string_view word);

}  // namespace tv::coding::blender
