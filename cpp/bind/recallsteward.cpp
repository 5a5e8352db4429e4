// tarvoline_mcp.brisol.recallsteward: the session and context manager, the
// memory family's entry point for outside callers.
//
// A manager holds one memory store, the folder view over it and one
// in-memory session per agent. Each operation is one answer of the engine
// (memory/recallsteward_answers.hpp). Our own store is read natively
// (listings, searches, the activity log) and our own folder view is run
// natively over the store it holds; what the store's module keeps on its
// Python side (the object store history, the vector link) is reached through
// the store's methods, as is any other store or view object a caller puts in
// place.
#include <nanobind/nanobind.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "bind/edge/args.hpp"
#include "bind/edge/checks.hpp"
#include "bind/edge/collaborator.hpp"
#include "bind/edge/convert.hpp"
#include "bind/edge/folder_call.hpp"
#include "bind/edge/foreign.hpp"
#include "bind/edge/gc_slots.hpp"
#include "bind/edge/host_ops.hpp"
#include "bind/edge/imports.hpp"
#include "bind/edge/module.hpp"
#include "bind/edge/py_call.hpp"
#include "bind/edge/store.hpp"
#include "bind/recallbank/write_call.hpp"
#include "bind/recallsteward/file_read.hpp"
#include "bind/recallsteward/session_call.hpp"
#include "bind/recallsteward/view_store.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "memory/recallbank.hpp"
#include "memory/recallsteward.hpp"
#include "memory/recallsteward_answers.hpp"
#include "memory/recallsteward_sessions.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using namespace tv::bind;
using tv::Value;
using tv::memory::Recallbank;
namespace steward = tv::memory::steward;
namespace folderatlas = tv::bind::folderatlas;

