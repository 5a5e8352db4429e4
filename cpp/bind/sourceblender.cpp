// tarvoline_mcp.brisol_coding.sourceblender: the code hybrid retriever.
//
// Our own store and vector store are read natively, in place, with the GIL
// released; any other store or vector store is read through its Python
// methods and gives the same hits. The query is embedded once per search:
// natively with our own client, through `embed` with any other.
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bind/adapters/code_vectors.hpp"
#include "bind/adapters/embedding_client.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/retriever.hpp"
#include "bind/edge/stated_defaults.hpp"
#include "bind/edge/store.hpp"
#include "coding/sourceblender.hpp"
#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tv::Array;
using tv::Value;
using tv::Embedding;
namespace blender = tv::coding::blender;
using tv::bind::Sourceblender;
using tv::bind::adapters::PyCodeVectors;

namespace {

// --- Python values ---------------------------------------------------------------------

// A set of the texts (std::string or std::string_view).
template <class Texts>
nb::object text_set(const Texts &words) {
    // Builds a Python set from the texts, so duplicates collapse: ["a", "a", "b"] gives {"a",
    // "b"}.
    nb::set out;
    for (const auto &w : words) tv::bind::set_add(out, tv::bind::to_py_str(w));
    return out;
}

// Maps each word to the set of its related words. This shape is used for the CONCEPT_MAP and
// SYNONYM_MAP class attributes.
nb::dict word_map(std::span<const blender::WordEntry> entries) {
    nb::dict out;
    for (const blender::WordEntry &e : entries) tv::bind::dict_set(out, tv::bind::to_py_str(e.word), text_set(e.related));
    return out;
}

// The list items as text; `message` names what they are for the type error.
std::vector<std::string> text_items(nb::handle list, const char *message) {
    // Every item must be a str (str subclasses pass PyUnicode_Check). The first other item raises
    // TypeError with `message` followed by the type name, for example "route token must be str,
    // got int".
    nb::tuple items = tv::bind::snapshot(list);
    std::vector<std::string> out;
    out.reserve(items.size());
    for (nb::handle item : items) {
        if (!PyUnicode_Check(item.ptr()))
            throw tv::TypeError(std::string(message) + tv::bind::type_name(item));
        out.push_back(tv::bind::from_py_str(item));
    }
    return out;
}

// --- records handed in from Python ------------------------------------------------------

// A value the scoring reads: text, numbers, None and the type of anything
// else that JSON holds; other objects are refused here.
Value lean_scalar(nb::handle obj, const char *what) {
    // Lists and tuples become an empty Array and dicts an empty Object: the scoring keeps only
    // which kind the value was. For example, {"a": 1} becomes {}. A set raises, for example
    // "keywords has a value of type set".
    PyObject *o = obj.ptr();
    if (PyUnicode_Check(o) || PyLong_Check(o) || PyFloat_Check(o) || o == Py_None) return tv::bind::from_python(obj);
    if (PyList_Check(o) || PyTuple_Check(o)) return Value(Array{});
    if (PyDict_Check(o)) return Value(tv::Object{});
    throw tv::TypeError(std::string(what) + " has a value of type " + tv::bind::type_name(obj));
}

// What the scoring reads of one chunk record.
Value lean_chunk(nb::handle chunk) {
    // A chunk that is not a dict is kept as a scalar instead of being refused. For a dict, only
    // the eight listed keys and "keywords" are copied, and absent keys stay absent.
    if (!PyDict_Check(chunk.ptr())) return lean_scalar(chunk, "a chunk record");
    tv::Object out;
    for (const char *key : {"hash_id", "embedding_id", "name", "summary", "content", "type", "start_line", "end_line"})
        if (nb::object v = tv::bind::dict_get(chunk, key); v.is_valid()) out.push_back_unchecked(key, lean_scalar(v, key));
    // A keywords list keeps each item as its own scalar. A tuple of keywords goes through
    // lean_scalar and so becomes an empty Array.
    if (nb::object k = tv::bind::dict_get(chunk, "keywords"); k.is_valid()) {
        if (PyList_Check(k.ptr())) {
            Array words;
            for (nb::handle item : tv::bind::snapshot(k)) words.push_back(lean_scalar(item, "a chunk keyword"));
            out.push_back_unchecked("keywords", Value(std::move(words)));
        } else {
            out.push_back_unchecked("keywords", lean_scalar(k, "keywords"));
        }
    }
    return Value(std::move(out));
}

// What the scoring reads of a file context list from Python.
Array lean_records(const nb::tuple &records) {
    // Exactly one entry is produced per record, in order, and non-dict records are kept as
    // scalars. Index i of the result therefore is record i of the tuple, which python_hit relies
    // on when it maps a hit back.
    Array out;
    out.reserve(records.size());
    for (nb::handle record : records) {
        if (!PyDict_Check(record.ptr())) {
            out.push_back(lean_scalar(record, "a file context record"));
            continue;
        }
        tv::Object r;
        // Only file_path and chunks are read from a record; its other keys do not affect the
        // ranking.
        if (nb::object path = tv::bind::dict_get(record, "file_path"); path.is_valid())
            r.push_back_unchecked("file_path", lean_scalar(path, "file_path"));
        if (nb::object chunks = tv::bind::dict_get(record, "chunks"); chunks.is_valid()) {
            if (PyList_Check(chunks.ptr())) {
                Array items;
                for (nb::handle chunk : tv::bind::snapshot(chunks)) items.push_back(lean_chunk(chunk));
                r.push_back_unchecked("chunks", Value(std::move(items)));
            } else {
                r.push_back_unchecked("chunks", lean_scalar(chunks, "chunks"));
            }
        }
        out.push_back(Value(std::move(r)));
    }
    return out;
}

// The store's file context records as they were when it returned them (a tuple).
tv::bind::Held records_from_store(nb::handle store, const std::string &agent_id) {
    // Asks the store's _load_agent_data for the "file_contexts" of the agent. None gives an empty
    // tuple and so no hits; any other non-list raises TypeError. The snapshot fixes the records
    // that later indices refer to.
    tv::bind::Held result = tv::bind::call_method(store, "_load_agent_data", agent_id, "file_contexts");
    if (result.is_none()) return nb::tuple();
    if (!PyList_Check(result.ptr())) throw tv::bind::expected_type_error("list", result);
    return tv::bind::snapshot(result);
}

// The hit of a ranked chunk, made from the records as the store returned them.
nb::dict python_hit(const nb::tuple &records, const blender::RankedHit &hit) {
    // The records are the caller's: another thread (while the GIL was
    // released for the ranking) or a record's own code may have changed them.
    auto changed = [] { return tv::ValueError("the file context records changed during the search"); };
    // Each check turns a record or chunk that moved or changed type into a ValueError, so no index
    // past the end is ever read.
    if (hit.record >= records.size()) throw changed();
    nb::handle record = records[hit.record];
    nb::object chunks = PyDict_Check(record.ptr()) ? tv::bind::dict_get(record, "chunks") : nb::object();
    if (!chunks.is_valid() || !PyList_Check(chunks.ptr())) throw changed();
    nb::tuple chunk_items = tv::bind::snapshot(chunks);
    if (hit.position >= chunk_items.size()) throw changed();
    nb::handle chunk = chunk_items[hit.position];
    if (!PyDict_Check(chunk.ptr())) throw changed();
    // The hit's chunk is a new dict without hash_id, embedding_id, vector, token_count and
    // language. Keys that are not str are copied as they are.
    nb::dict copy;
    for (nb::handle item : tv::bind::items_snapshot(chunk)) {
        nb::handle key = PyTuple_GET_ITEM(item.ptr(), 0), value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (PyUnicode_Check(key.ptr())) {
            std::string k = tv::bind::from_py_str(key);
            if (k == "hash_id" || k == "embedding_id" || k == "vector" || k == "token_count" || k == "language")
                continue;
        }
        tv::bind::dict_set(copy, key, value);
    }
    nb::dict out;
    nb::object path = tv::bind::dict_get(record, "file_path");
    // A record without file_path is reported with an empty path.
    tv::bind::dict_set(out, "file_path", path.is_valid() ? path : nb::object(nb::str("")));
    tv::bind::dict_set(out, "chunk", copy);
    // The score is returned as a Python float.
    tv::bind::dict_set(out, "score", nb::float_(hit.score));
    return out;
}

// --- the query vector -------------------------------------------------------------------

void log_embedding_failure(const std::string &query, const std::string &error) {
    // Failures go to the Python logging sink with the query and the error text; the search goes on
    // without a vector.
    blender::log_embedding_failure(tv::bind::python_sink(), query, error);
}

// The query embedded once: a list as it is, a vector object through
// tolist(), None as no vector; any failure is logged and gives no vector.
std::optional<Embedding> embed_query(const Sourceblender &self, const std::string &query) {
    // With our own client, the query is embedded natively with the GIL released. Any other client
    // is called through its `embed` method.
    if (self.native_client)
        return tv::bind::without_gil(
            [&] { return blender::embed_query(*self.native_client, tv::bind::python_sink(), query); });
    try {
        auto result = tv::bind::call_method(self.embedding_client.get(), "embed", query);
        if (result.is_none()) return std::nullopt;
        // An object with tolist, such as a NumPy array, is converted first. The converted result
        // must still be a list, or a TypeError is raised.
        if (!PyList_Check(result.ptr()) && tv::bind::has_attr(result, "tolist")) {
            result = tv::bind::call_method(result, "tolist");
            if (!PyList_Check(result.ptr())) throw tv::bind::expected_type_error("list", result);
        }
        if (!PyList_Check(result.ptr())) throw tv::bind::expected_type_error("list", result);
        return tv::bind::embedding_from_python(result);
    } catch (nb::python_error &e) {
        // Python exceptions outside Exception, such as KeyboardInterrupt or SystemExit, propagate.
        // Other exceptions have their text read, are taken into `gone` until return, and are
        // logged as no vector.
        if (!e.matches(PyExc_Exception)) throw;
        std::string text = tv::bind::exception_text(e);
        tv::bind::Held gone = tv::bind::taken(e);
        log_embedding_failure(query, text);
    } catch (const std::exception &e) {
        // C++ errors that passes_on selects propagate; all others are logged and give no vector.
        if (tv::bind::passes_on(e)) throw;
        log_embedding_failure(query, tv::host_error_text(e));
    }
    return std::nullopt;
}

// --- the ranking -------------------------------------------------------------------------

struct HybridArgs {
    // The inputs of one ranking. search fills them from the parsed query, and
    // _hybrid_search_chunks fills them from its explicit arguments.
    std::string agent_id;
    std::string query;
    int64_t top_k = 5;
    double alpha = blender::kDefaultAlpha;
    std::optional<std::string> file_filter;
    std::vector<std::string> route_tokens;
    std::optional<std::vector<std::string>> file_paths;
};

// Converts each native hit Value to its Python form, keeping the rank order.
nb::list to_python_hits(const Array &hits) {
    nb::list out;
    for (const Value &hit : hits) out.append(tv::bind::to_python(hit));
    return out;
}

// Whether `_expand_concepts` of the retriever is ours, over our own maps.
bool expands_as_ours(nb::handle me) {
    // True only when the method and both maps are this class's own. A subclass that replaces only
    // CONCEPT_MAP still makes expansion go through the instance.
    return tv::bind::own_step<Sourceblender>(me, "_expand_concepts") &&
           tv::bind::own_step<Sourceblender>(me, "CONCEPT_MAP") && tv::bind::own_step<Sourceblender>(me, "SYNONYM_MAP");
}

// `keywords` widened by one level through the maps the instance reads.
nb::object expand_through_maps(nb::handle me, nb::handle keywords) {
    // Widens the keywords by one level only, because related words are not looked up again. If a
    // map has auth→{login} and login→{session}, the keywords {auth} give {auth, login}. Each map
    // value is passed to set.update, so it must be iterable.
    nb::object concepts = tv::bind::attr(me, "CONCEPT_MAP"), synonyms = tv::bind::attr(me, "SYNONYM_MAP");
    nb::object out = tv::bind::new_set(keywords);
    for (nb::handle word : tv::bind::iterate(keywords))
        for (nb::handle map : {concepts.ptr(), synonyms.ptr()}) {
            if (tv::bind::contains(map, word)) tv::bind::call_method(out, "update", tv::bind::get_item(map, word));
        }
    return out;
}

// The analysis steps a subclass replaced (or whose maps it replaced), called through the instance.
blender::QuerySteps query_steps(nb::handle me) {
    // Steps left empty run natively. A step is filled only when a subclass replaced that method or
    // its maps, and it then calls the instance.
    blender::QuerySteps steps;
    if (!tv::bind::own_step<Sourceblender>(me, "_detect_query_intent"))
        steps.detect_intent = [me](std::string_view query) {
            auto name = tv::bind::call_method(me, "_detect_query_intent", query);
            // A replacement that returns a non-str is read as an empty intent name.
            return blender::intent_named(PyUnicode_Check(name.ptr()) ? tv::bind::from_py_str(name) : std::string());
        };
    if (!expands_as_ours(me))
        steps.expand_concepts = [me](const blender::WordSet &keywords) {
            nb::set given;
            for (const std::string &word : keywords.words()) tv::bind::set_add(given, tv::bind::to_py_str(word));
            blender::WordSet expanded;
            for (nb::handle word : tv::bind::iterate(tv::bind::call_method(me, "_expand_concepts", given)))
                if (PyUnicode_Check(word.ptr())) expanded.add(tv::bind::from_py_str(word));
            return expanded;
        };
    return steps;
}

nb::list hybrid_search(const Sourceblender &self, const HybridArgs &args) {
    // A replaced step is called in the search's order: the intent, then the
    // query's embedding, then the concept expansion.
    blender::QuerySteps steps = query_steps(nb::find(&self));
    // The replaced intent step runs here, before the embedding, to keep the stated order. Its
    // answer is then frozen, so a later call from plan_query returns the same intent without
    // calling Python again.
    if (steps.detect_intent) {
        blender::Intent intent = steps.detect_intent(args.query);
        steps.detect_intent = [intent](std::string_view) { return intent; };
    }
    blender::QueryVector query_vector = blender::QueryVector::from(embed_query(self, args.query));
    blender::QueryPlan plan = blender::plan_query(args.query, args.alpha, args.route_tokens, steps);
    // No file-name filter is passed as an empty string.
    blender::SearchFilters filters{args.file_filter.value_or(""), args.file_paths};

    // Both objects are held for the whole call, so the native pointers taken from them stay valid
    // while the GIL is released.
    tv::bind::Held store_object = self.store.get(), bank_object = self.embedbank.get();  // held for the call
    auto *store = tv::bind::native<tv::coding::CodingContextStore>(store_object, tv::bind::kBlenderStoreReads);
    auto *bank = tv::bind::native<tv::coding::Sourceembedbank>(bank_object, tv::bind::kBlenderBankReads);
    // There are four routes. With both native, the whole search runs without the GIL. With a
    // native store and a Python bank, chunks are read without the GIL and vectors through Python.
    // With a Python store, its records are ranked with the native bank or through Python vectors.
    if (store && bank) {
        Array hits = tv::bind::without_gil([&] {
            return blender::search_stores(*store, *bank, args.agent_id, plan, query_vector, filters, args.top_k);
        });
        return to_python_hits(hits);
    }
    if (store) {
        blender::AgentChunks agent =
            tv::bind::without_gil([&] { return blender::read_agent_chunks(*store, args.agent_id); });
        PyCodeVectors vectors(bank_object);
        vectors.load_vectors(args.agent_id);
        Array hits;
        for (const blender::RankedHit &hit :
             blender::rank_chunks(*agent.index, agent.records, plan, query_vector, filters, vectors, args.top_k))
            hits.push_back(blender::make_hit(agent.records, hit));
        return to_python_hits(hits);
    }
    // `given` is declared first, so it is destroyed last. It keeps the records tuple alive while
    // `records`, `lean` and the ranking use it.
    tv::bind::Held given = records_from_store(store_object, args.agent_id);  // let go of last
    nb::tuple records = nb::borrow<nb::tuple>(given.handle());
    Array lean = lean_records(records);
    // The index is built over `lean`, whose positions match `records`. The record and position of
    // each RankedHit therefore address the caller's tuple in python_hit.
    blender::ChunkIndex index(lean);
    std::vector<blender::RankedHit> ranked;
    if (bank) {
        ranked = tv::bind::without_gil([&] {
            return blender::rank_with_bank(*bank, args.agent_id, index, lean, plan, query_vector, filters, args.top_k);
        });
    } else {
        PyCodeVectors vectors(self.embedbank.get());
        vectors.load_vectors(args.agent_id);
        ranked = blender::rank_chunks(index, lean, plan, query_vector, filters, vectors, args.top_k);
    }
    nb::list out;
    // Hits are rebuilt from the caller's records, so each chunk carries its original Python
    // values, not the lean copies.
    for (const blender::RankedHit &hit : ranked) out.append(python_hit(records, hit));
    return out;
}

// None means no path filter. Otherwise every item must be a str, and the error message matches the
// one Python gives for a bad path argument.
std::optional<std::vector<std::string>> file_paths_arg(nb::handle h, const char *name) {
    std::optional<nb::list> list = tv::bind::arg_list_or_none(h, name);
    if (!list) return std::nullopt;
    return text_items(*list, "expected str, bytes or os.PathLike object, not ");
}

}  // namespace

