// tarvoline_mcp.clientcharter: the rules texts for the supported AI coding
// clients and the table of where each one goes. Data only.
#include <nanobind/nanobind.h>

#include <utility>

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "coding/clientcharter.hpp"

namespace nb = nanobind;
using tv::bind::dict_set;
using tv::bind::to_py_str;
using namespace tv::coding::clientcharter;

TV_MODULE(clientcharter, m) {
    // The constants in the order the module defines them; each entry of
    // CLIENT_RULES holds the very text object of its constant.
    const std::pair<const char *, RulesText> constants[] = {
        {"CURSOR_RULES", RulesText::cursor},   {"CLAUDE_RULES", RulesText::claude},
        {"GEMINI_RULES", RulesText::gemini},   {"WINDSURF_RULES", RulesText::windsurf},
        {"COPILOT_RULES", RulesText::copilot},
    };
    for (const auto &[name, text] : constants) m.attr(name) = to_py_str(rules_text(text));
    auto text_object = [&](RulesText text) -> nb::object {
        for (const auto &[name, t] : constants)
            if (t == text) return m.attr(name);
        throw std::logic_error("rules text without a constant");
    };

    nb::dict clients;
    for (const ClientRules &client : client_rules()) {
        nb::dict entry;
        dict_set(entry, "path", to_py_str(client.path));
        dict_set(entry, "content", text_object(client.text));
        dict_set(entry, "mode", to_py_str(client.mode));
        dict_set(entry, "description", to_py_str(client.description));
        dict_set(clients, to_py_str(client.key), entry);
    }
    m.attr("CLIENT_RULES") = clients;
    m.attr("SUPPORTED_CLIENTS") = clients.keys();
}
