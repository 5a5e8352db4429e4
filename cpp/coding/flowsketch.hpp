// Code flow tree and symbol index of one source file's chunks.
//
// A file's code chunk records become a code flow record: a two-level tree
// (a start node for the file, one processing node per chunk, an end node) and
// a symbol index map from every keyword and name of the chunks to the ids of
// the processing nodes that carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"

namespace tv::coding::flowsketch {

// What ContextTreeBuilder().build(chunks, file_path) returns: the code flow
// record {"tree", "index"}, or {"error", "tree": null, "index": null} when a
// chunk cannot be read. Throws tv::TypeError naming `chunks` when `chunks` is
// not an array, as build does.
tv::Value build_code_flow(const tv::Value &chunks, std::string_view file_path);

// A short form of a chunk's content for its node: the trimmed first line,
// with a docstring line that follows it, cut at `max_length` characters.
std::string truncate_content(std::string_view content, int64_t max_length = 500);

// The file name that the start node shows: the last component of the path.
std::string file_label(std::string_view file_path);

// "python", "javascript", "typescript", "html" or "other", by extension.
std::string detect_language(std::string_view file_path);

// A new flow node id: the first 8 characters of a version 4 UUID.
std::string new_node_id();

// --- Path retrieval on plain records ------------------------------------
// Errors are the host's: tv::KeyError for a node without "type", "content",
// "line" or "id"; tv::TypeError for a child that is not an object or an id
// that is not text.

// The chains of node summaries {"type", "content", "line"} from the root of
// `tree` down to each flow node that `index` holds for `query`, one chain per
// id found. `index` is the flat symbol index map that build returns, or the
// nested form {"key", "value", "left", "right"}.
tv::Value retrieve_path(const tv::Value &tree, const tv::Value &index, std::string_view query);

// The chain of node summaries from `node` down to the first node (depth
// first) whose id is `target_id`; nullopt when no node of the subtree has it.
std::optional<tv::Value> find_path_to_node(const tv::Value &node, std::string_view target_id);

// The id list of the nested index node form for `key` ([] when absent).
tv::Value search_bst_dict(const tv::Value &node, std::string_view key);

}  // namespace tv::coding::flowsketch
