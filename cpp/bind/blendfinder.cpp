// tarvoline_mcp.brisol.blendfinder: the adaptive memory retriever over the
// memory vector store's hybrid search.
//
// The retrieval and its rules are the engine's (memory/blendfinder/). The
// retriever's steps are methods, so a subclass may replace any of them: a
// replaced one is handed to the engine as a hook that calls the instance.
// Our own vector store, as it is, is searched natively over the memory list
// read once per retrieval; any other store object with the three search
// methods through them. Hits stay the store's Python objects throughout
// (bind/adapters/hits.hpp), and every result is a new list.
#include <nanobind/nanobind.h>

#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/adapters/hits.hpp"
#include "bind/blendfinder/hits.hpp"
#include "bind/blendfinder/store_search.hpp"
#include "bind/blendfinder/time_range.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/collaborator.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "memory/blendfinder.hpp"
#include "memory/blendfinder/depth.hpp"
#include "memory/blendfinder/record.hpp"
#include "memory/blendfinder/retrieval.hpp"
#include "memory/embedbank.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tv::bind::blendfinder;
using tv::bind::call_method;
using tv::bind::call_object;
using tv::bind::checked;
using tv::bind::to_py_str_list;
using tv::bind::truth;
using tv::bind::adapters::PyHits;
using tv::memory::LocalEmbedbank;

namespace {

// Given to make_dataclass, so the RetrievalConfig class reports this module as its own.
constexpr const char *kModule = "tarvoline_mcp.brisol.blendfinder";
constexpr const char *kEmbeddingModule = "tarvoline_mcp.brisol.embedding";

// The retriever holds nothing but its vector store and its configuration.
struct Retriever {
    // Both are listed in the type's gc_slots, so the host's garbage collector sees the references
    // they hold.
    tv::bind::Collaborator embedbank, config;
};

// --- query analysis -----------------------------------------------------------

nb::object time_filter_to_python(const std::optional<engine::TimeFilter> &filter) {
    // No filter becomes None; otherwise a dict of its three text fields.
    if (!filter) return nb::none();
    nb::dict out;
    tv::bind::dict_set(out, "type", tv::bind::to_py_str(filter->type));
    tv::bind::dict_set(out, "start", tv::bind::to_py_str(filter->start));
    tv::bind::dict_set(out, "end", tv::bind::to_py_str(filter->end));
    return out;
}

// A record the analysis steps pass on, as a dict.
struct PyRecord {
    nb::dict out;
    // lay_out_analysis builds the record only through set and empty_list, so the record is a plain
    // dict.
    void set(const char *name, nb::handle value) { tv::bind::dict_set(out, name, value); }
    nb::object empty_list() const { return nb::list(); }
};

nb::dict analysis_record(nb::handle keywords, nb::handle persons, nb::handle time_filter, nb::handle complexity,
                         nb::handle query) {
    PyRecord record;
    engine::lay_out_analysis(record, keywords, persons, time_filter, complexity, query);
    return record.out;
}

bool in_stopwords(nb::handle stopwords, const std::string &word) {
    // Membership test against whatever collection the instance's `_get_stopwords` returned.
    return tv::bind::contains(stopwords, tv::bind::to_py_str(word));
}

// The analysis of a retriever that replaced any of its analysis steps: the
// engine's analysis calls all three through the instance, and the record
// keeps what they gave.
nb::object analyze_through_steps(nb::handle self, nb::handle query) {
    // time_filter starts as None, so the record holds None when the time step never runs or finds
    // nothing; complexity stays empty until its step runs.
    tv::bind::Held time_filter = tv::bind::Held::borrow(Py_None), complexity;
    nb::list keywords, persons;
    engine::AnalysisSteps steps;
    steps.stopwords = [&] {
        // The stopword collection is fetched once for each analysis; the predicate keeps it alive
        // for as long as the engine uses it.
        auto words = call_method(self, "_get_stopwords");
        return [words](const std::string &word) { return in_stopwords(words, word); };
    };
    steps.time_filter = [&](const std::string &lowered) -> std::optional<engine::TimeFilter> {
        time_filter = call_method(self, "_extract_time_filter", lowered);
        if (time_filter.is_none()) return std::nullopt;
        // The engine learns only that a filter exists; the step's own object is what goes into the
        // record.
        return engine::TimeFilter{};
    };
    steps.complexity = [&](std::string_view, const std::vector<std::string> &k, const std::vector<std::string> &p,
                           const std::optional<engine::TimeFilter> &) {
        // The engine's keyword and person lists become host lists, which go to the complexity step
        // and then into the record.
        keywords = to_py_str_list(k);
        persons = to_py_str_list(p);
        complexity = call_method(self, "_estimate_complexity", query, keywords, persons, time_filter);
        // The record keeps the step's own value; the engine's figure is not read.
        return plain_score(complexity).value_or(engine::kDefaultComplexity);
    };
    // The lambdas fill keywords, persons, time_filter and complexity as the engine calls them; the
    // engine's own result is not kept.
    engine::analyze_query(tv::bind::from_py_str(query), steps);
    return analysis_record(keywords, persons, time_filter, complexity, query);
}

nb::object analyze_query(nb::handle self, nb::handle query) {
    // Replacing any one of the three steps sends the whole analysis through the instance.
    if (!tv::bind::own_step<Retriever>(self, "_get_stopwords") ||
        !tv::bind::own_step<Retriever>(self, "_extract_time_filter") ||
        !tv::bind::own_step<Retriever>(self, "_estimate_complexity"))
        return analyze_through_steps(self, query);
    // All three steps are our own, so the engine analyses the query alone and its values fill the
    // record.
    engine::QueryAnalysis analysis = engine::analyze_query(tv::bind::from_py_str(query));
    return analysis_record(to_py_str_list(analysis.keywords), to_py_str_list(analysis.persons),
                           time_filter_to_python(analysis.time_filter), nb::float_(analysis.complexity), query);
}

// The host's arithmetic for the depth formula: its unbounded integers and
// any kind of number as the complexity, with the host's own errors.
struct HostDepth {
    using Int = nb::object;
    using Real = nb::object;

