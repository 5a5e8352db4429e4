// tarvoline_mcp.brisol.findtrial: an end-to-end check of the local memory
// API's search. Loading the module runs it: four memories go into a fresh
// ./.brisol_search_test, five searches print what they find, and the folder
// is removed again.
#include <nanobind/nanobind.h>

#include "bind/edge/convert.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/script.hpp"

namespace nb = nanobind;
using namespace tv::bind::script;
using tv::bind::call_method;
using tv::bind::dict_set;
using tv::bind::call_object;
using tv::bind::to_py_str;

namespace {

constexpr const char *kAgent = "test";

struct TestMemory {
    const char *restatement;
    std::initializer_list<std::string_view> keywords;
    const char *topic;
};

const TestMemory kMemories[] = {
    {"I love coffee in the morning", {"coffee", "morning", "preference", "beverage"}, "preferences"},
    {"Alex is building an AI context storage system called brisol", {"project", "brisol", "AI", "storage"}, "work"},
    {"User prefers Python over JavaScript for backend development", {"Python", "JavaScript", "programming", "backend"},
     "preferences"},
    {"The user's favorite color is blue", {"color", "blue", "favorite"}, "preferences"},
};

// The heading names the question; the third search runs keywords instead.
struct Search {
    const char *heading, *query;
};

const Search kSearches[] = {
    {"\n1. Query: 'What does user love to have in morning?'", "What does user love to have in morning?"},
    {"\n2. Query: 'coffee morning'", "coffee morning"},
    {"\n3. Query: 'What is the user building?'", "building project brisol"},
    {"\n4. Query: 'Python programming'", "Python programming"},
    {"\n5. Query: 'favorite color'", "favorite color"},
};

void bind_names(nb::module_) {}

void load(nb::module_ m) {
    m.attr("sys") = import("sys");
    m.attr("os") = import("os");
    m.attr("parent_dir") = package_parent(m);
    call_method(tv::bind::attr(m.attr("sys"), "path"), "insert", 0, m.attr("parent_dir"));
    m.attr("LocalAPI") = import_from("brisol.api", "LocalAPI");
    m.attr("shutil") = import("shutil");

    // A folder left by an interrupted run goes first, so every run starts empty.
    m.attr("test_path") = "./.brisol_search_test";
    nb::object exists = tv::bind::attr(tv::bind::attr(m.attr("os"), "path"), "exists");
    if (truth(call_object(exists, m.attr("test_path")))) call_method(m.attr("shutil"), "rmtree", m.attr("test_path"));
    m.attr("api") = call_method(m, "LocalAPI", m.attr("test_path"));
    nb::object api = m.attr("api");

    print("Adding test memories...");
    for (const TestMemory &memory : kMemories) {
        nb::dict input;
        dict_set(input, "lossless_restatement", to_py_str(memory.restatement));
        dict_set(input, "keywords", text_list(memory.keywords));
        dict_set(input, "topic", to_py_str(memory.topic));
        nb::list one;
        one.append(input);
        call_method(api, "add_memory", kAgent, one);
    }

    print(rule());
    print("Search Tests");
    print(rule());
    for (const Search &search : kSearches) {
        print(search.heading);
        m.attr("results") = call_method(api, "search_memory", kAgent, search.query);
        nb::object results = m.attr("results");
        print("   Results: " + text(item(results, "count")));
        for (nb::handle r : tv::bind::iterate(item(results, "results"))) {
            m.attr("r") = r;
            print("   - " + head(item(r, "lossless_restatement"), 50) + "... (score: " + text(item(r, "score")) + ")");
        }
    }
    print("\n" + rule());
    print("Search tests complete!");

    // Something the searches called may have removed the folder already.
    if (truth(call_object(exists, m.attr("test_path")))) call_method(m.attr("shutil"), "rmtree", m.attr("test_path"));
}

}  // namespace

TV_SCRIPT(findtrial, bind_names, load)
