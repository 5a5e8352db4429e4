// The manager's rules for the memory inputs it hands the store.
#include "core/errors.hpp"
#include "memory/recallsteward.hpp"

namespace tv::memory::steward {

const char *StewardRules::text_key(bool has_restatement, bool restatement_is_null, bool has_content) {
    if (has_restatement && !restatement_is_null) return "lossless_restatement";
    if (has_content) return "content";
    return has_restatement ? "lossless_restatement" : nullptr;
}

Value StewardRules::input_default(std::string_view key) {
    // Inputs are facts the caller states: "semantic" where the store's own default is "episodic".
    if (key == "memory_type") return Value("semantic");
    if (key == "keywords" || key == "persons" || key == "entities") return Value(Array{});
    if (key == "topic") return Value("");
    if (key == "importance") return Value(0.5);
    if (key == "metadata") return Value(Object{});
    throw KeyError(std::string(key));
}

}  // namespace tv::memory::steward