    // One rich comparison in the host's own rules, with the host's own errors, for the engine's
    // depth formula.
    static nb::object rich(nb::handle x, nb::handle y, int op) { return tv::bind::compared(x, y, op); }
    Int one() const { return nb::int_(1); }
    // The complexity weight, as a host float.
    Real unit() const { return nb::float_(engine::kComplexityWeight); }
    Real add(nb::handle x, nb::handle y) const { return tv::bind::add(x, y); }
    Real times(nb::handle x, nb::handle y) const { return tv::bind::multiply(x, y); }
    // The integer 3 times x, in host integers with no overflow.
    Int triple(nb::handle x) const { return tv::bind::multiply(nb::int_(3), x); }
    Int trunc(nb::handle x) const { return tv::bind::as_int(x); }
    bool less(nb::handle x, nb::handle y) const { return truth(rich(x, y, Py_LT)); }
    bool greater(nb::handle x, nb::handle y) const { return truth(rich(x, y, Py_GT)); }
};

// The analysis's complexity (or its default) widening base_k.
nb::object compute_dynamic_k(nb::dict analysis, const tv::bind::IntArg &base_k) {
    // When the analysis has no complexity key, kDefaultComplexity is used.
    nb::object complexity = nb::float_(engine::kDefaultComplexity);
    if (nb::object found = tv::bind::dict_get(analysis, k_complexity()); found.is_valid()) complexity = found;
    // Depths far beyond any list length, and other kinds of numbers (or none
    // at all), take the host's arithmetic, its unbounded integers and errors.
    constexpr int64_t kPlainDepth = int64_t(1) << 50;
    // Empty when the complexity is not a plain number; the host path then applies its own
    // arithmetic and errors to it.
    std::optional<double> c = plain_score(complexity);
    if (c && base_k.clamped <= kPlainDepth && base_k.clamped >= -kPlainDepth)
        return nb::int_(engine::dynamic_k(*c, base_k.clamped));
    return engine::widened_depth(HostDepth{}, complexity, nb::borrow(base_k.exact));
}

// --- re-ranking ---------------------------------------------------------------

// An analysis record as the engine's symbolic rules read it.
struct PyAnalysis {
    nb::handle record;

