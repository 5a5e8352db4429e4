// tarvoline_mcp.brisol.example: a walk through the local memory API on one
// agent in eleven numbered steps, printing what every call returns. It runs
// as the main program (python -m tarvoline_mcp.brisol example); imported, it
// only puts the folder that holds `brisol` on the search path and imports
// LocalAPI.
#include <nanobind/nanobind.h>

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/script.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tv::bind::script;
using tv::bind::call_method;
using tv::bind::dict_set;
using tv::bind::to_py_str;

namespace {

// Relative to the working directory, so the data lands wherever the program is started; the
// closing line prints its absolute form through os.path.abspath.
constexpr const char *kDataFolder = "./.brisol_example";
// Inside the data folder, so the step 10 backup sits beside the stored memories; opening it for
// writing replaces any export from an earlier run.
constexpr const char *kExportPath = "./.brisol_example/export.json";
// Every call in the walk passes this one agent id, so all steps read and write the same agent's
// memories.
constexpr const char *kAgent = "demo-agent";

// The module, for its globals (LocalAPI, json, os), read at each use.
nb::handle g_module;

// Builds the three-key dict that add_memory receives: the two C strings become Python str, and the
// keyword list goes in as given.
nb::dict memory_input(const char *restatement, nb::list keywords, const char *topic) {
    nb::dict m;
    dict_set(m, "lossless_restatement", to_py_str(restatement));
    dict_set(m, "keywords", keywords);
    dict_set(m, "topic", to_py_str(topic));
    return m;
}

// Three entries for step 2; the first is built by hand because it also carries a "persons" key,
// which memory_input does not set.
nb::list first_memories() {
    nb::dict identity;
    dict_set(identity, "lossless_restatement", to_py_str("The user's name is Alex"));
    dict_set(identity, "keywords", text_list({"name", "Alex", "identity"}));
    dict_set(identity, "persons", text_list({"Alex"}));
    dict_set(identity, "topic", to_py_str("personal"));
    nb::list out;
    out.append(identity);
    out.append(memory_input("Alex prefers Python over JavaScript for backend development",
                            text_list({"Python", "JavaScript", "backend", "preference"}), "preferences"));
    out.append(memory_input("Alex is building an AI context storage system called brisol",
                            text_list({"project", "brisol", "AI", "context", "storage"}), "work"));
    return out;
}

// The names of a listing's nodes, as a list.
nb::list node_names(nb::handle listing) {
    nb::list names;
    // Names come out in the listing's own order, one per node.
    for (nb::handle node : tv::bind::iterate(item(listing, "nodes"))) names.append(item(node, "name"));
    return names;
}

// Steps 8a and 8b: the Found line and up to three hits.
void print_vector_hits(nb::handle found, const char *query, const char *score_key) {
    print(std::string("       Query: '") + query + "'");
    // A result without "search_type" is reported as "fallback".
    print("       Found: " + text(item(found, "count")) + " results (type: " +
          text(get(found, "search_type", to_py_str("fallback"))) + ")");
    // prefix(..., 3) keeps at most the first three hits; fewer are printed when fewer came back.
    for (nb::handle hit : tv::bind::iterate(prefix(item(found, "results"), 3))) {
        // Both fallbacks are evaluated before get_or runs, whatever it picks: "content" first,
        // then an empty string when that is absent as well.
        auto shown = get_or(hit, "lossless_restatement", get(hit, "content", to_py_str("")));
        // The score key depends on the search: 8a passes "hybrid_score" and 8b passes
        // "semantic_score"; the plain "score", then 0, stands in when the key is missing.
        auto score = get_or(hit, score_key, get(hit, "score", nb::int_(0)));
        // Three decimals for the score and the first 50 characters of the text; "..." is added
        // even when the text is shorter.
        print("         - [" + fixed(score, 3) + "] " + head(shown, 50) + "...");
    }
}

// Writes the step 10 backup as JSON with an indent of 2 to kExportPath.
void write_export(nb::handle backup) {
    // The text is made before the file is opened, so a value that JSON
    // cannot hold leaves the earlier export in place.
    auto body = call_method(tv::bind::attr(g_module, "json"), "dumps", backup, "indent"_a = 2);
    // Opened only after dumps has succeeded; the "w" mode truncates the old export at this point.
    auto file = call_method(tv::bind::import_module("builtins"), "open", kExportPath, "w");
    // The file is closed on both paths, and a failed write is rethrown after closing, so step 11
    // is not reached.
    try {
        call_method(file, "write", body);
    } catch (...) {
        call_method(file, "close");
        throw;
    }
    call_method(file, "close");
}

// Runs the eleven steps in order on one LocalAPI instance, and later steps depend on earlier ones:
// step 3 searches what step 2 added, step 7 commits it, and steps 9 and 10 summarise and export
// it.
void run_demo() {
    print(rule());
    print("Brisol Local - Example Usage");
    print(rule());
    // LocalAPI is read from the module's globals at call time, so it is whatever load bound there.
    auto api = call_method(g_module, "LocalAPI", kDataFolder);
    nb::str agent_id = to_py_str(kAgent);

    print("\n1. Starting session...");
    auto session = call_method(api, "session_start", agent_id);
    // Only the first 8 characters of the session id are shown.
    print("   Session started: " + head(item(session, "session_id"), 8) + "...");

    print("\n2. Adding memories...");
    auto added = call_method(api, "add_memory", agent_id, first_memories());
    print("   Added " + text(item(added, "count")) + " memories");
    nb::list short_ids;
    // Each entry id is cut to its first 8 characters before the list is printed.
    for (nb::handle id : tv::bind::iterate(item(added, "entry_ids"))) short_ids.append(prefix(id, 8));
    print("   Entry IDs: " + text(short_ids));

    print("\n3. Searching memories...");
    auto found = call_method(api, "search_memory", agent_id, "Python");
    print("   Found " + text(item(found, "count")) + " results for 'Python':");
    for (nb::handle hit : tv::bind::iterate(prefix(item(found, "results"), 3))) {
        nb::object shown = item(hit, "lossless_restatement");
        // A falsy restatement, whether empty or None, falls back to the hit's "content".
        if (!truth(shown)) shown = item(hit, "content");
        // Up to 60 characters of text and the score to two decimals.
        print("      - " + head(shown, 60) + "... (score: " + fixed(item(hit, "score"), 2) + ")");
    }

    print("\n4. Testing auto-remember...");
    // The third message holds no personal fact; its extracted_facts count is printed as returned,
    // like the other two.
    for (const char *message : {"My birthday is March 15th", "I love coffee in the morning",
                                "Just a random comment about the weather"}) {
        nb::str msg = to_py_str(message);
        auto remembered = call_method(api, "auto_remember", agent_id, msg);
        print("   '" + head(msg, 30) + "...' -> " + text(item(remembered, "extracted_facts")) + " facts extracted");
    }

    print("\n5. Browsing virtual file system...");
    // An empty path lists the root; "context" lists the context types below it.
    print("   Root folders: " + text(node_names(call_method(api, "list_dir", agent_id, ""))));
    print("   Context types: " + text(node_names(call_method(api, "list_dir", agent_id, "context"))));
    auto semantic = call_method(api, "list_dir", agent_id, "context/semantic");
    // Counts the nodes directly under context/semantic.
    print("   Semantic memories: " + std::to_string(tv::bind::length(item(semantic, "nodes"))) + " files");

    print("\n6. Getting agent statistics...");
    auto stats = call_method(api, "get_agent_stats", agent_id);
    nb::object memories = item(stats, "memories");
    print("   Total memories: " + text(item(memories, "total")));
    print("   - Episodic: " + text(item(memories, "episodic")));
    print("   - Semantic: " + text(item(memories, "semantic")));
    print("   - Procedural: " + text(item(memories, "procedural")));
    print("   Documents: " + text(item(stats, "documents")));
    print("   Checkpoints: " + text(item(stats, "checkpoints")));

    print("\n7. Testing version control...");
    auto commit_sha = call_method(api, "commit", agent_id, "Initial memory load");
    // A falsy commit result prints nothing; the same rule holds for the second commit.
    if (truth(commit_sha)) print("   Committed: " + head(commit_sha, 8));
    nb::list favourite;
    favourite.append(memory_input("User's favorite color is blue", text_list({"favorite", "color", "blue"}),
                                  "preferences"));
    // Its result is not read; the memory is added only so the second commit has something new to
    // record.
    call_method(api, "add_memory", agent_id, favourite);
    auto commit_sha_2 = call_method(api, "commit", agent_id, "Added favorite color");
    if (truth(commit_sha_2)) print("   Second commit: " + head(commit_sha_2, 8));
    auto history = call_method(api, "history", agent_id, "limit"_a = 5);
    // The count comes from the history itself, which the limit keeps to at most 5 entries.
    print("   History (" + std::to_string(tv::bind::length(history)) + " commits):");
    for (nb::handle entry : tv::bind::iterate(history))
        print("      - " + head(item(entry, "sha"), 8) + ": " + text(item(entry, "message")));

    print("\n8. Testing Vector Search...");
    // Vectors are switched on only here, so steps 3 to 7 ran without them.
    call_method(api, "enable_vectors", true);
    print("\n   8a. Hybrid Search (semantic + keyword):");
    print_vector_hits(call_method(api, "hybrid_search", agent_id, "user preferences programming"),
                      "user preferences programming", "hybrid_score");
    print("\n   8b. Semantic Search (vector similarity):");
    print_vector_hits(call_method(api, "semantic_search", agent_id, "what does the user enjoy"),
                      "what does the user enjoy", "semantic_score");
    print("\n   8c. Vector Storage Stats:");
    auto vectors = call_method(api, "get_vector_stats", agent_id);
    // Each stat has a default (0, "N/A", 0) for when the returned mapping lacks the key.
    print("       Vectors stored: " + text(get(vectors, "vector_count", nb::int_(0))));
    print("       Dimension: " + text(get(vectors, "dimension", to_py_str("N/A"))));
    print("       Cache size: " + text(get(vectors, "cache_size", nb::int_(0))));
    print("\n   8d. Context-Aware Answer:");
    const char *question = "What does user loves to have in morning?";
    auto answer = call_method(api, "get_context_answer", agent_id, question);
    print(std::string("       Query: '") + question + "'");
    print("       Sources found: " + text(item(answer, "source_count")));
    for (nb::handle source : tv::bind::iterate(prefix(item(answer, "sources"), 3)))
        print("         - " + head(item(source, "content"), 50) + "...");

    print("\n9. Getting memory summary...");
    auto summary = call_method(api, "memory_summary", agent_id);
    print("   Topics: " + text(item(summary, "topics")));
    print("   Total memories: " + text(item(summary, "total_memories")));

    print("\n10. Exporting memories...");
    auto backup = call_method(api, "export_memories", agent_id);
    // A backup with no "memories" key counts as an empty list.
    print("   Exported " + std::to_string(tv::bind::length(get(backup, "memories", nb::list()))) + " memories");
    print("   Export version: " + text(get(backup, "version", to_py_str("unknown"))));
    // A failure here propagates out of run_demo, so the session in step 11 is never ended.
    write_export(backup);
    print(std::string("   Saved to: ") + kExportPath);

    print("\n11. Ending session...");
    // The summary and key points are passed as keywords; the result's checkpoint_created flag is
    // printed as returned.
    auto ended = call_method(
        api, "session_end", agent_id, "conversation_summary"_a = "Demo session showing all Brisol features",
        "key_points"_a = text_list({"User's name is Alex", "Prefers Python for backend", "Building brisol project"}));
    print("   Session ended, checkpoint created: " + text(item(ended, "checkpoint_created")));

    print("\n" + rule());
    print("Demo Complete!");
    print(rule());
    print("\nData stored in: " + text(call_method(tv::bind::attr(tv::bind::attr(g_module, "os"), "path"), "abspath", kDataFolder)));
    print("\nYou can now:");
    print("  - Browse the JSON files to see stored data");
    print("  - Explore .brisol/ for version control objects");
    print("  - Run this script again to see persistence");
}

// Sets the module docstring and exposes run_demo as main().
void bind_names(nb::module_ m) {
    m.doc() =
        "\nBrisol Local - Example Usage\n\n"
        "This script demonstrates the core features of the local AI context storage system.\n";
    m.def("main", &run_demo, nb::sig("def main() -> None"));
}

void load(nb::module_ m) {
    // Set first, because run_demo reads LocalAPI, json and os through this handle.
    g_module = m;
    // json and os are needed by write_export and the closing abspath line, and sys by the path
    // change just below.
    for (const char *name : {"json", "os", "sys"}) m.attr(name) = import(name);
    // Every load puts the folder that holds `brisol` first on the search path.
    call_method(tv::bind::attr(m.attr("sys"), "path"), "insert", 0, package_parent(m));
    m.attr("LocalAPI") = import_from("brisol.api", "LocalAPI");
    // Runs the walk only when the module is the main program; a plain import stops after binding
    // LocalAPI.
    if (text(m.attr("__name__")) == "__main__") run_demo();
}

}  // namespace

TV_SCRIPT(example, bind_names, load)
