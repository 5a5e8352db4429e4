// Rules texts that tell an AI coding client's agent to work through the
// coding tools, and the file of the client's project that each one goes into.
// Pure data: a set-up step outside the engine writes the files.
#pragma once

#include <array>
#include <string_view>

namespace tv::coding::clientcharter {

enum class RulesText { cursor, claude, gemini, windsurf, copilot };

// The Markdown text, every line ended by a line feed.
std::string_view rules_text(RulesText text);

struct ClientRules {
    std::string_view key;          // "cursor", "claude", ...
    std::string_view path;         // relative to the project root, "/" separated
    RulesText text;
    std::string_view mode;         // "create" or "append"
    std::string_view description;  // a label for people
};

// The supported clients, in the order they are offered.
const std::array<ClientRules, 5> &client_rules();

}  // namespace tv::coding::clientcharter