    // The key is interned again on each use and is not cached.
    static nb::object key(const char *name) { return checked(PyUnicode_InternFromString(name)); }
    nb::object item(const char *name) const { return tv::bind::get_item(record, key(name)); }
    // A missing key reads as None.
    tv::bind::Held get(const char *name) const { return hit_get(record, key(name).ptr(), nb::none()); }
    bool truthy(nb::handle value) const { return truth(value); }
    bool is_none(nb::handle value) const { return value.is_none(); }
    std::vector<std::string> lowered(nb::handle values) const { return lowered_texts(values); }
    std::function<engine::DateRange()> range(nb::handle time_filter) const {
        // The date range is worked out only when the engine asks for it; the closure keeps the
        // filter object alive until then.
        return [time_filter = nb::borrow(time_filter)] { return date_range(time_filter); };
    }
};

engine::SymbolicQuery symbolic_query(nb::dict analysis) { return engine::symbolic_query(PyAnalysis{analysis}); }

tv::bind::Held apply_symbolic_filter(nb::list results, nb::dict analysis) {
    // The filter works on the hits wrapper, and object() returns the list the wrapper holds
    // afterwards.
    PyHits hits(results);
    engine::apply_symbolic_filter(hits, symbolic_query(analysis));
    return hits.object();
}

// The analysis's keywords (none when false) and persons, as written.
std::vector<std::string> analysis_keywords(nb::dict analysis) {
    // A missing keywords entry counts as an empty list, and any false value (None, an empty list)
    // gives no keywords.
    auto keywords = hit_get(analysis, k_keywords(), nb::list());
    return truth(keywords) ? record_texts(keywords, "keyword") : std::vector<std::string>{};
}
std::vector<std::string> analysis_persons(nb::dict analysis) {
    return record_texts(hit_get(analysis, k_persons(), nb::list()), "person");
}

nb::list generate_additional_queries(nb::dict analysis) {
    std::vector<std::string> keywords = analysis_keywords(analysis);
    // With no keywords there are no extra queries, and the persons are not read.
    if (keywords.empty()) return nb::list();
    return to_py_str_list(engine::additional_queries(keywords, analysis_persons(analysis)));
}

// --- the retriever's calls on itself ----------------------------------------

// Runs the step `name` natively (`direct`) unless the instance or its class
// replaced it: then it is called through the instance.
template <class Direct, class... Args>
tv::bind::Held step(nb::handle self, const char *name, Direct &&direct, Args &&...args) {
    // The native result becomes a host object so that both paths return the same kind of value.
    if (tv::bind::own_step<Retriever>(self, name)) return nb::object(direct(std::forward<Args>(args)...));
    return call_method(self, name, std::forward<Args>(args)...);
}

// The reflection rounds' settings and searches: the rounds from the
// configuration, the extra queries ours or the instance's own step.
engine::Reflection reflection(nb::handle owner, nb::handle config, StoreSearch &searches, nb::handle original_query,
                              nb::dict analysis, const tv::bind::IntArg &target) {
    // The setting must behave as an integer (through the host's `__index__`); a float is refused
    // there.
    nb::object rounds_object = tv::bind::as_index(tv::bind::attr(config, "max_reflection_rounds"));
    // A count beyond 64 bits is as good as endless: the rounds stop on their own.
    int overflow = 0;
    long long rounds = tv::bind::as_long_long(rounds_object, &overflow);
    // Past 64 bits, a positive count becomes LLONG_MAX and a negative one 0; for example 2**70
    // rounds is LLONG_MAX and -2**70 is 0.
    if (overflow) rounds = overflow > 0 ? LLONG_MAX : 0;
    engine::Reflection out;
    out.rounds = rounds;
    out.target = target.clamped;
    // Keywords and persons are read from the analysis each time the engine asks, not once here.
    out.keywords = [analysis] { return analysis_keywords(analysis); };
    out.persons = [analysis] { return analysis_persons(analysis); };
    // The searches get the exact target object, not the clamped one, so a depth beyond 64 bits
    // reaches the store unchanged.
    nb::object depth = target.exact;
    // The closure holds `searches` by reference, so the Reflection must not outlive the
    // StoreSearch it was given.
    out.search = [&searches, depth](const std::string &query) {
        return std::make_unique<PyHits>(searches.hybrid(tv::bind::to_py_str(query), depth));
    };
    // Only a replaced `_generate_additional_queries` sets queries here; when the step is our own,
    // this field is left unset.
    if (!tv::bind::own_step<Retriever>(owner, "_generate_additional_queries"))
        out.queries = [owner = nb::borrow(owner), original_query = nb::borrow(original_query), analysis, &searches,
                       depth](const engine::Hits &current) {
            std::vector<std::function<engine::HitsPtr()>> asks;
            // The current hits go to the instance's step as a list.
            auto queries = call_method(owner, "_generate_additional_queries", original_query, analysis,
                                             tv::bind::as_list(PyHits::object_of(current)));
            // A false result, such as None or an empty list, means no extra searches this round.
            if (!truth(queries)) return asks;
            for (nb::handle query : tv::bind::iterate(queries))
                asks.push_back([&searches, query = nb::borrow(query), depth] {
                    return std::make_unique<PyHits>(searches.hybrid(query, depth));
                });
            return asks;
        };
    return out;
}

// The depth when the call gives none: config.final_top_k as an integer.
tv::bind::IntArg configured_depth(nb::handle config) {
    nb::object depth = tv::bind::attr(config, "final_top_k");
    // Only int or float is accepted here (bool passes too, being an int subclass); anything else
    // raises a TypeError that expects an int.
    if (!PyLong_Check(depth.ptr()) && !PyFloat_Check(depth.ptr()))
        throw tv::bind::expected_type_error("int", depth);
    return tv::bind::arg_int_bound(depth, "final_top_k");
}

tv::bind::Held retrieve(Retriever &self, nb::handle owner, nb::handle agent_id_h, nb::handle query_h,
                    nb::handle memories_h, nb::handle top_k_h, nb::handle enable_reflection_h) {
    // The arguments are checked in the signature's order, so the first bad one names itself in the
    // error.
    tv::bind::arg_str(agent_id_h, "agent_id");
    tv::bind::arg_str(query_h, "query");
    nb::list memories = tv::bind::arg_list(memories_h, "memories");
    std::optional<tv::bind::IntArg> top_k = tv::bind::arg_int_bound_or_none(top_k_h, "top_k");
    if (!enable_reflection_h.is_none()) tv::bind::arg_bool(enable_reflection_h, "enable_reflection");
    // Both collaborators are fetched once, so a setter called during this retrieval does not
    // change the store or settings it uses.
    tv::bind::Held embedbank = self.embedbank.get(), config = self.config.get();

    // The depth goes on to the steps exactly: past 64 bits, the host's own arithmetic.
    engine::RetrievalRequest request;
    request.memory_count = memories.size();
    if (top_k) request.top_k = top_k->clamped;
    // Runs only when the call gave no top_k; it also fills top_k, so the search and reflection
    // steps later read the configured depth through top_k->exact.
    request.configured_depth = [&] {
        top_k = configured_depth(config);
        return top_k->clamped;
    };
    // arg_bool has already checked the type, so identity with True is the value.
    if (!enable_reflection_h.is_none()) request.reflect = enable_reflection_h.ptr() == Py_True;
    request.configured_reflection = [&] { return truth(tv::bind::attr(config, "enable_reflection")); };

    // One StoreSearch over this call's memory list serves the main search and every reflection
    // round.
    StoreSearch searches(embedbank, config, agent_id_h, memories);
    // Filled by the analyze step and read by every later step, so the engine must analyse before
    // it searches, filters or reflects.
    tv::bind::Held analysis;
    engine::RetrievalSteps steps;
    steps.analyze = [&] {
        analysis = step(owner, "_analyze_query", [&](nb::handle q) { return analyze_query(owner, q); }, query_h);
    };
    steps.search = [&] {
        auto depth = step(
            owner, "_compute_dynamic_k",
            [&](nb::handle a, nb::handle k) {
                // The native path checks its arguments the same way the public _compute_dynamic_k
                // does.
                return compute_dynamic_k(tv::bind::arg_dict(a, "query_analysis"), tv::bind::arg_int_bound(k, "base_k"));
            },
            analysis, top_k->exact);
        // The depth passes on as the step returned it, which may be any object when the step is
        // replaced.
        return PyHits::handed_on(searches.hybrid(query_h, depth));
    };
    // Reads the analysis without the dict check that the symbolic and reflection steps apply.
    steps.narrows = [&] { return engine::narrows(PyAnalysis{analysis}); };
    steps.symbolic = [&] { return symbolic_query(tv::bind::arg_dict(analysis, "query_analysis")); };
    steps.reflection = [&] {
        return reflection(owner, config, searches, query_h, tv::bind::arg_dict(analysis, "query_analysis"),
                          tv::bind::arg_int_bound(top_k->exact, "target_k"));
    };
    // A replaced filter gets the current hit list and the analysis as host objects, and its return
    // becomes the next hits.
    if (!tv::bind::own_step<Retriever>(owner, "_apply_symbolic_filter"))
        steps.symbolic_filter = [&](const engine::Hits &results) {
            const tv::bind::Held &given = PyHits::object_of(results);
            return PyHits::handed_on(call_method(owner, "_apply_symbolic_filter", given, analysis));
        };
    if (!tv::bind::own_step<Retriever>(owner, "_retrieve_with_reflection"))
        steps.reflect = [&](const engine::Hits &results) {
            // A replaced reflection step gets the call's own arguments, the current list and the
            // exact depth, as in its public signature.
            return PyHits::handed_on(call_method(owner, "_retrieve_with_reflection", agent_id_h, query_h, memories,
                                                 PyHits::object_of(results), analysis, top_k->exact));
        };
    engine::HitsPtr hits = engine::retrieve(request, steps);
    // When the engine returns no hits, the result is a new empty list.
    return hits ? PyHits::object_of(*hits) : tv::bind::Held(nb::list());
}

nb::object make_config_class(nb::module_ m) {
    nb::object dataclasses = tv::bind::import_module("dataclasses");
    nb::object field = tv::bind::name_from(dataclasses, "field");
    // The types recorded for each dataclass field.
    nb::handle int_type = (PyObject *)&PyLong_Type;
    nb::handle float_type = (PyObject *)&PyFloat_Type;
    nb::handle bool_type = (PyObject *)&PyBool_Type;
    nb::list fields;
    auto add = [&](const char *name, nb::handle type, nb::object value) {
        // Each field is declared as field(default=value); the defaults are int, float or bool
        // values.
        fields.append(nb::make_tuple(name, type, call_object(field, "default"_a = value)));
    };
    // Every default comes from the engine's own configuration.
    const engine::RetrievalConfig &d = engine::kDefaultConfig;
    add("semantic_top_k", int_type, nb::int_(d.semantic_top_k));
    add("keyword_top_k", int_type, nb::int_(d.keyword_top_k));
    add("final_top_k", int_type, nb::int_(d.final_top_k));
    add("semantic_weight", float_type, nb::float_(d.semantic_weight));
    add("keyword_weight", float_type, nb::float_(d.keyword_weight));
    add("enable_query_expansion", bool_type, nb::bool_(d.enable_query_expansion));
    add("enable_reflection", bool_type, nb::bool_(d.enable_reflection));
    add("max_reflection_rounds", int_type, nb::int_(d.max_reflection_rounds));
    add("min_score_threshold", float_type, nb::float_(d.min_score_threshold));
    // make_dataclass gives the class its fields in the order added; `module` sets the module it
    // reports.
    auto cls = call_method(dataclasses, "make_dataclass", "RetrievalConfig", fields, "module"_a = kModule);
    tv::bind::set_attr(cls, "__doc__", "Settings of a memory retriever: search depths, score weights and reflection.");
    m.attr("RetrievalConfig") = cls.handle();
    // The class is also stored on the module, which __init__ reads when no config is given.
    return cls.take();
}

}  // namespace

