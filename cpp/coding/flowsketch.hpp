// Code flow tree and symbol index of one source file's chunks.
#pragma once

#include <string_view>

#include "core/value.hpp"

namespace tv::coding::flowsketch {

// What ContextTreeBuilder().build(chunks, file_path) returns: the code flow
// record {"tree", "index"}, or {"error", "tree": null, "index": null} when a
// chunk cannot be read.
tv::Value build_code_flow(const tv::Value &chunks, std::string_view file_path);

}  // namespace tv::coding::flowsketch