namespace {

// The module whose LocalRecallbank is imported at module init and placed in this module's dict for
// init_steward to read.
constexpr const char *kStoreModule = "tarvoline_mcp.brisol.recallbank";
// The folder module. Its LocalFolderatlas becomes both this module's default and our_folder_view,
// against which folder_call checks a view object.
constexpr const char *kFolderModule = "tarvoline_mcp.brisol.folderatlas";
using Rules = steward::StewardRules;
using steward::Sessions;
using tv::bind::recallsteward::SessionCall;
using tv::bind::recallsteward::ViewStoreCall;

// This module's dict: `LocalRecallbank`, `LocalFolderatlas` and `_recallsteward` are read from it at
// each use, so callers and tests may replace them.
nb::handle module_dict;

// ---------------------------------------------------------------- the manager

struct Recallsteward {
    // Each field is exposed as a read-write property, and gc_slots traverses all three. `sessions`
    // starts as an empty dict when the manager is initialised.
    Collaborator store, fs, sessions;
    std::string root;  // the root as given, made absolute: the getter keeps a manager on it
};

// The root is checked as a str before anything is built. The store is then made by calling
// whatever LocalRecallbank the module dict names at this moment, with root_path exactly as given.
// The folder view is built over that same store object.
void init_steward(Recallsteward *self, nb::handle root_path) {
    std::string root = arg_str(root_path, "root_path");
    nb::dict names = nb::borrow<nb::dict>(module_dict);
    auto store = call_object(dict_item(names, "LocalRecallbank"), root_path);
    auto fs = call_object(dict_item(names, "LocalFolderatlas"), store);
    // nanobind hands __init__ unconstructed storage, so the manager is built in place with
    // placement new.
    new (self) Recallsteward{store, fs, nb::dict(), tv::paths::abspath(root)};
}

// ----------------------------------------------------------------- sessions

// SessionContext: a real data class, as callers hold and build sessions, of
// the engine's fields and record.
tv::bind::Held make_session_class(nb::handle module) {
    using Field = steward::SessionField;
    using Shows = steward::SessionRecordKey::Shows;
    nb::object dataclasses = tv::bind::import_module("dataclasses");
    nb::object field = tv::bind::name_from(dataclasses, "field");
    // The builtin str and list types. They serve as field annotations, and list also serves as the
    // default factory for list fields.
    nb::handle str_type((PyObject *)&PyUnicode_Type), list_type((PyObject *)&PyList_Type);
    // A default factory rather than a default, so each new session gets the time at which it was
    // built.
    nb::object now = nb::cpp_function([] { return to_py_str(tv::clock::now_iso()); });
    nb::list fields;
    // Given fields have no default and must be passed. Now fields take the creation time. The rest
    // default to "" for text or to a fresh empty list per instance, because a shared list default
    // is rejected by dataclasses. make_dataclass raises TypeError if a defaulted field comes
    // before one without a default, so kSessionFields must keep that order.
    for (const Field &f : steward::kSessionFields) {
        bool text = f.kind == Field::Kind::Text;
        nb::handle type = text ? str_type : list_type;
        if (f.start == Field::Start::Given)
            fields.append(nb::make_tuple(f.name, type));
        else if (f.start == Field::Start::Now)
            fields.append(nb::make_tuple(f.name, type, call_object(field, "default_factory"_a = now)));
        else
            fields.append(nb::make_tuple(f.name, type, text ? call_object(field, "default"_a = "")
                                                            : call_object(field, "default_factory"_a = list_type)));
    }
    // The class namespace, which supplies the to_dict method and the docstring.
    nb::dict ns;
    dict_set(ns, "to_dict", nb::cpp_function(
        [](nb::handle self) {
            nb::dict out;
            // Each record key reads one field of the instance. Count keys show the field's length,
            // Newest keys show a tail slice of it, and all other keys show the field object
            // itself, uncopied.
            for (const steward::SessionRecordKey &k : steward::kSessionRecord) {
                nb::object value = attr(self, k.field);
                if (k.shows == Shows::Count) {
                    dict_set(out, k.key, length(value));
                } else if (k.shows == Shows::Newest) {
                    // The slice starts at the index that newest_from gives for the list length and
                    // Sessions::kShownQueries.
                    size_t first = steward::newest_from(length(value), Sessions::kShownQueries);
                    // PySlice_New returns a new reference, so it is stolen. A null stop and step
                    // make this value[first:].
                    dict_set(out, k.key, get_item(value, nb::steal(PySlice_New(nb::int_(first).ptr(), nullptr, nullptr))));
                } else {
                    dict_set(out, k.key, value);
                }
            }
            return out;
        },
        nb::is_method(), nb::name("to_dict"), nb::sig("def to_dict(self) -> dict")));
    dict_set(ns, "__doc__", steward::kSessionDoc);
    // The module is set to this module's name, so SessionContext reports it as this module's
    // class.
    return call_method(dataclasses, "make_dataclass", "SessionContext", fields, "namespace"_a = ns,
                       "module"_a = attr(module, "__name__"));
}

// The lifecycle over `store` (the manager's store as the call read it) and
// the sessions the manager holds now; `key_points` is the list a checkpoint
// hands on as given.
SessionCall sessions_over(Recallsteward &self, tv::bind::Held store, nb::handle key_points = nb::none()) {
    // key_points is borrowed so that the session call can hand the caller's list on unchanged.
    // Only its count reaches the engine.
    return SessionCall(std::move(store), self.sessions.get(), module_dict, nb::borrow(key_points));
}
SessionCall sessions_of(Recallsteward &self, nb::handle key_points = nb::none()) {
    // Reads the manager's store when the call is made, so a store set through the property is the
    // one used.
    return sessions_over(self, self.store.get(), key_points);
}

// None counts as zero key points.
size_t list_length(const std::optional<nb::list> &list) { return list ? length(*list) : 0; }

nb::object session_start(Recallsteward &self, nb::handle agent_id, nb::handle auto_pull_context) {
    std::string agent = arg_str(agent_id, "agent_id");
    // auto_pull_context is judged by Python truthiness, so any object is accepted.
    bool pull = truth(auto_pull_context);
    return to_python(sessions_of(self).run([&](Sessions &s) { return steward::start_session(s, agent, pull); }));
}

nb::object session_end(Recallsteward &self, nb::handle agent_id, nb::handle conversation_summary,
                       nb::handle key_points) {
    std::string agent = arg_str(agent_id, "agent_id");
    std::optional<std::string> summary = arg_str_or_none(conversation_summary, "conversation_summary");
    // key_points must be a list or None. Its length is what the engine records.
    size_t points = list_length(arg_list_or_none(key_points, "key_points"));
    return to_python(
        sessions_of(self, key_points).run([&](Sessions &s) { return steward::end_session(s, agent, summary, points); }));
}

nb::object conversation_checkpoint(Recallsteward &self, nb::handle agent_id, nb::handle conversation_summary,
                                   nb::handle key_points) {
    std::string agent = arg_str(agent_id, "agent_id");
    // Unlike session_end, a checkpoint requires a str summary; None is rejected here.
    std::string summary = arg_str(conversation_summary, "conversation_summary");
    size_t points = list_length(arg_list_or_none(key_points, "key_points"));
    return to_python(sessions_of(self, key_points).run([&](Sessions &s) {
        return steward::checkpoint_conversation(s, agent, summary, points);
    }));
}

// --------------------------------------------------------- memory operations

// One memory input as the store's add_memory arguments: the input's own
// values, the engine's rules for its text and the fields it leaves out.
struct MemoryInput {
    // The values stay Python objects, so a store called through add_memory receives exactly what
    // the input held or the engine's defaults.
    nb::object text, memory_type, keywords, persons, entities, topic, importance, metadata;
};

// The input must be a dict. A missing key yields an invalid object from dict_get, and or_default
// replaces it with the engine's default for that key.
MemoryInput read_input(nb::handle item) {
    nb::dict input = arg_dict(item, "memories");
    auto get = [&](const char *key) { return dict_get(input, key); };
    auto or_default = [&](const char *key) {
        nb::object v = get(key);
        return v.is_valid() ? v : to_python(Rules::input_default(key));
    };
    MemoryInput in;
    nb::object restatement = get("lossless_restatement");
    // Which key supplies the text depends on three facts: whether lossless_restatement is present,
    // whether it is None, and whether content is present. When the rules name no key, the text is
    // an empty str.
    const char *text_key = Rules::text_key(restatement.is_valid(), restatement.is_valid() && restatement.is_none(),
                                           get("content").is_valid());
    in.text = text_key ? get(text_key) : nb::str("");
    in.memory_type = or_default("memory_type");
    in.keywords = or_default("keywords");
    in.persons = or_default("persons");
    in.entities = or_default("entities");
    in.topic = or_default("topic");
    in.importance = or_default("importance");
    in.metadata = or_default("metadata");
    // The store's own argument rules, checked for every input before any is stored.
    arg_str(in.text, "content");
    // The check results are discarded. Only the raised errors matter, and they name the store's
    // argument rather than the input key.
    arg_str(in.memory_type, "memory_type");
    arg_list_or_none(in.keywords, "keywords");
    arg_list_or_none(in.persons, "persons");
    arg_list_or_none(in.entities, "entities");
    arg_str_or_none(in.topic, "topic");
    arg_float(in.importance, "importance");
    arg_dict_or_none(in.metadata, "metadata");
    return in;
}

// The ids of the stored inputs, in order. Our own store as it is adds them
// all in one engine call, with one write of each file; any other store gets
// one add_memory call per input.
tv::bind::Held add_inputs(nb::handle store, nb::handle agent_id, const std::vector<MemoryInput> &inputs) {
    tv::bind::Held held_ids = nb::list();  // holds the store's answers, let go of last
    nb::list ids = nb::borrow<nb::list>(held_ids.handle());
    // `native` gives the bank only when the store is our own class with add_memory not replaced.
    // Otherwise the loop at the end makes one Python call per input.
    if (Recallbank *bank = native<Recallbank>(store, {"add_memory"})) {
        std::string agent = from_py_str(agent_id);
        std::vector<tv::memory::NewMemory> batch;
        // A value that does not convert fails its input as the store's add_memory
        // would: the inputs before it are still stored.
        std::exception_ptr unconverted;
        try {
            for (const MemoryInput &in : inputs)
                batch.push_back(recallbank::new_memory(in.text, in.memory_type, in.text, in.keywords, in.persons,
                                                       in.entities, in.topic, in.importance, in.metadata));
        } catch (...) {
            // Conversion stops at the first failing input. The batch keeps the inputs before it,
            // and those are still written.
            unconverted = std::current_exception();
        }
        // The vector store is read from the store's enable_vectors and embedbank only when a write
        // needs it, inside the write call.
        recallbank::WriteCall call(*bank, store, [store] { return recallbank::linked_vectors(store); });
        for (const std::string &id : call.run([&](auto &writes) { return writes.add_memories(agent, batch); }))
            ids.append(to_py_str(id));
        // The conversion error is raised only after the earlier inputs are stored. Their ids are
        // collected in the list but never returned.
        if (unconverted) std::rethrow_exception(unconverted);
        return ids;
    }
    // Each answer is appended exactly as add_memory returned it. If one call raises, the inputs
    // before it stay stored.
    for (const MemoryInput &in : inputs)
        ids.append(call_method(store, "add_memory", "agent_id"_a = agent_id, "content"_a = in.text,
                               "lossless_restatement"_a = in.text, "memory_type"_a = in.memory_type,
                               "keywords"_a = in.keywords, "persons"_a = in.persons, "entities"_a = in.entities,
                               "topic"_a = in.topic, "importance"_a = in.importance, "metadata"_a = in.metadata));
    return ids;
}

// Every input is read and checked before any is stored, so a bad input in the list stores nothing.
// Iterating a snapshot keeps changes to the list during reading from affecting the loop.
nb::object add_memory(Recallsteward &self, nb::handle agent_id, nb::handle memories) {
    arg_str(agent_id, "agent_id");
    std::vector<MemoryInput> inputs;
    for (nb::handle item : snapshot(arg_list(memories, "memories"))) {
        try {
            inputs.push_back(read_input(item));
        } catch (nb::python_error &e) {
            // The argument error names the input it is about.
            if (!e.matches(PyExc_TypeError)) throw;
            std::string message = tv::bind::exception_text(e);
            message.append(" at memories[").append(std::to_string(inputs.size())).append("]");
            // The original error is taken out of `e` and held until the new TypeError is thrown.
            tv::bind::Held gone = tv::bind::taken(e);
            throw nb::type_error(message.c_str());
        }
    }
    tv::bind::Held store = self.store.get();
    // The ids are converted to a Value and shaped into the answer by the engine.
    return to_python(steward::added(from_foreign(add_inputs(store, agent_id, inputs))));
}

nb::object search_memory(Recallsteward &self, nb::handle agent_id, nb::handle query, nb::handle top_k,
                         nb::handle enable_reflection) {
    std::string agent = arg_str(agent_id, "agent_id"), q = arg_str(query, "query");
    // The engine gets top_k clamped. A foreign store gets the exact int.
    IntArg k = arg_int_bound(top_k, "top_k");
    // enable_reflection is only checked for truthiness and otherwise plays no part.
    truth(enable_reflection);
    tv::bind::Held store = self.store.get();  // one store for the search and the query it notes
    // The true flag makes this search read our store's stop words.
    ViewStoreCall views(store, true);
    // Only a store that is not our own gets the exact top_k.
    if (tv::bind::adapters::PyMemoryStore *foreign = views.store.foreign()) foreign->top_k = k.exact;
    return to_python(
        sessions_over(self, store).run([&](Sessions &s) { return steward::search(*views, s, agent, q, k.clamped); }));
}

nb::object get_context_answer(Recallsteward &self, nb::handle agent_id, nb::handle question) {
    std::string agent = arg_str(agent_id, "agent_id"), q = arg_str(question, "question");
    ViewStoreCall views(self.store.get(), true);
    // The engine answers without the GIL, from the views built over the store.
    return to_python(without_gil([&] { return steward::answer_from_context(*views, agent, q); }));
}

nb::object list_memories(Recallsteward &self, nb::handle agent_id, nb::handle limit, nb::handle offset,
                         nb::handle filter_topic, nb::handle filter_person) {
    std::string agent = arg_str(agent_id, "agent_id");
    // limit and offset are checked as integers and passed to the engine as Values, unclamped.
    Value page_size = arg_integer(limit, "limit"), start = arg_integer(offset, "offset");
    steward::PageFilter filter{arg_str_or_none(filter_topic, "filter_topic"),
                               arg_str_or_none(filter_person, "filter_person")};
    ViewStoreCall views(self.store.get());
    return to_python(without_gil([&] { return steward::list_page(*views, agent, filter, start, page_size); }));
}

nb::object memory_summary(Recallsteward &self, nb::handle agent_id, nb::handle focus_topic,
                          nb::handle summary_length) {
    std::string agent = arg_str(agent_id, "agent_id");
    std::optional<std::string> focus = arg_str_or_none(focus_topic, "focus_topic");
    // summary_length must be a str; the engine decides what each value means.
    std::string length = arg_str(summary_length, "summary_length");
    ViewStoreCall views(self.store.get());
    return to_python(without_gil([&] { return steward::summarize(*views, agent, focus, length); }));
}

// -------------------------------------------------------------- heuristics

// The facts are stored through the manager's add_memory, which a subclass may replace.
nb::object auto_remember(nb::handle self, nb::handle agent_id, nb::handle user_message) {
    arg_str(agent_id, "agent_id");
    std::string message = arg_str(user_message, "user_message");
    return to_python(steward::auto_remember(message, [&](const Value &facts) {
        return !call_method(self, "add_memory", agent_id, facts).is_none();
    }));
}

// agent_id may be None. With no agent, or an empty one, the engine does not search.
nb::object am_i_missing_something(Recallsteward &self, nb::handle about_to_say, nb::handle agent_id) {
    std::string reply = arg_str(about_to_say, "about_to_say");
    std::optional<std::string> agent = arg_str_or_none(agent_id, "agent_id");
    // Our store's stop words are read only when the engine will search.
    ViewStoreCall views(self.store.get(), agent && !agent->empty());
    return to_python(without_gil([&] { return steward::missing_check(&*views, reply, agent); }));
}

// ----------------------------------------------------------- knowledge views

tv::bind::Held agent_stats(Recallsteward &self, nb::handle agent_id) {
    arg_str(agent_id, "agent_id");
    // The store's answer is checked to be a dict or None. agent_id goes on as the caller passed
    // it.
    return call_method(result::dict_or_none, self.store.get(), "get_agent_stats", agent_id);
}

nb::object get_memory_hints(Recallsteward &self, nb::handle agent_id) {
    arg_str(agent_id, "agent_id");
    // A plain dict is required here, because the hints are computed from the stats.
    auto stats = call_method(result::dict, self.store.get(), "get_agent_stats", agent_id);
    return to_python(steward::hints(from_foreign(stats)));
}

nb::object what_do_i_know(Recallsteward &self, nb::handle agent_id) {
    std::string agent = arg_str(agent_id, "agent_id");
    ViewStoreCall views(self.store.get());
    return to_python(without_gil([&] { return steward::what_is_known(*views, agent); }));
}

// The folder view class of its module, whatever this module's dict names.
nb::handle our_folder_view;

// The folder view's answer: our own view, as it is, is run natively over
// the store it holds; any other view object through its method `name`.
// The call holds the view it read, whatever another thread sets meanwhile.
template <class Work>
tv::bind::Held folder_call(Recallsteward &self, const char *name, nb::handle agent_id, nb::handle path, Work &&work) {
    tv::bind::Held fs = self.fs.get();
    // Our own view class with `name` not replaced runs natively. Any other object gets its method
    // called with agent_id and path exactly as given.
    if (!ours_as_is(fs, our_folder_view, {name})) return call_method(fs, name, agent_id, path);
    std::string agent = from_py_str(agent_id), p = from_py_str(path);
    // A listing reads the store's records as printed, a read as stored.
    auto form = std::string_view(name) == "list_dir" ? folderatlas::RecordForm::AsPrinted
                                                      : folderatlas::RecordForm::AsStored;
    // Runs over the view's `store` attribute as it is at this call.
    return folderatlas::Call(attr(fs, "store"), form).run([&](tv::memory::Folderatlas &view) {
        return work(view, agent, p);
    });
}

nb::object list_dir(Recallsteward &self, nb::handle agent_id, nb::handle path) {
    arg_str(agent_id, "agent_id");
    arg_str(path, "path");
    auto nodes = folder_call(self, "list_dir", agent_id, path,
                                   [](auto &view, const auto &agent, const auto &p) { return view.list_dir(agent, p); });
    // The requested path is echoed in the answer alongside the nodes.
    return to_python(steward::listing(from_foreign(path), from_foreign(nodes)));
}

nb::object read_file(Recallsteward &self, nb::handle agent_id, nb::handle path) {
    arg_str(agent_id, "agent_id");
    arg_str(path, "path");
    auto content = folder_call(self, "read_file", agent_id, path, [](auto &view, const auto &agent, const auto &p) {
        return view.read_file(agent, p);
    });
    // Wraps the view's content so the engine can shape the read answer from it.
    tv::bind::recallsteward::PyFileRead answer(std::move(content));
    return to_python(steward::file_read(from_foreign(path), answer));
}

tv::bind::Held get_folder_stats(Recallsteward &self, nb::handle agent_id) {
    std::string agent = arg_str(agent_id, "agent_id");
    tv::bind::Held fs = self.fs.get();
    // The same ownership check as folder_call, but this path calls Call without a record form.
    if (!ours_as_is(fs, our_folder_view, {"get_stats"}))
        return call_method(result::dict_or_none, fs, "get_stats", agent_id);
    return folderatlas::Call(attr(fs, "store")).run([&](tv::memory::Folderatlas &view) {
        return view.get_stats(agent);
    });
}

tv::bind::Held export_memories(Recallsteward &self, nb::handle agent_id) {
    std::string agent = arg_str(agent_id, "agent_id");
    tv::bind::Held store = self.store.get();
    // read_natively gives the bank only for our own store. The export then runs natively without
    // the GIL.
    if (Recallbank *bank = tv::bind::recallsteward::read_natively(store))
        return to_python(without_gil([&] { return bank->export_memories(agent); }));
    return call_method(result::dict_or_none, store, "export_memories", agent_id);
}

tv::bind::Held import_memories(Recallsteward &self, nb::handle agent_id, nb::handle export_data, nb::handle merge_mode) {
    arg_str(agent_id, "agent_id");
    arg_dict(export_data, "export_data");
    arg_str(merge_mode, "merge_mode");
    // Import always goes through the store's Python method, even for our own store. The arguments
    // are checked first.
    return call_method(result::dict_or_none, self.store.get(), "import_memories", agent_id, export_data, merge_mode);
}

// ------------------------------------------------------------ the getter

// The process-wide manager, as the engine's policy chooses it.
nb::object get_recallsteward(nb::handle root_path) {
    // None asks for the current manager, whatever its root.
    std::optional<std::string> root = arg_str_or_none(root_path, "root_path");
    nb::dict globals = nb::borrow<nb::dict>(module_dict);
    nb::object current = dict_item(globals, "_recallsteward");
    std::optional<std::string> current_root;
    // A root is known only when the current value is a Recallsteward. Any other non-None value
    // counts as a manager with no root.
    if (nb::isinstance<Recallsteward>(current)) current_root = nb::inst_ptr<Recallsteward>(current)->root;
    // manager_to_build returns the root for a new manager, or nothing to keep the current one. The
    // class is the `Recallsteward` the module dict names now, so a replacement class is used.
    if (std::optional<std::string> build = steward::manager_to_build(root, !current.is_none(), current_root))
        dict_set(globals, "_recallsteward", call_object(dict_item(globals, "Recallsteward"), *build));
    return dict_item(globals, "_recallsteward");
}

}  // namespace

