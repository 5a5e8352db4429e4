// tarvoline_mcp.brisol.banktrial: a self-test of the memory store's vector
// storage and searches. As the main program (python -m tarvoline_mcp.brisol
// banktrial) it fills a store under ./.brisol_test_data, runs four tests,
// prints what they find and asks whether to remove the test data; imported,
// it only makes `brisol` importable and imports LocalRecallbank.
#include <nanobind/nanobind.h>

#include <exception>

#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/script.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tv::bind::script;
using tv::bind::call_method;
using tv::bind::call_object;
using tv::bind::to_py_str;

namespace {

// Relative to the working directory; both the store's root and the cleanup use this path.
constexpr const char *kDataFolder = "./.brisol_test_data";

// The module, for its globals (LocalRecallbank, TEST_AGENT_ID, Path, ...), read at each use.
nb::handle g_module;

// Read from the module at each call, so a function or name rebound on the module is the one the
// tests use.
nb::object global(const char *name) { return tv::bind::attr(g_module, name); }

void banner(const char *title) {
    print("\n" + rule());
    print(title);
    print(rule());
}

// Each field goes to one keyword of the store's add_memory: content, lossless_restatement,
// keywords and topic.
struct TestMemory {
    const char *content, *restatement;
    std::initializer_list<std::string_view> keywords;
    const char *topic;
};

// Five memories, added in this order by the first test.
const TestMemory kMemories[] = {
    {"My name is Sarah", "The user introduced themselves as Sarah", {"name", "Sarah", "introduction"},
     "personal information"},
    {"User likes Python programming", "Sarah enjoys programming in Python", {"Python", "programming", "preferences"},
     "technical preferences"},
    {"User's favorite color is blue", "Sarah mentioned that her favorite color is blue",
     {"color", "blue", "favorite", "preferences"}, "personal preferences"},
    {"I work at Northwind", "Sarah works as a software engineer at Northwind company",
     {"work", "Northwind", "software engineer", "job"}, "employment"},
    {"User prefers dark mode", "Sarah prefers using dark mode theme in applications",
     {"dark mode", "theme", "preferences", "UI"}, "UI preferences"},
};

tv::bind::Held test_recallbank_with_vectors() {
    banner("Test 1: Memory Store with Vector Search");
    // `root_path` and `enable_vectors` are passed by keyword; the store is created under the test
    // folder with vectors on.
    auto store = call_object(global("LocalRecallbank"), "root_path"_a = kDataFolder, "enable_vectors"_a = true);
    print("\u2713 Memory store created");
    print("  Root path: " + text(tv::bind::attr(store, "root_path")));
    print("  Vectors enabled: " + text(tv::bind::attr(store, "enable_vectors")));
    // std::size over the array gives 5, so the line reads "Adding 5 test memories...".
    print("\n  Adding " + std::to_string(std::size(kMemories)) + " test memories...");
    for (const TestMemory &memory : kMemories) {
        auto entry_id = call_method(store, "add_memory", "agent_id"_a = global("TEST_AGENT_ID"),
                                          "content"_a = memory.content, "lossless_restatement"_a = memory.restatement,
                                          "keywords"_a = text_list(memory.keywords), "topic"_a = memory.topic);
        // The id returned by add_memory is shown cut down by head to 8 characters, followed by the
        // memory's topic.
        print("  \u2713 Added: " + head(entry_id, 8) + "... - " + memory.topic);
    }
    return store;
}

void test_keyword_search(nb::object store) {
    banner("Test 2: Keyword Search");
    for (const char *query :
         {"Python programming", "What is Sarah's favorite color?", "dark mode preferences", "Where does Sarah work?"}) {
        print(std::string("\n  Query: '") + query + "'");
        // The agent id and the query are positional and top_k is a keyword, so at most three hits
        // come back for each query.
        auto results = call_method(store, "search_memory", global("TEST_AGENT_ID"), query, "top_k"_a = 3);
        // An empty or false result prints one line and moves on to the next query.
        if (!truth(results)) {
            print("    No results found");
            continue;
        }
        int i = 0;
        for (nb::handle r : tv::bind::iterate(results)) {
            // A hit without lossless_restatement shows an empty text; a hit without a score shows
            // 0.
            std::string shown = head(get(r, "lossless_restatement", to_py_str("")), 50);
            print("    " + std::to_string(++i) + ". [" + fixed(get(r, "score", nb::int_(0)), 3) + "] " + shown + "...");
        }
    }
}

void print_hybrid_hits(nb::handle results) {
    if (!truth(results)) {
        print("    No results found");
        return;
    }
    int i = 0;
    for (nb::handle r : tv::bind::iterate(results)) {
        std::string shown = head(get(r, "lossless_restatement", to_py_str("")), 50);
        auto hybrid = get(r, "hybrid_score", nb::int_(0));
        auto semantic = get(r, "semantic_score", nb::int_(0));
        auto keyword = get(r, "keyword_score", nb::int_(0));
        std::string number = "    " + std::to_string(++i) + ". [";
        // A hit whose hybrid_score is missing or zero is printed with its plain score and marked
        // as the keyword fallback; otherwise all three scores are shown.
        if (truth(hybrid))
            print(number + "H:" + fixed(hybrid, 3) + " S:" + fixed(semantic, 3) + " K:" + fixed(keyword, 3) + "] " +
                  shown + "...");
        else
            print(number + "score:" + fixed(get(r, "score", nb::int_(0)), 3) + "] " + shown + "... (keyword fallback)");
    }
}

void test_hybrid_search(nb::object store) {
    banner("Test 3: Hybrid Search (Semantic + Keyword)");
    for (const char *query : {"user's programming language preference", "personal details about the user",
                              "what theme does the user like", "employment information"}) {
        print(std::string("\n  Query: '") + query + "'");
        // An error the host classes under Exception is printed for this query and the next query
        // runs; any other error, such as KeyboardInterrupt, leaves the test.
        try {
            print_hybrid_hits(
                call_method(store, "hybrid_search_memory", global("TEST_AGENT_ID"), query, "top_k"_a = 3));
        } catch (const std::exception &e) {
            if (!tv::bind::is_python_error(e, PyExc_Exception)) throw;
            print("    Error: " + text(tv::bind::python_error_value(e)));
            print("    (Hybrid search may require numpy and a working embedding API)");
        }
    }
}

void test_vector_stats(nb::object store) {
    banner("Test 4: Vector Statistics");
    try {
        // The stats object is printed as its text form, whatever the store returns.
        auto stats = call_method(store, "get_vector_stats", global("TEST_AGENT_ID"));
        print("  Vector stats: " + text(stats));
    } catch (const std::exception &e) {
        if (!tv::bind::is_python_error(e, PyExc_Exception)) throw;
        print("  Error getting stats: " + text(tv::bind::python_error_value(e)));
    }
}

void cleanup_test_data() {
    nb::object shutil = import("shutil");
    // A folder that does not exist is left alone and nothing is printed.
    auto test_path = call_object(global("Path"), kDataFolder);
    if (truth(call_method(test_path, "exists"))) {
        call_method(shutil, "rmtree", test_path);
        print("\n\u2713 Test data cleaned up");
    }
}

void run_tests() {
    // The tests are called through the module's globals, so a test function rebound on the module
    // is what main runs.
    auto store = call_object(global("test_recallbank_with_vectors"));
    call_object(global("test_keyword_search"), store);
    call_object(global("test_hybrid_search"), store);
    call_object(global("test_vector_stats"), store);
    print("\n" + rule());
    print("  All tests completed!");
    print(rule());
}

// Asked whatever happened before, also while an interruption passes through.
// Input at its end (no terminal) answers no, and the line says so.
void offer_cleanup() {
    print("\n[Note: Test data is in .brisol_test_data/]");
    tv::bind::Held response;
    try {
        // The host's own `input`, so the prompt and the reply use its standard streams.
        response = call_method(tv::bind::import_module("builtins"), "input", "Clean up test data? (y/n): ");
    } catch (const std::exception &e) {
        // Only EOFError counts as the end of input; an interruption while waiting still
        // propagates.
        if (!tv::bind::is_python_error(e, PyExc_EOFError)) throw;
        print("n (end of input: test data kept)");
        return;
    }
    // The reply is stripped and lower-cased, so " Y " counts as yes; any other reply keeps the
    // data.
    if (text(call_method(call_method(response, "strip"), "lower")) == "y") call_object(global("cleanup_test_data"));
}

void run_main() {
    print("\n" + rule());
    print("  Brisol Local - Vector Storage Engine Tests");
    print(rule());
    // Holds an error that is not a host Exception (an interruption, a C++ error) until the cleanup
    // question has been asked; it is then rethrown.
    std::exception_ptr passing;
    try {
        run_tests();
    } catch (const std::exception &e) {
        if (tv::bind::is_python_error(e, PyExc_Exception)) {
            auto error = tv::bind::python_error_value(e);
            print("\n\u2717 Test failed with error: " + text(error));
            // Prints the failure with its traceback after the one-line summary; the cleanup
            // question still follows.
            call_method(import("traceback"), "print_exception", error);
        } else {
            passing = std::current_exception();
        }
    }
    offer_cleanup();
    if (passing) std::rethrow_exception(passing);
}

void bind_names(nb::module_ m) {
    m.doc() =
        "\nTest script for Brisol Local Vector Storage Engine\n\n"
        "Tests:\n"
        "1. Remote embedding client\n"
        "2. Local vector store\n"
        "3. Hybrid search\n"
        "4. Integration with memory store\n";
    m.def("test_recallbank_with_vectors", &test_recallbank_with_vectors,
          nb::sig("def test_recallbank_with_vectors() -> LocalRecallbank"),
          "Test the memory store with vector search capabilities.");
    m.def("test_keyword_search", &test_keyword_search, "store"_a,
          nb::sig("def test_keyword_search(store: LocalRecallbank) -> None"), "Test keyword-based search.");
    m.def("test_hybrid_search", &test_hybrid_search, "store"_a,
          nb::sig("def test_hybrid_search(store: LocalRecallbank) -> None"),
          "Test hybrid search combining semantic and keyword.");
    m.def("test_vector_stats", &test_vector_stats, "store"_a,
          nb::sig("def test_vector_stats(store: LocalRecallbank) -> None"), "Test vector statistics.");
    m.def("cleanup_test_data", &cleanup_test_data, nb::sig("def cleanup_test_data() -> None"),
          "Clean up test data.");
    m.def("main", &run_main, nb::sig("def main() -> None"));
}

void load(nb::module_ m) {
    // Set first, because global() reads every name through it.
    g_module = m;
    m.attr("sys") = import("sys");
    m.attr("os") = import("os");
    m.attr("Path") = import_from("pathlib", "Path");
    // The absolute folder that holds this module.
    auto brisol_path = call_method(tv::bind::attr(call_object(global("Path"), m.attr("__file__")), "parent"), "absolute");
    m.attr("brisol_path") = brisol_path;
    // The folder that holds `brisol` goes first on the search path unless it is already there.
    nb::object holder = to_py_str(text(tv::bind::attr(brisol_path, "parent")));
    nb::object search_path = tv::bind::attr(m.attr("sys"), "path");
    // Inserted at position 0 only when absent, so loading the module again does not add the folder
    // twice.
    if (!truth(call_method(search_path, "__contains__", holder))) call_method(search_path, "insert", 0, holder);
    // Imported only after the search path is set, since the import depends on it.
    m.attr("LocalRecallbank") = import_from("brisol", "LocalRecallbank");
    m.attr("TEST_AGENT_ID") = "test-vector-agent";
    // The tests run only when the module is loaded as the main program; a plain import stops here.
    if (text(m.attr("__name__")) == "__main__") run_main();
}

}  // namespace

TV_SCRIPT(banktrial, bind_names, load)
