// Circular dependency check: a module import graph over the agent's cached
// files, searched depth-first for imports that lead back onto the path.
#include <unordered_map>
#include <unordered_set>

#include "coding/sourcedesk/internal.hpp"

#include "core/lifetime.hpp"

namespace tv::coding::desk {

namespace {

struct Graph {
    std::vector<std::string> modules;  // in first-seen order
    std::unordered_map<std::string, std::vector<std::string>> neighbours;
};

// The module an import reaches: its first dotted part ("" for a relative one).
std::string first_part(const std::string &module) { return module.substr(0, module.find('.')); }

Graph build_graph(DeskStore &store, const std::string &agent_id, const Array &list) {
    Graph graph;
    // Lookups by path take the first record of that path, as the store's do.
    std::unordered_map<std::string, const Value *> first_of_path;
    for (const Value &record : list) first_of_path.try_emplace(record_path(record), &record);
    for (const Value &record : list) {
        const std::string name = module_name(vault::path_text(get_or_empty(record, "file_path")));
        auto [it, added] = graph.neighbours.try_emplace(name);
        if (added) graph.modules.push_back(name);
        // Files sharing a module name all add their imports to it.
        const Value imports = store.record_imports(agent_id, *first_of_path.at(record_path(record)));
        for (const Value &import : imports.as_array()) {
            const std::string &module = vault::text_of(*vault::as_record(import).find("module"), "split");
            std::string reached = first_part(module);
            // "utils" importing "utils.text" reaches into itself, not around a circle.
            if (reached == name && module.size() > reached.size()) continue;
            it->second.push_back(std::move(reached));
        }
    }
    return graph;
}

// Depth-first search with an explicit stack: every module visited once; an
// edge to a module on the current path records the cycle it closes.
Array find_cycles(const Graph &graph) {
    static const std::vector<std::string> &kNone = lifetime::immortal<const std::vector<std::string>>();
    Array cycles;
    std::unordered_set<std::string> visited;
    std::unordered_map<std::string, size_t> on_path;  // module -> position in `path`
    std::vector<std::string> path;
    struct Frame {
        const std::vector<std::string> *next;
        size_t at;
    };
    std::vector<Frame> frames;
    auto enter = [&](const std::string &node) {
        visited.insert(node);
        on_path.emplace(node, path.size());
        path.push_back(node);
        auto it = graph.neighbours.find(node);
        frames.push_back({it == graph.neighbours.end() ? &kNone : &it->second, 0});
    };
    for (const std::string &start : graph.modules) {
        if (visited.count(start)) continue;
        enter(start);
        while (!frames.empty()) {
            Frame &frame = frames.back();
            if (frame.at == frame.next->size()) {
                on_path.erase(path.back());
                path.pop_back();
                frames.pop_back();
                continue;
            }
            const std::string &neighbour = (*frame.next)[frame.at++];
            if (!visited.count(neighbour)) {
                enter(neighbour);
            } else if (auto it = on_path.find(neighbour); it != on_path.end()) {
                Array cycle(path.begin() + static_cast<std::ptrdiff_t>(it->second), path.end());
                cycle.emplace_back(neighbour);
                cycles.emplace_back(std::move(cycle));
            }
        }
    }
    return cycles;
}

}  // namespace

Value circular_dependency_check(DeskStore &store, const std::string &agent_id) {
    Graph graph;
    store.read_file_contexts(agent_id, [&](const Array &list) { graph = build_graph(store, agent_id, list); });
    Array cycles = find_cycles(graph);
    const bool circular = !cycles.empty();
    Object out;
    out.set("has_circular_deps", circular);
    out.set("cycles_found", Value(std::move(cycles)));
    out.set("graph_type", circular ? "DCG" : "DAG");
    out.set("module_count", Value(static_cast<long long>(graph.modules.size())));
    return Value(std::move(out));
}

}  // namespace tv::coding::desk