TV_MODULE(recallsteward, m) {
    m.doc() = "Session and context manager: the memory family's entry point for outside callers.";
    // A borrowed handle; the module keeps its dict alive.
    module_dict = m.attr("__dict__");
    m.attr("LocalRecallbank") = tv::bind::import_from(kStoreModule, "LocalRecallbank");
    nb::object folder_module = tv::bind::import_module(kFolderModule);
    // release keeps a reference to the class for the life of the process, whatever the module dict
    // later holds.
    our_folder_view = tv::bind::name_from(folder_module, "LocalFolderatlas").release();
    folderatlas::table().hold(folder_module);
    m.attr("LocalFolderatlas") = our_folder_view;
    // Built after module_dict is set, with this module's name.
    m.attr("SessionContext") = make_session_class(m);

    using S = Recallsteward;
    // Every argument is declared with none(), so None reaches the argument checks and gets their
    // error messages rather than nanobind's.
    nb::class_<S>(m, "Recallsteward", nb::type_slots(tv::bind::gc_slots<S, &S::store, &S::fs, &S::sessions>),
                  "Sessions, conversation checkpoints, remembering from messages and views of what is\n"
                  "known, over one memory store and the folder view of it.")
        .def("__init__", &init_steward, nb::sig("def __init__(self, root_path: str = './.brisol_data') -> None"),
             "root_path"_a.none() = steward::kDefaultRoot)
        .def_prop_rw(
            "store", [](const S &s) { return s.store.get(); }, [](S &s, nb::handle v) { s.store.set(v); },
            nb::for_getter(nb::sig("def store(self, /) -> tarvoline_mcp.brisol.recallbank.LocalRecallbank")),
            nb::for_setter(
                nb::sig("def store(self, value: tarvoline_mcp.brisol.recallbank.LocalRecallbank, /) -> None")))
        .def_prop_rw(
            "fs", [](const S &s) { return s.fs.get(); }, [](S &s, nb::handle v) { s.fs.set(v); },
            nb::for_getter(nb::sig("def fs(self, /) -> tarvoline_mcp.brisol.folderatlas.LocalFolderatlas")),
            nb::for_setter(
                nb::sig("def fs(self, value: tarvoline_mcp.brisol.folderatlas.LocalFolderatlas, /) -> None")))
        .def_prop_rw(
            "_sessions", [](const S &s) { return s.sessions.get(); }, [](S &s, nb::handle v) { s.sessions.set(v); },
            nb::for_getter(nb::sig("def _sessions(self, /) -> dict")),
            nb::for_setter(nb::sig("def _sessions(self, value: dict, /) -> None")))
        // --- sessions ---
        .def("session_start", &session_start,
             nb::sig("def session_start(self, agent_id: str, auto_pull_context: bool = True) -> dict"),
             "agent_id"_a.none(), "auto_pull_context"_a.none() = true)
        .def("session_end", &session_end,
             nb::sig("def session_end(self, agent_id: str, conversation_summary: str | None = None, "
                     "key_points: list | None = None) -> dict"),
             "agent_id"_a.none(), "conversation_summary"_a.none() = nb::none(), "key_points"_a.none() = nb::none())
        .def("conversation_checkpoint", &conversation_checkpoint,
             nb::sig("def conversation_checkpoint(self, agent_id: str, conversation_summary: str, "
                     "key_points: list | None = None) -> dict"),
             "agent_id"_a.none(), "conversation_summary"_a.none(), "key_points"_a.none() = nb::none())
        // --- memory operations ---
        .def("add_memory", &add_memory, nb::sig("def add_memory(self, agent_id: str, memories: list) -> dict"),
             "agent_id"_a.none(), "memories"_a.none())
        .def("search_memory", &search_memory,
             nb::sig("def search_memory(self, agent_id: str, query: str, top_k: int = 5, "
                     "enable_reflection: bool = False) -> dict"),
             "agent_id"_a.none(), "query"_a.none(), "top_k"_a.none() = 5, "enable_reflection"_a.none() = false)
        .def("get_context_answer", &get_context_answer,
             nb::sig("def get_context_answer(self, agent_id: str, question: str) -> dict"), "agent_id"_a.none(),
             "question"_a.none())
        .def("list_memories", &list_memories,
             nb::sig("def list_memories(self, agent_id: str, limit: int = 50, offset: int = 0, "
                     "filter_topic: str | None = None, filter_person: str | None = None) -> dict"),
             "agent_id"_a.none(), "limit"_a.none() = 50, "offset"_a.none() = 0, "filter_topic"_a.none() = nb::none(),
             "filter_person"_a.none() = nb::none())
        .def("memory_summary", &memory_summary,
             nb::sig("def memory_summary(self, agent_id: str, focus_topic: str | None = None, "
                     "summary_length: str = 'medium') -> dict"),
             "agent_id"_a.none(), "focus_topic"_a.none() = nb::none(), "summary_length"_a.none() = "medium")
        // --- message heuristics ---
        .def("auto_remember", &auto_remember,
             nb::sig("def auto_remember(self, agent_id: str, user_message: str) -> dict"), "agent_id"_a.none(),
             "user_message"_a.none(),
             "Automatically extract and store important facts from a message.\n\n"
             "Args:\n    agent_id: The agent ID\n    user_message: The user's message\n\n"
             "Returns:\n    What was remembered")
        .def(
            "should_remember",
            [](S &, nb::handle message) { return to_python(steward::should_remember(arg_str(message, "message"))); },
            nb::sig("def should_remember(self, message: str) -> dict"), "message"_a.none(),
            "Analyze if a message contains memorable information.\n\n"
            "Args:\n    message: Message to analyze\n\n"
            "Returns:\n    Recommendations on what to remember")
        .def(
            "pre_response_check",
            [](S &, nb::handle user_message, nb::handle intended_response_topic) {
                std::string message = arg_str(user_message, "user_message");
                // intended_response_topic is only checked as a str; the engine never sees it.
                arg_str(intended_response_topic, "intended_response_topic");
                return to_python(steward::pre_response_check(message));
            },
            nb::sig("def pre_response_check(self, user_message: str, intended_response_topic: str) -> dict"),
            "user_message"_a.none(), "intended_response_topic"_a.none(),
            "Check before responding to avoid mistakes.\n\n"
            "Args:\n    user_message: What the user said\n    intended_response_topic: What you plan to respond "
            "about\n\n"
            "Returns:\n    Reminders and relevant context")
        .def("am_i_missing_something", &am_i_missing_something,
             nb::sig("def am_i_missing_something(self, about_to_say: str, agent_id: str | None = None) -> dict"),
             "about_to_say"_a.none(), "agent_id"_a.none() = nb::none(),
             "Last-chance check before responding.\n\n"
             "Args:\n    about_to_say: Summary of planned response\n    agent_id: Optional agent ID\n\n"
             "Returns:\n    Potential issues and warnings")
        // --- knowledge views, folder access, export and import ---
        .def("get_agent_stats", &agent_stats, nb::sig("def get_agent_stats(self, agent_id: str) -> dict"),
             "agent_id"_a.none(), "Get comprehensive statistics for an agent.")
        .def("get_memory_hints", &get_memory_hints, nb::sig("def get_memory_hints(self, agent_id: str) -> dict"),
             "agent_id"_a.none(), "Get suggestions for memory engagement.")
        .def("what_do_i_know", &what_do_i_know, nb::sig("def what_do_i_know(self, agent_id: str) -> dict"),
             "agent_id"_a.none(), "Get a summary of what's known about the user.")
        .def("list_dir", &list_dir, nb::sig("def list_dir(self, agent_id: str, path: str = '') -> dict"),
             "agent_id"_a.none(), "path"_a.none() = "", "List virtual directory contents.")
        .def("read_file", &read_file, nb::sig("def read_file(self, agent_id: str, path: str) -> dict"),
             "agent_id"_a.none(), "path"_a.none(), "Read a virtual file.")
        .def("get_folder_stats", &get_folder_stats, nb::sig("def get_folder_stats(self, agent_id: str) -> dict"),
             "agent_id"_a.none(), "Get storage statistics.")
        .def("export_memories", &export_memories, nb::sig("def export_memories(self, agent_id: str) -> dict"),
             "agent_id"_a.none(), "Export all memories for backup.")
        .def("import_memories", &import_memories,
             nb::sig("def import_memories(self, agent_id: str, export_data: dict, merge_mode: str = 'append') "
                     "-> dict"),
             "agent_id"_a.none(), "export_data"_a.none(), "merge_mode"_a.none() = "append",
             "Import memories from backup.");

    // Starts as None, so the first get_recallsteward call builds a manager.
    m.attr("_recallsteward") = nb::none();
    m.def("get_recallsteward", &get_recallsteward,
          nb::sig("def get_recallsteward(root_path: str | None = None) -> Recallsteward"),
          "root_path"_a.none() = nb::none(),
          "The process-wide manager: built on the first call and for a root other than the current one's.");
}