TV_MODULE(blendfinder, m) {
    // The vector store's names are imported at load: its class is the
    // retriever's declared store type.
    for (const char *name : {"LocalEmbedbank", "get_embedbank"})
        m.attr(name) = tv::bind::import_from(kEmbedbankModule, name);
    m.attr("RemoteEmbeddingClient") = tv::bind::import_from(kEmbeddingModule, "RemoteEmbeddingClient");

    make_config_class(m);
    m.attr("_retriever_singleton") = nb::none();
    m.attr("_retriever_lock") = call_method(tv::bind::import_module("threading"), "Lock");
    nb::handle module = m;

    m.def(
        "reset_retriever",
        [module]() {
            nb::object lock = tv::bind::attr(module, "_retriever_lock");
            // Takes the same lock get_retriever builds under, so a reset cannot land between its
            // check and its store.
            call_method(lock, "acquire");
            tv::bind::set_attr(module, "_retriever_singleton", nb::none());
            tv::bind::set_attr(module, "_retriever", nb::none());
            call_method(lock, "release");
        },
        "Forget the process-wide retriever: the next get_retriever builds a new one.");

    nb::class_<Retriever>(m, "Blendfinder",
                          "Adaptive hybrid retrieval over an agent's memories: query analysis, a search\n"
                          "depth widened by the query's complexity, a person boost, the query's time\n"
                          "range and optional reflection rounds.",
                          nb::type_slots(tv::bind::gc_slots<Retriever, &Retriever::embedbank, &Retriever::config>))
        .def(
            "__init__",
            [module](Retriever *self, nb::handle embedbank, nb::handle config) {
                // Any false argument, None included, is replaced: the store by the module's
                // get_embedbank and the settings by a default RetrievalConfig, both looked up on
                // the module at each construction.
                tv::bind::Held store = truth(embedbank) ? tv::bind::Held::borrow(embedbank) : call_method(module, "get_embedbank");
                tv::bind::Held settings = truth(config) ? tv::bind::Held::borrow(config) : call_method(module, "RetrievalConfig");
                // nanobind hands __init__ unconstructed storage, so the Retriever is built in
                // place.
                new (self) Retriever{std::move(store), std::move(settings)};
            },
            nb::sig("def __init__(self, embedbank: LocalEmbedbank | None = None, "
                    "config: RetrievalConfig | None = None) -> None"),
            "embedbank"_a.none() = nb::none(), "config"_a.none() = nb::none())
        .def_prop_rw(
            "embedbank", [](Retriever &self) { return self.embedbank.get(); },
            [](Retriever &self, nb::handle value) { self.embedbank.set(value); },
            nb::for_getter(nb::sig("def embedbank(self, /) -> LocalEmbedbank")),
            nb::for_setter(nb::sig("def embedbank(self, value: LocalEmbedbank, /) -> None")))
        .def_prop_rw(
            "config", [](Retriever &self) { return self.config.get(); },
            [](Retriever &self, nb::handle value) { self.config.set(value); },
            nb::for_getter(nb::sig("def config(self, /) -> RetrievalConfig")),
            nb::for_setter(nb::sig("def config(self, value: RetrievalConfig, /) -> None")))
        .def(
            "retrieve",
            [](nb::pointer_and_handle<Retriever> self, nb::handle agent_id, nb::handle query, nb::handle memories,
               nb::handle top_k, nb::handle enable_reflection) {
                // The handle is the Python instance, which is needed to find steps that a subclass
                // or the instance replaced.
                return retrieve(*self.p, self.h, agent_id, query, memories, top_k, enable_reflection);
            },
            nb::sig("def retrieve(self, agent_id: str, query: str, memories: list, top_k: int | None = None, "
                    "enable_reflection: bool | None = None) -> list"),
            "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = nb::none(),
            "enable_reflection"_a.none() = nb::none())
        .def(
            "search_semantic_only",
            [](Retriever &self, nb::handle agent_id, nb::handle query, nb::handle memories, nb::handle top_k) {
                tv::bind::arg_str(agent_id, "agent_id");
                tv::bind::arg_str(query, "query");
                tv::bind::arg_list(memories, "memories");
                tv::bind::IntArg depth = tv::bind::arg_int_bound(top_k, "top_k");
                tv::bind::Held bank = self.embedbank.get();  // held for the search
                // Searched natively only when the store is our LocalEmbedbank and its
                // semantic_search is not replaced.
                if (auto *ours = tv::bind::native<LocalEmbedbank>(bank, {"semantic_search"}))
                    return tv::bind::Held(semantic_only(*ours, agent_id, query, memories, depth.clamped));
                // Any other store is called by keyword with the exact depth, and its result must
                // be a list or None.
                return call_method(tv::bind::result::list_or_none, bank, "semantic_search", "agent_id"_a = agent_id,
                                   "query"_a = query, "memories"_a = memories, "top_k"_a = depth.exact);
            },
            nb::sig(
                "def search_semantic_only(self, agent_id: str, query: str, memories: list, top_k: int = 5) -> list"),
            "agent_id"_a.none(), "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = 5)
        .def(
            "search_keyword_only",
            [](Retriever &self, nb::handle query, nb::handle memories, nb::handle top_k) {
                tv::bind::arg_str(query, "query");
                tv::bind::arg_list(memories, "memories");
                tv::bind::IntArg depth = tv::bind::arg_int_bound(top_k, "top_k");
                tv::bind::Held bank = self.embedbank.get();  // held for the search
                if (auto *ours = tv::bind::native<LocalEmbedbank>(bank, {"keyword_search"}))
                    return tv::bind::Held(keyword_only(*ours, query, memories, depth.clamped));
                return call_method(tv::bind::result::list_or_none, bank, "keyword_search", "query"_a = query,
                                   "memories"_a = memories, "top_k"_a = depth.exact);
            },
            nb::sig("def search_keyword_only(self, query: str, memories: list, top_k: int = 5) -> list"),
            "query"_a.none(), "memories"_a.none(), "top_k"_a.none() = 5)
        .def(
            "_analyze_query",
            [](nb::pointer_and_handle<Retriever> self, nb::handle query) {
                tv::bind::arg_str(query, "query");
                return analyze_query(self.h, query);
            },
            nb::sig("def _analyze_query(self, query: str) -> dict"), "query"_a.none())
        .def(
            "_get_stopwords",
            [](Retriever &) {
                nb::set out;
                // A new set on each call, so a caller may change it freely.
                for (std::string_view word : engine::stopword_list()) tv::bind::set_add(out, tv::bind::to_py_str(word));
                return out;
            },
            nb::sig("def _get_stopwords(self) -> set[str]"))
        .def(
            "_extract_time_filter",
            [](Retriever &, nb::handle query) {
                return time_filter_to_python(engine::extract_time_filter(tv::bind::arg_str(query, "query")));
            },
            nb::sig("def _extract_time_filter(self, query: str) -> dict | None"), "query"_a.none())
        .def(
            "_estimate_complexity",
            [](Retriever &, nb::handle query, nb::handle keywords, nb::handle persons, nb::handle time_filter) {
                std::string q = tv::bind::arg_str(query, "query");
                size_t k = tv::bind::arg_list(keywords, "keywords").size();
                size_t p = tv::bind::arg_list(persons, "persons").size();
                std::optional<nb::dict> t = tv::bind::arg_dict_or_none(time_filter, "time_filter");
                // The time filter counts only as a non-empty dict: {} and None count alike.
                return engine::estimate_complexity(q, k, p, t && t->size() > 0);
            },
            nb::sig("def _estimate_complexity(self, query: str, keywords: list, persons: list, "
                    "time_filter: dict | None) -> float"),
            "query"_a.none(), "keywords"_a.none(), "persons"_a.none(), "time_filter"_a.none())
        .def(
            "_compute_dynamic_k",
            [](Retriever &, nb::handle query_analysis, nb::handle base_k) {
                nb::dict analysis = tv::bind::arg_dict(query_analysis, "query_analysis");
                return compute_dynamic_k(analysis, tv::bind::arg_int_bound(base_k, "base_k"));
            },
            nb::sig("def _compute_dynamic_k(self, query_analysis: dict, base_k: int) -> int"),
            "query_analysis"_a.none(), "base_k"_a.none())
        .def(
            "_apply_symbolic_filter",
            [](Retriever &, nb::handle results, nb::handle query_analysis) {
                nb::list hits = tv::bind::arg_list(results, "results");
                return apply_symbolic_filter(hits, tv::bind::arg_dict(query_analysis, "query_analysis"));
            },
            nb::sig("def _apply_symbolic_filter(self, results: list, query_analysis: dict) -> list"),
            "results"_a.none(), "query_analysis"_a.none())
        .def(
            "_retrieve_with_reflection",
            [](nb::pointer_and_handle<Retriever> self, nb::handle agent_id, nb::handle original_query,
               nb::handle memories, nb::handle initial_results, nb::handle query_analysis, nb::handle target_k) {
                tv::bind::arg_str(agent_id, "agent_id");
                tv::bind::arg_str(original_query, "original_query");
                nb::list m = tv::bind::arg_list(memories, "memories");
                nb::list initial = tv::bind::arg_list(initial_results, "initial_results");
                nb::dict analysis = tv::bind::arg_dict(query_analysis, "query_analysis");
                tv::bind::IntArg target = tv::bind::arg_int_bound(target_k, "target_k");
                tv::bind::Held config = self.p->config.get();
                // Builds its own searches over the memories given, not over a retrieval's list.
                StoreSearch searches(self.p->embedbank.get(), config, agent_id, m);
                PyHits hits(initial);
                engine::Reflection rounds = reflection(self.h, config, searches, original_query, analysis, target);
                // The rounds change the hits in place; object() then returns the resulting list.
                engine::retrieve_with_reflection(hits, rounds);
                return hits.object();
            },
            nb::sig("def _retrieve_with_reflection(self, agent_id: str, original_query: str, memories: list, "
                    "initial_results: list, query_analysis: dict, target_k: int) -> list"),
            "agent_id"_a.none(), "original_query"_a.none(), "memories"_a.none(), "initial_results"_a.none(),
            "query_analysis"_a.none(), "target_k"_a.none())
        .def(
            "_generate_additional_queries",
            [](Retriever &, nb::handle original_query, nb::handle query_analysis, nb::handle current_results) {
                tv::bind::arg_str(original_query, "original_query");
                nb::dict analysis = tv::bind::arg_dict(query_analysis, "query_analysis");
                // Checked as a list, though the native queries depend on the analysis alone.
                tv::bind::arg_list(current_results, "current_results");
                return generate_additional_queries(analysis);
            },
            nb::sig("def _generate_additional_queries(self, original_query: str, query_analysis: dict, "
                    "current_results: list) -> list[str]"),
            "original_query"_a.none(), "query_analysis"_a.none(), "current_results"_a.none());

    // The cached retriever; None means the next get_retriever builds one.
    m.attr("_retriever") = nb::none();
    m.def(
        "get_retriever",
        [module](nb::handle embedbank, nb::handle config) {
            tv::bind::Held retriever = tv::bind::attr(module, "_retriever");
            // A retriever already built is returned without taking the lock.
            if (!retriever.is_none()) return retriever;
            // Threads that ask at once wait for the first to build it; the
            // module lock releases the GIL while it waits.
            nb::object lock = tv::bind::attr(module, "_retriever_lock");
            call_method(lock, "acquire");
            try {
                // Checked again under the lock, so only the first of several waiting threads
                // builds it.
                retriever = tv::bind::attr(module, "_retriever");
                if (retriever.is_none()) {
                    // Built through the module's current Blendfinder name; later calls return the
                    // cached retriever and their arguments have no effect.
                    retriever = call_method(module, "Blendfinder", "embedbank"_a = embedbank, "config"_a = config);
                    tv::bind::set_attr(module, "_retriever", retriever);
                }
            } catch (...) {
                // The lock is released before any error leaves, so a failed build does not block
                // later calls.
                call_method(lock, "release");
                throw;
            }
            call_method(lock, "release");
            return retriever;
        },
        nb::sig("def get_retriever(embedbank: LocalEmbedbank | None = None, "
                "config: RetrievalConfig | None = None) -> Blendfinder"),
        "embedbank"_a.none() = nb::none(), "config"_a.none() = nb::none(),
        "The process-wide retriever, built by the first call from its arguments.");
}