TV_MODULE(sourceblender, m) {
    // Named in argument types only; the module does not load without them.
    m.attr("CodingContextStore") =
        tv::bind::import_from("tarvoline_mcp.brisol_coding.sourcevault", "CodingContextStore");
    m.attr("Sourceembedbank") =
        tv::bind::import_from("tarvoline_mcp.brisol_coding.sourceembedbank", "Sourceembedbank");
    m.attr("RemoteEmbeddingClient") =
        tv::bind::import_from("tarvoline_mcp.brisol.embedding", "RemoteEmbeddingClient");
    // The logger is fetched by the native logger name, so the logger that receives embedding
    // failures is exposed here.
    m.attr("logger") = tv::bind::call_method(tv::bind::import_module("logging"), "getLogger", blender::kLoggerName);
    // The native word sets are exposed as module-level Python sets, built once at import.
    m.attr("_STOP_WORDS") = text_set(blender::stop_words());
    m.attr("_BROAD_INTENT_SIGNALS") = text_set(blender::broad_intent_signals());
    m.attr("FILE_EXTENSIONS") = text_set(blender::file_extensions());

    // The GC slots cover all four held objects, including the native client.
    auto cls = nb::class_<Sourceblender>(
        m, "Sourceblender",
        "Hybrid code search over an agent's cached chunks: vector similarity, keyword overlap with IDF, "
        "name, summary, content, route, type and parent-class matches, line-number proximity, "
        "query-intent detection and concept expansion.",
        nb::type_slots(tv::bind::gc_slots<Sourceblender, &Sourceblender::store, &Sourceblender::embedbank,
                                          &Sourceblender::embedding_client, &Sourceblender::native_client>));
    // The maps become class attributes. A subclass that overrides them makes expands_as_ours
    // false, so expansion then reads the instance's maps.
    tv::bind::set_attr(cls, "CONCEPT_MAP", word_map(blender::concept_map()));
    tv::bind::set_attr(cls, "SYNONYM_MAP", word_map(blender::synonym_map()));

    cls.def(
        "__init__",
        [](Sourceblender *self, nb::handle store, nb::handle embedbank, nb::handle embedding_client) {
            // The given client is used, or the bank's when none is given. native_client is set
            // only when our_embedding_client recognizes the client, and embed_query checks it to
            // choose the native path.
            nb::object client = tv::bind::given_or_bank_client(embedding_client, embedbank);
            auto native = tv::bind::our_embedding_client(client);
            new (self) Sourceblender{nb::borrow(store), nb::borrow(embedbank), client, std::move(native)};
        },
        nb::sig("def __init__(self, store: CodingContextStore, embedbank: Sourceembedbank, "
                "embedding_client: RemoteEmbeddingClient | None = None) -> None"),
        "store"_a.none(), "embedbank"_a.none(), "embedding_client"_a.none() = nb::none());
    cls.def_prop_ro("store", [](const Sourceblender &self) { return self.store.get(); },
                    nb::sig("def store(self, /) -> CodingContextStore"));
    cls.def_prop_ro("embedbank", [](const Sourceblender &self) { return self.embedbank.get(); },
                    nb::sig("def embedbank(self, /) -> Sourceembedbank"));
    cls.def_prop_ro("embedding_client", [](const Sourceblender &self) { return self.embedding_client.get(); },
                    nb::sig("def embedding_client(self, /) -> RemoteEmbeddingClient"));

    cls.def(
        "search",
        [](const Sourceblender &self, nb::handle agent_id, nb::handle query, nb::handle top_k,
           nb::handle hybrid_alpha, nb::handle file_paths_filter) {
            // Arguments are checked in order: agent_id, query, top_k, hybrid_alpha,
            // file_paths_filter. The first bad one raises.
            HybridArgs args;
            args.agent_id = tv::bind::arg_str(agent_id, "agent_id");
            std::string text = tv::bind::arg_str(query, "query");
            // `k` keeps both the clamped C integer and the caller's exact int object.
            tv::bind::IntArg k = tv::bind::arg_int_bound(top_k, "top_k");
            args.alpha = tv::bind::arg_float(hybrid_alpha, "hybrid_alpha");
            args.file_paths = file_paths_arg(file_paths_filter, "file_paths_filter");

            nb::handle me = nb::find(&self);
            // When native_retriever gives a retriever, the whole search is handed to it, with the
            // clamped depth and the raw query text.
            if (auto native = tv::bind::native_retriever(me)) {
                blender::SearchRequest request{args.agent_id, text, k.clamped, args.alpha, args.file_paths};
                return tv::bind::to_python(tv::bind::search_natively(*native, request));
            }

            // The query is split into the text to score, the depth, an optional file name, route
            // tokens and a broad flag.
            blender::SearchQuery parsed = blender::parse_search_query(text, k.clamped);
            args.query = parsed.scored;
            args.top_k = parsed.depth;
            args.file_filter = parsed.file_name;
            args.route_tokens = parsed.route_tokens;
            tv::bind::Held hits;
            // A subclass's _hybrid_search_chunks is called with the parsed values. The original
            // agent_id and file_paths_filter objects are passed on as given.
            if (!tv::bind::own_step<Sourceblender>(me, "_hybrid_search_chunks")) {
                // A subclass may score its own way: the entry calls its scoring operation.
                nb::list routes;
                for (const std::string &route : parsed.route_tokens) routes.append(tv::bind::to_py_str(route));
                nb::object file_name =
                    parsed.file_name ? nb::object(tv::bind::to_py_str(*parsed.file_name)) : nb::none();
                // The caller's depth goes on exactly unless the query widened it.
                nb::object depth = parsed.depth == k.clamped ? k.exact : nb::int_(parsed.depth);
                hits = tv::bind::call_method(tv::bind::result::list_or_none, me, "_hybrid_search_chunks", agent_id,
                                             parsed.scored, depth, args.alpha,
                                             "file_filter"_a = file_name, "route_tokens"_a = routes,
                                             "is_broad"_a = parsed.broad, "file_paths_filter"_a = file_paths_filter);
            } else {
                hits = hybrid_search(self, args);
            }

            nb::dict out;
            tv::bind::dict_set(out, "status", "search_results");
            // The response reports the parsed scored text, not the raw query.
            tv::bind::dict_set(out, "query", tv::bind::to_py_str(parsed.scored));
            tv::bind::dict_set(out, "filter",
                               parsed.file_name ? nb::object(tv::bind::to_py_str(*parsed.file_name)) : nb::none());
            tv::bind::dict_set(out, "results", hits);
            tv::bind::dict_set(out, "count", tv::bind::length(hits));
            return nb::object(out);
        },
        nb::sig(tv::bind::stating("def search(self, agent_id: str, query: str, top_k: int = 5, hybrid_alpha: float = 0.55, "
                        "file_paths_filter: list[str] | None = None) -> dict",
                        {{"hybrid_alpha", blender::kDefaultAlpha}})),
        "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "hybrid_alpha"_a.none() = blender::kDefaultAlpha,
        "file_paths_filter"_a.none() = nb::none(), "Search the agent's cached chunks for a free-text query.");

    cls.def_static(
        "_decompose_compound",
        [](nb::handle token) { return text_set(blender::decompose_compound(tv::bind::arg_str(token, "token"))); },
        nb::sig("def _decompose_compound(token: str) -> set[str]"), "token"_a.none());
    cls.def_static(
        "_extract_line_numbers",
        [](nb::handle query) {
            nb::list out;
            for (const std::string &digits : blender::extract_line_numbers(tv::bind::arg_str(query, "query"))) {
                // Each digit string is parsed in base 10 into a Python int of any size, so long
                // line numbers do not overflow. A failed parse raises the pending Python error.
                PyObject *n = PyLong_FromString(digits.c_str(), nullptr, 10);
                if (!n) throw nb::python_error();
                out.append(nb::steal(n));
            }
            return out;
        },
        nb::sig("def _extract_line_numbers(query: str) -> list[int]"), "query"_a.none());
    cls.def(
        "_expand_concepts",
        [](nb::pointer_and_handle<Sourceblender> self, nb::handle keywords) {
            // Only an exact set is accepted; a set subclass raises TypeError.
            if (!PySet_CheckExact(keywords.ptr())) tv::bind::raise_arg_type("keywords", "set", keywords);
            // When a subclass replaced the method or a map and calls this one, expansion reads the
            // instance's maps instead of the native tables.
            if (!expands_as_ours(self.h)) return expand_through_maps(self.h, keywords);
            nb::object out = tv::bind::new_set(keywords);
            for (nb::handle word : tv::bind::iterate(keywords)) {
                // Words that are not exact str stay in the copied set but are not expanded.
                if (!PyUnicode_CheckExact(word.ptr())) continue;
                std::string w = tv::bind::from_py_str(word);
                for (auto related : {blender::concept_words(w), blender::synonyms(w)})
                    for (std::string_view r : related)
                        tv::bind::set_add(out, tv::bind::to_py_str(r));
            }
            return out;
        },
        nb::sig("def _expand_concepts(self, keywords: set[str]) -> set[str]"), "keywords"_a.none());
    cls.def_static(
        "_detect_query_intent",
        [](nb::handle query) {
            // The query's intent is detected natively and returned by name.
            return tv::bind::to_py_str(blender::intent_name(blender::detect_query_intent(tv::bind::arg_str(query, "query"))));
        },
        nb::sig("def _detect_query_intent(query: str) -> str"), "query"_a.none());
    cls.def(
        "_hybrid_search_chunks",
        [](const Sourceblender &self, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle alpha,
           nb::handle file_filter, nb::handle route_tokens, nb::handle is_broad, nb::handle file_paths_filter) {
            HybridArgs args;
            args.agent_id = tv::bind::arg_str(agent_id, "agent_id");
            args.query = tv::bind::arg_str(query, "query");
            // top_k is clamped to the C integer range here, where search instead keeps both the
            // clamped and the exact values.
            args.top_k = tv::bind::arg_int_clamped(top_k, "top_k");
            args.alpha = tv::bind::arg_float(alpha, "alpha");
            args.file_filter = tv::bind::arg_str_or_none(file_filter, "file_filter");
            if (auto routes = tv::bind::arg_list_or_none(route_tokens, "route_tokens"))
                args.route_tokens = text_items(*routes, "route token must be str, got ");
            // Accepted from the entry; the ranking reads broad queries through the intent.
            tv::bind::truth(is_broad);
            args.file_paths = file_paths_arg(file_paths_filter, "file_paths_filter");
            return hybrid_search(self, args);
        },
        nb::sig("def _hybrid_search_chunks(self, agent_id: str, query: str, top_k: int, alpha: float, "
                "file_filter: str | None = None, route_tokens: list[str] | None = None, is_broad: bool = False, "
                "file_paths_filter: list[str] | None = None) -> list[dict]"),
        "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none(), "alpha"_a.none(), "file_filter"_a.none() = nb::none(),
        "route_tokens"_a.none() = nb::none(), "is_broad"_a.none() = false, "file_paths_filter"_a.none() = nb::none());
    cls.def_static(
        "_get_chunk_text_bag",
        [](nb::handle chunk) {
            // The chunk must be a dict. It is reduced to the fields scoring reads, and the word
            // bag is built from that reduced chunk.
            Value lean = lean_chunk(tv::bind::arg_dict(chunk, "chunk"));
            return text_set(blender::chunk_text_bag(blender::ChunkText::read(lean)));
        },
        nb::sig("def _get_chunk_text_bag(chunk: dict) -> set[str]"), "chunk"_a.none());
}
