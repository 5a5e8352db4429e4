// tarvoline_mcp.brisol.recallbank: the agent memory store.
//
// The engine keeps the files, runs the write sequences and the searches with
// their fallbacks, and decides when the lazy links are bound; this module
// holds what lives on the Python side: the object store history (`dag`), the
// links' objects, and the choice of calling them natively or through Python.
#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "bind/adapters/memory_store.hpp"
#include "bind/adapters/object_store.hpp"
#include "bind/adapters/sink.hpp"
#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/stated_defaults.hpp"
#include "bind/edge/step_choice.hpp"
#include "bind/edge/stopwords.hpp"
#include "bind/edge/store.hpp"
#include "core/paths.hpp"
#include "memory/recallbank.hpp"
#include "recallbank/search_call.hpp"
#include "recallbank/write_call.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tv::bind;
using tv::Value;
using tv::memory::Recallbank;
using Search = tv::memory::RecallbankSearch;

namespace {

constexpr const char *kMemories = "memories";
constexpr const char *kDocuments = "documents";
constexpr const char *kCheckpoints = "checkpoints";
constexpr const char *kLogs = "logs";

// This module's own dict: the store reads MemoryDAG from it when it is built,
// as a module global, so a caller may replace it.
nb::handle module_dict;

using recallbank::stored_or_null;

// The store object's links, through the adapter that binds them.
adapters::PyMemoryStore links_of(Recallbank &bank) { return adapters::PyMemoryStore(nb::find(&bank)); }

// The store object's object store, for a step of one agent on it.
adapters::PyObjectStore history_of(Recallbank &bank) { return adapters::PyObjectStore(attr(nb::find(&bank), "dag")); }

// The write sequences of one call on the store.
recallbank::WriteCall writes_of(Recallbank &bank) {
    nb::handle self = nb::find(&bank);
    return recallbank::WriteCall(bank, self, [self] { return adapters::PyMemoryStore(self).vectors(); });
}

// The list primitives make the agent's folder and files first: through a
// subclass's own _ensure_agent when it has one (ours runs in any case).
void ensure_agent_first(Recallbank &bank, nb::handle agent_id) {
    nb::handle self = nb::find(&bank);
    if (!own_step<Recallbank>(self, "_ensure_agent")) call_method(self, "_ensure_agent", agent_id);
}

// ----------------------------------------------------------- construction

void init_bank(Recallbank *self, nb::handle root_path, nb::handle enable_vectors) {
    std::string root = arg_str(root_path, "root_path");
    bool vectors = truth(enable_vectors);
    // The Recallbank is constructed in place, in the storage nanobind allocated for this instance,
    // with the GIL released. That is why the root is converted to a std::string beforehand, while
    // Python objects can still be touched.
    without_gil([&] { new (self) Recallbank(root); });
    // The Python object only exists as a usable handle once construction has finished. Every
    // attribute below is therefore set after the placement new, which dynamic_attr on the class
    // allows.
    nb::handle obj = nb::find(self);
    // _lock wraps the engine's own lock object, so Python code and the engine work with the same
    // lock.
    set_attr(obj, "_lock", store_lock_object(self->lock()));
    set_attr(obj, "root_path", path_object(self->root_path()));
    set_attr(obj, "agents_path", path_object(self->agents_path()));
    set_attr(obj, "index_path", path_object(self->index_path()));
    set_attr(obj, "config_path", path_object(self->config_path()));
    set_attr(obj, "enable_vectors", vectors);
    // MemoryDAG is looked up in the module dict again for every new store, so replacing the module
    // global changes the history class of stores built afterwards. Stores that already exist keep
    // their dag.
    nb::object dag_class = get_item(module_dict, "MemoryDAG");
    // The object store history is rooted at <root>/.brisol. For example, a root of ./.brisol_data
    // gives ./.brisol_data/.brisol.
    set_attr(obj, "dag", call_object(dag_class, tv::paths::join(self->root_path(), ".brisol")));
    // Both links start as None. The embedbank and blendfinder properties read them through
    // PyMemoryStore rather than from these attributes directly.
    set_attr(obj, "_embedbank", nb::none());
    set_attr(obj, "_blendfinder", nb::none());
    // lists_of reads the list steps from the Python object, so it runs while the GIL is still
    // held. The result is then moved into the engine only after the GIL is released.
    auto lists = adapters::PyMemoryStore::lists_of(obj);
    // Waits for the root's lock, which a thread inside a replaced step holds while it waits for the GIL.
    without_gil([&] { self->set_list_access(std::move(lists)); });
}

}  // namespace

// module_dict is saved first because init_bank reads MemoryDAG from it when each store is built.
TV_MODULE(recallbank, m) {
    module_dict = m.attr("__dict__");
    // The store keeps its history in the object store; the module does not load without it.
    for (const char *name : {"MemoryDAG", "MemoryBlob"})
        m.attr(name) = import_from("tarvoline_mcp.brisol.object_store", name);
    // The model classes are re-exported as attributes of this module, next to the object store
    // classes.
    for (const char *name : {"MemoryEntry", "Checkpoint", "ActivityLog"})
        m.attr(name) = import_from("tarvoline_mcp.brisol.models", name);
    // This registers the lock type whose instances init_bank stores as each store's _lock.
    bind_store_lock(m);

    using B = Recallbank;
    // dynamic_attr is required: without it, the set_attr calls in init_bank could not add
    // root_path, dag, _embedbank and the other attributes to instances.
    nb::class_<B> cls(m, "LocalRecallbank", nb::dynamic_attr(),
                      "Local JSON-based storage for agent memories, documents, checkpoints and activity logs.\n"
                      "Each agent keeps its lists under agents/<agent folder>/ of the data root; memory history\n"
                      "goes to the object store in .brisol.");
    // The attributes init_bank sets on each store, declared as the class's
    // annotations, where the stub generator finds them.
    nb::dict attributes;
    // The four path attributes share one annotation, because init_bank sets each of them with
    // path_object.
    for (const char *name : {"root_path", "agents_path", "index_path", "config_path"})
        dict_set(attributes, name, "pathlib.Path");
    dict_set(attributes, "enable_vectors", "bool");
    dict_set(attributes, "dag", "tarvoline_mcp.brisol.object_store.MemoryDAG");
    set_attr(cls, "__annotations__", attributes);

    // --- frame ---
    cls.def("__init__", &init_bank,
            nb::sig("def __init__(self, root_path: str = './.brisol_data', enable_vectors: bool = True) -> None"),
            "root_path"_a.none() = "./.brisol_data", "enable_vectors"_a.none() = true);
    // The getter converts the engine's config to Python only after the engine call returns with
    // the GIL held again. The setter converts the Python value first, then releases the GIL to
    // store it.
    cls.def_prop_rw(
        "_config", [](B &b) { return to_python(without_gil([&] { return b.config(); })); },
        [](B &b, nb::handle config) {
            Value v = from_python(config);
            without_gil([&] { b.set_config(std::move(v)); });
        });
    cls.def("_ensure_dirs", [](B &b) { without_gil([&] { b.ensure_dirs(); }); }, nb::sig("def _ensure_dirs(self) -> None"));
    cls.def("_load_config", [](B &b) { without_gil([&] { b.load_config(); }); }, nb::sig("def _load_config(self) -> None"));
    cls.def("_save_config", [](B &b) { without_gil([&] { b.save_config(); }); }, nb::sig("def _save_config(self) -> None"));
    // This one returns a path object and does not release the GIL around the engine call.
    cls.def(
        "_get_agent_path", [](B &b, nb::handle agent_id) { return path_object(b.agent_path(arg_str(agent_id, "agent_id"))); },
        nb::sig("def _get_agent_path(self, agent_id: str) -> pathlib.Path"), "agent_id"_a.none());
    cls.def(
        "_ensure_agent",
        [](B &b, nb::handle agent_id) {
            // Converting the id before releasing the GIL makes a non-string id fail before the
            // engine is touched.
            std::string id = arg_str(agent_id, "agent_id");
            without_gil([&] { b.ensure_agent(id); });
        },
        nb::sig("def _ensure_agent(self, agent_id: str) -> None"), "agent_id"_a.none());
    cls.def(
        "_load_agent_data",
        [](B &b, nb::handle agent_id, nb::handle data_type) {
            // Both names are converted before ensure_agent_first. A bad argument therefore fails
            // before any subclass step or folder creation runs.
            std::string id = arg_str(agent_id, "agent_id"), type = arg_str(data_type, "data_type");
            // This is called with the GIL held, because it may call a Python override of
            // _ensure_agent.
            ensure_agent_first(b, agent_id);
            return to_python(without_gil([&] { return b.load_agent_data(id, type); }));
        },
        nb::sig("def _load_agent_data(self, agent_id: str, data_type: str) -> list | None"), "agent_id"_a.none(),
        "data_type"_a.none());
    cls.def(
        "_save_agent_data",
        [](B &b, nb::handle agent_id, nb::handle data_type, nb::handle data) {
            std::string id = arg_str(agent_id, "agent_id"), type = arg_str(data_type, "data_type");
            // data must be a list. It is converted to a Value before the agent is ensured, so a
            // wrong type writes nothing.
            Value v = from_foreign(arg_list(data, "data"));
            ensure_agent_first(b, agent_id);
            without_gil([&] { b.save_agent_data(id, type, std::move(v)); });
        },
        nb::sig("def _save_agent_data(self, agent_id: str, data_type: str, data: list) -> None"), "agent_id"_a.none(),
        "data_type"_a.none(), "data"_a.none());

    // --- adding a memory ---
    cls.def(
        "add_memory",
        [](B &b, nb::handle agent_id, nb::handle content, nb::handle memory_type, nb::handle lossless_restatement,
           nb::handle keywords, nb::handle persons, nb::handle entities, nb::handle topic, nb::handle importance,
           nb::handle metadata) {
            std::string agent = arg_str(agent_id, "agent_id");
            // new_memory gathers and converts every optional field in one place. The write
            // sequence then receives a finished NewMemory, and its result is returned to Python as
            // the new memory's id string.
            tv::memory::NewMemory memory = recallbank::new_memory(content, memory_type, lossless_restatement, keywords,
                                                                  persons, entities, topic, importance, metadata);
            return to_py_str(writes_of(b).run([&](auto &writes) { return writes.add_memory(agent, memory); }));
        },
        nb::sig(stating("def add_memory(self, agent_id: str, content: str, memory_type: str = 'episodic', "
                        "lossless_restatement: str | None = None, keywords: list | None = None, "
                        "persons: list | None = None, entities: list | None = None, topic: str | None = None, "
                        "importance: float = 0.5, metadata: dict | None = None) -> str",
                        {{"importance", tv::memory::kDefaultImportance}})),
        "agent_id"_a.none(), "content"_a.none(), "memory_type"_a.none() = "episodic",
        "lossless_restatement"_a.none() = nb::none(), "keywords"_a.none() = nb::none(), "persons"_a.none() = nb::none(),
        "entities"_a.none() = nb::none(), "topic"_a.none() = nb::none(),
        "importance"_a.none() = tv::memory::kDefaultImportance,
        "metadata"_a.none() = nb::none());

    // --- keyword search ---
    nb::object stopwords = nb::steal(PySet_New(nullptr));
    // STOPWORDS is built once, at module load, as a Python set of the engine's default words. It
    // is attached to the class, where every store can reach it as an attribute.
    for (const std::string &w : tv::memory::default_stopwords()) set_add(stopwords, to_py_str(w));
    set_attr(cls, "STOPWORDS", stopwords);
    cls.def(
        "search_memory",
        [](B &b, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle memory_type) {
            std::string agent = arg_str(agent_id, "agent_id"), q = arg_str(query, "query");
            // top_k is converted by clamping instead of being rejected.
            int64_t k = arg_int_clamped(top_k, "top_k");
            // A None memory_type becomes an empty optional, meaning no type filter.
            auto type = arg_str_or_none(memory_type, "memory_type");
            // The stop words are read from the store object on each call, not taken from the
            // defaults directly.
            tv::memory::StopWords stopwords = stopwords_of(nb::find(&b));
            return to_python(without_gil([&] { return b.search_memory(agent, q, k, type, stopwords); }));
        },
        nb::sig("def search_memory(self, agent_id: str, query: str, top_k: int = 5, memory_type: str | None = None) "
                "-> list[dict]"),
        "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "memory_type"_a.none() = nb::none());

    // --- the links, vector and hybrid search ---
    cls.def_prop_ro("embedbank", [](B &b) { return links_of(b).embedbank(); },
                    nb::sig("def embedbank(self, /) -> object"));
    cls.def_prop_ro("blendfinder", [](B &b) { return links_of(b).blendfinder(); },
                    nb::sig("def blendfinder(self, /) -> object"));
    cls.def(
        "hybrid_search_memory",
        [](B &b, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle memory_type,
           nb::handle semantic_weight, nb::handle keyword_weight) {
            // SearchCall converts the four shared arguments when it is constructed, before
            // anything else in this method runs.
            recallbank::SearchCall call(b, agent_id, query, top_k, memory_type);
            arg_float(semantic_weight, "semantic_weight");
            arg_float(keyword_weight, "keyword_weight");
            // run returns a pair of results and a flag saying whether a keyword search answered.
            // The public method keeps only the results.
            return call.run(&Search::hybrid).first;
        },
        nb::sig(stating("def hybrid_search_memory(self, agent_id: str, query: str, top_k: int = 5, "
                        "memory_type: str | None = None, semantic_weight: float = 0.6, keyword_weight: float = 0.4) "
                        "-> list[dict]",
                        {{"semantic_weight", Search::kSemanticWeight}, {"keyword_weight", Search::kKeywordWeight}})),
        "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "memory_type"_a.none() = nb::none(),
        "semantic_weight"_a.none() = Search::kSemanticWeight, "keyword_weight"_a.none() = Search::kKeywordWeight);
    cls.def(
        "semantic_search_memory",
        [](B &b, nb::handle agent_id, nb::handle query, nb::handle top_k, nb::handle memory_type) {
            // Semantic search takes the same path as hybrid, only with the Search::semantic step.
            return recallbank::SearchCall(b, agent_id, query, top_k, memory_type).run(&Search::semantic).first;
        },
        nb::sig("def semantic_search_memory(self, agent_id: str, query: str, top_k: int = 5, "
                "memory_type: str | None = None) -> list[dict]"),
        "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "memory_type"_a.none() = nb::none());
    // The same searches for the local API, which says which search answered.
    for (auto [name, search, sig] :
         {std::tuple{"_hybrid_search_answer", &Search::hybrid,
                     "def _hybrid_search_answer(self, agent_id: str, query: str, top_k: int = 5) "
                     "-> tuple[list[dict], bool]"},
          std::tuple{"_semantic_search_answer", &Search::semantic,
                     "def _semantic_search_answer(self, agent_id: str, query: str, top_k: int = 5) "
                     "-> tuple[list[dict], bool]"}})
        cls.def(
            name,
            [search](B &b, nb::handle agent_id, nb::handle query, nb::handle top_k) {
                // memory_type is fixed to None here, so these local API searches never filter by
                // type.
                recallbank::SearchCall call(b, agent_id, query, top_k, nb::none());
                // by_keyword comes from run together with the results. It tells the caller whether
                // the answer came from keyword search instead of the requested search.
                auto [results, by_keyword] = call.run(search);
                return nb::make_tuple(results, by_keyword);
            },
            nb::sig(sig), "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5);
    cls.def(
        "ensure_memory_vectors",
        [](B &b, nb::handle agent_id) -> tv::bind::Held {
            // The id is checked as a string even when no vectors link exists and the method
            // returns 0 without using it.
            std::string agent = arg_str(agent_id, "agent_id");
            tv::bind::Held vectors = links_of(b).vectors();
            // With vectors off, the answer is 0, not None. None only appears when
            // add_vectors_batch itself returns it.
            if (vectors.is_none()) return nb::int_(0);
            // std::nullopt asks for the agent's memories of every type, so the whole list is
            // offered to add_vectors_batch.
            Value memories = without_gil([&] { return b.memories_of_type(agent, std::nullopt); });
            auto added = call_method(vectors, "add_vectors_batch", agent_id, memories);
            if (added.is_none()) return added;
            // Any other return must be an integer; otherwise arg_int_object fails and names it
            // "return value".
            return arg_int_object(added, "return value");
        },
        nb::sig("def ensure_memory_vectors(self, agent_id: str) -> int | None"), "agent_id"_a.none());
    cls.def(
        "get_vector_stats",
        [](B &b, nb::handle agent_id) -> tv::bind::Held {
            // The id is validated here too, although the vectors-off branch returns engine stats
            // that do not take it.
            arg_str(agent_id, "agent_id");
            tv::bind::Held vectors = links_of(b).vectors();
            if (vectors.is_none()) return to_python(tv::memory::vectors_off_stats());
            // result::dict_or_none checks that get_stats returned a dict or None.
            return call_method(result::dict_or_none, vectors, "get_stats", agent_id);
        },
        nb::sig("def get_vector_stats(self, agent_id: str) -> dict | None"), "agent_id"_a.none());

    // --- lookups, deletion, listing and counts of the four lists ---
    auto by_id = [&](const char *name, const char *data_type, const char *id_name, const char *sig) {
        cls.def(
            name,
            [data_type, id_name](B &b, nb::handle agent_id, nb::handle id) {
                std::string agent = arg_str(agent_id, "agent_id"), key = arg_str(id, id_name);
                return to_python(without_gil([&] { return b.find(agent, data_type, key); }));
            },
            nb::sig(sig), "agent_id"_a.none(), nb::arg(id_name).none());
    };
    // Deletion goes through WriteCall like the other writes, instead of calling the engine
    // directly as lookups do. It returns the engine's bool.
    auto deleter = [&](const char *name, const char *data_type, const char *id_name, const char *sig) {
        cls.def(
            name,
            [data_type, id_name](B &b, nb::handle agent_id, nb::handle id) {
                std::string agent = arg_str(agent_id, "agent_id"), key = arg_str(id, id_name);
                return writes_of(b).run([&](auto &writes) { return writes.remove(agent, data_type, key); });
            },
            nb::sig(sig), "agent_id"_a.none(), nb::arg(id_name).none());
    };
    // lister registers one listing method. filter_key is both the Python keyword and the field
    // name handed to list_newest. default_limit becomes the limit default, and paged decides
    // whether an offset argument exists at all.
    auto lister = [&](const char *name, const char *data_type, const char *filter_key, int64_t default_limit,
                      bool paged, const char *sig) {
        // `offset` only where the operation takes one.
        auto list = [data_type, filter_key](B &b, nb::handle agent_id, nb::handle filter, nb::handle limit,
                                            nb::handle offset) {
            std::string agent = arg_str(agent_id, "agent_id");
            auto f = arg_str_or_none(filter, filter_key);
            Value lim = arg_integer(limit, "limit");
            // An invalid offset handle, which only the unpaged wrapper passes, makes the page
            // start at 0. Otherwise the given offset is converted like limit.
            tv::memory::Page page{offset.is_valid() ? arg_integer(offset, "offset") : Value(0), std::move(lim)};
            return to_python(without_gil([&] { return b.list_newest(agent, data_type, filter_key, f, page); }));
        };
        // One filter argument spec is built and shared by both registrations below.
        auto filter_arg = nb::arg(filter_key).none() = nb::none();
        if (paged)
            cls.def(name, list, nb::sig(sig), "agent_id"_a.none(), filter_arg, "limit"_a.none() = default_limit,
                    "offset"_a.none() = 0);
        else
            cls.def(
                name, [list](B &b, nb::handle agent_id, nb::handle filter, nb::handle limit) {
                    // nb::handle() is a null handle, so is_valid() is false inside list and the
                    // offset falls back to 0.
                    return list(b, agent_id, filter, limit, nb::handle());
                },
                nb::sig(sig), "agent_id"_a.none(), filter_arg, "limit"_a.none() = default_limit);
    };
    // counter returns the engine's count directly, and nanobind converts it on return.
    auto counter = [&](const char *name, const char *data_type, const char *filter_key, const char *sig) {
        cls.def(
            name,
            [data_type, filter_key](B &b, nb::handle agent_id, nb::handle filter) {
                std::string agent = arg_str(agent_id, "agent_id");
                auto f = arg_str_or_none(filter, filter_key);
                return without_gil([&] { return b.count(agent, data_type, filter_key, f); });
            },
            nb::sig(sig), "agent_id"_a.none(), nb::arg(filter_key).none() = nb::none());
    };

    // --- memories ---
    by_id("get_memory_by_id", kMemories, "memory_id",
          "def get_memory_by_id(self, agent_id: str, memory_id: str) -> dict | None");
    cls.def(
        "update_memory",
        [](B &b, nb::handle agent_id, nb::handle memory_id, nb::handle updates) {
            // The ids are converted and updates must be a dict, all before WriteCall starts.
            std::string agent = arg_str(agent_id, "agent_id"), id = arg_str(memory_id, "memory_id");
            nb::dict changes = arg_dict(updates, "updates");
            Value fields = from_foreign(changes);
            // The dict was converted to a Value, and update_memory receives its object form.
            return writes_of(b).run([&](auto &writes) { return writes.update_memory(agent, id, fields.as_object()); });
        },
        nb::sig("def update_memory(self, agent_id: str, memory_id: str, updates: dict) -> bool"), "agent_id"_a.none(),
        "memory_id"_a.none(), "updates"_a.none());
    deleter("delete_memory", kMemories, "memory_id",
            "def delete_memory(self, agent_id: str, memory_id: str) -> bool");
    // The memories list takes an offset and defaults to 50 entries. Documents use 50 without an
    // offset, checkpoints 20 and logs 100.
    lister("list_memories", kMemories, "memory_type", 50, true,
           "def list_memories(self, agent_id: str, memory_type: str | None = None, limit: int = 50, "
           "offset: int = 0) -> list[dict]");
    counter("count_memories", kMemories, "memory_type",
            "def count_memories(self, agent_id: str, memory_type: str | None = None) -> int");

    // --- documents ---
    cls.def(
        "add_document",
        [](B &b, nb::handle agent_id, nb::handle filename, nb::handle content, nb::handle folder,
           nb::handle content_type, nb::handle description, nb::handle tags, nb::handle metadata) {
            std::string agent = arg_str(agent_id, "agent_id"), name = arg_str(filename, "filename");
            std::string text = arg_str(content, "content"), where = arg_str(folder, "folder");
            std::string kind = arg_str(content_type, "content_type"), about = arg_str(description, "description");
            auto tag_list = arg_list_or_none(tags, "tags");
            auto meta = arg_dict_or_none(metadata, "metadata");
            // The size is of the UTF-8 bytes: text that cannot be encoded fails here, before anything is written.
            nb::object encoded = nb::steal(PyUnicode_AsUTF8String(content.ptr()));
            // A null result means the encoding failed and Python has an error set. It is re-raised
            // as that same Python exception, for example for a string holding a lone surrogate.
            if (!encoded.is_valid()) throw nb::python_error();
            // stored_or_null turns an absent tags list or metadata dict into a null value instead
            // of leaving the field out.
            tv::memory::NewDocument document{name, text, where, kind, about, stored_or_null(tag_list),
                                             stored_or_null(meta)};
            return to_py_str(writes_of(b).run([&](auto &writes) { return writes.add_document(agent, document); }));
        },
        nb::sig("def add_document(self, agent_id: str, filename: str, content: str, folder: str = 'knowledge', "
                "content_type: str = 'markdown', description: str = '', tags: list | None = None, "
                "metadata: dict | None = None) -> str"),
        "agent_id"_a.none(), "filename"_a.none(), "content"_a.none(), "folder"_a.none() = "knowledge",
        "content_type"_a.none() = "markdown", "description"_a.none() = "", "tags"_a.none() = nb::none(),
        "metadata"_a.none() = nb::none());
    by_id("get_document_by_id", kDocuments, "doc_id",
          "def get_document_by_id(self, agent_id: str, doc_id: str) -> dict | None");
    lister("list_documents", kDocuments, "folder", 50, false,
           "def list_documents(self, agent_id: str, folder: str | None = None, limit: int = 50) -> list[dict]");
    deleter("delete_document", kDocuments, "doc_id",
            "def delete_document(self, agent_id: str, doc_id: str) -> bool");
    counter("count_documents", kDocuments, "folder",
            "def count_documents(self, agent_id: str, folder: str | None = None) -> int");

    // --- checkpoints ---
    cls.def(
        "create_checkpoint",
        [](B &b, nb::handle agent_id, nb::handle name, nb::handle checkpoint_type, nb::handle description,
           nb::handle metadata) {
            std::string agent = arg_str(agent_id, "agent_id"), label = arg_str(name, "name");
            std::string kind = arg_str(checkpoint_type, "checkpoint_type");
            std::string about = arg_str(description, "description");
            auto meta = arg_dict_or_none(metadata, "metadata");
            // Absent metadata is stored as null, the same way documents handle it.
            Value more = stored_or_null(meta);
            // The checkpoint is created inside a WriteCall, and its id is returned as a str.
            return to_py_str(writes_of(b).run(
                [&](auto &writes) { return writes.create_checkpoint(agent, label, kind, about, more); }));
        },
        nb::sig("def create_checkpoint(self, agent_id: str, name: str, checkpoint_type: str = 'snapshot', "
                "description: str = '', metadata: dict | None = None) -> str"),
        "agent_id"_a.none(), "name"_a.none(), "checkpoint_type"_a.none() = "snapshot", "description"_a.none() = "",
        "metadata"_a.none() = nb::none());
    by_id("get_checkpoint_by_id", kCheckpoints, "cp_id",
          "def get_checkpoint_by_id(self, agent_id: str, cp_id: str) -> dict | None");
    lister("list_checkpoints", kCheckpoints, "checkpoint_type", 20, false,
           "def list_checkpoints(self, agent_id: str, checkpoint_type: str | None = None, limit: int = 20) "
           "-> list[dict]");
    deleter("delete_checkpoint", kCheckpoints, "cp_id",
            "def delete_checkpoint(self, agent_id: str, cp_id: str) -> bool");
    counter("count_checkpoints", kCheckpoints, "checkpoint_type",
            "def count_checkpoints(self, agent_id: str, checkpoint_type: str | None = None) -> int");

    // --- activity log ---
    cls.def(
        "_log_activity",
        [](B &b, nb::handle agent_id, nb::handle log_type, nb::handle action, nb::handle resource_type,
           nb::handle resource_id, nb::handle actor_type, nb::handle actor_id, nb::handle details) {
            std::string agent = arg_str(agent_id, "agent_id"), type = arg_str(log_type, "log_type");
            std::string act = arg_str(action, "action"), resource = arg_str(resource_type, "resource_type");
            std::string rid = arg_str(resource_id, "resource_id"), actor = arg_str(actor_type, "actor_type");
            std::string who = arg_str(actor_id, "actor_id");
            auto more = arg_dict_or_none(details, "details");
            // The record is built from the converted arguments while the GIL is held. Only the
            // append runs without it.
            Value record = tv::memory::log_record(agent, type, act, resource, rid, actor, who, stored_or_null(more));
            // Logging appends directly on the engine, without a WriteCall and without
            // ensure_agent_first.
            without_gil([&] { b.append_log(agent, std::move(record)); });
        },
        nb::sig("def _log_activity(self, agent_id: str, log_type: str, action: str, resource_type: str, "
                "resource_id: str, actor_type: str, actor_id: str, details: dict | None = None) -> None"),
        "agent_id"_a.none(), "log_type"_a.none(), "action"_a.none(), "resource_type"_a.none(),
        "resource_id"_a.none(), "actor_type"_a.none(), "actor_id"_a.none(), "details"_a.none() = nb::none());
    by_id("get_log_by_id", kLogs, "log_id", "def get_log_by_id(self, agent_id: str, log_id: str) -> dict | None");
    lister("list_logs", kLogs, "log_type", 100, false,
           "def list_logs(self, agent_id: str, log_type: str | None = None, limit: int = 100) -> list[dict]");
    deleter("delete_log", kLogs, "log_id", "def delete_log(self, agent_id: str, log_id: str) -> bool");
    counter("count_logs", kLogs, "log_type", "def count_logs(self, agent_id: str, log_type: str | None = None) -> int");

    // --- agents, export and import ---
    cls.def(
        "list_agents",
        [](B &b) {
            nb::list out;
            // The engine's names come back as std::string and are converted to Python str one by
            // one, after the GIL is reacquired.
            for (const std::string &name : without_gil([&] { return b.list_agents(); })) out.append(to_py_str(name));
            return out;
        },
        nb::sig("def list_agents(self) -> list[str]"));
    cls.def(
        "get_agent_stats",
        [](B &b, nb::handle agent_id) {
            std::string agent = arg_str(agent_id, "agent_id");
            // The stats are produced inside a WriteCall rather than by a direct engine call.
            return to_python(writes_of(b).run([&](auto &writes) { return writes.agent_stats(agent); }));
        },
        nb::sig("def get_agent_stats(self, agent_id: str) -> dict"), "agent_id"_a.none());
    cls.def(
        "delete_agent",
        [](B &b, nb::handle agent_id) {
            std::string agent = arg_str(agent_id, "agent_id");
            // delete_agent's bool is returned as is.
            return without_gil([&] { return b.delete_agent(agent); });
        },
        nb::sig("def delete_agent(self, agent_id: str) -> bool"), "agent_id"_a.none());
    cls.def(
        "export_memories",
        [](B &b, nb::handle agent_id) {
            std::string agent = arg_str(agent_id, "agent_id");
            return to_python(without_gil([&] { return b.export_memories(agent); }));
        },
        nb::sig("def export_memories(self, agent_id: str) -> dict"), "agent_id"_a.none());
    cls.def(
        "import_memories",
        [](B &b, nb::handle agent_id, nb::handle export_data, nb::handle merge_mode) {
            std::string agent = arg_str(agent_id, "agent_id");
            nb::dict data = arg_dict(export_data, "export_data");
            std::string mode = arg_str(merge_mode, "merge_mode");
            // dict_get gives an invalid object when the key is missing. A missing key and a None
            // value both become an empty array; for example, {"memories": None} imports zero
            // records. Any other value must be a list.
            nb::object given = dict_get(data, "memories");
            Value records = !given.is_valid() || given.is_none() ? Value(tv::Array{}) : from_foreign(arg_list(given, "memories"));
            // merge_mode is passed on as the string given, and import_answer's result is returned
            // as a dict.
            return to_python(without_gil([&] { return b.import_answer(agent, records.as_array(), mode); }));
        },
        nb::sig("def import_memories(self, agent_id: str, export_data: dict, merge_mode: str = 'append') -> dict"),
        "agent_id"_a.none(), "export_data"_a.none(), "merge_mode"_a.none() = "append");

    // --- version history ---
    cls.def(
        "commit_state",
        [](B &b, nb::handle agent_id, nb::handle message) {
            std::string agent = arg_str(agent_id, "agent_id"), text = arg_str(message, "message");
            // commit_state runs as a write sequence. Its result is converted to str or None.
            return to_python(writes_of(b).run([&](auto &writes) { return writes.commit_state(agent, text); }));
        },
        nb::sig("def commit_state(self, agent_id: str, message: str) -> str | None"), "agent_id"_a.none(),
        "message"_a.none());
    cls.def(
        "get_history",
        [](B &b, nb::handle agent_id, nb::handle limit) {
            std::string agent = arg_str(agent_id, "agent_id");
            // limit becomes a Python int object and is passed as the keyword limit to the dag's
            // log method.
            nb::object n = arg_int_object(limit, "limit");
            // history_of runs the step for this agent against the store's dag. list_or_none checks
            // that log returned a list or None.
            return history_of(b).run(
                agent, [&](nb::handle dag) { return call_method(result::list_or_none, dag, "log", "limit"_a = n); });
        },
        nb::sig("def get_history(self, agent_id: str, limit: int = 10) -> list[dict] | None"), "agent_id"_a.none(),
        "limit"_a.none() = 10);
    cls.def(
        "rollback",
        [](B &b, nb::handle agent_id, nb::handle commit_sha) {
            std::string agent = arg_str(agent_id, "agent_id");
            // The sha is only validated as a string; the original Python object is what gets
            // passed to checkout.
            arg_str(commit_sha, "commit_sha");
            return history_of(b).run(agent, [&](nb::handle dag) {
                // checkout must return a dict or None, which dict_or_none checks.
                return call_method(result::dict_or_none, dag, "checkout", commit_sha);
            });
        },
        nb::sig("def rollback(self, agent_id: str, commit_sha: str) -> dict | None"), "agent_id"_a.none(),
        "commit_sha"_a.none());
}
