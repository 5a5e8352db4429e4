// The store's layout, configuration and agent list files.
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/host_records.hpp"
#include "core/host_value.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/store/doc_cache.hpp"
#include "core/store/layout.hpp"
#include "core/text.hpp"
#include "memory/recallbank/impl.hpp"

namespace tv::memory {

namespace {

// Index 0 must stay memories.json, because read_memory_list builds its path from kListFiles[0].
// ensure_agent seeds each of these files with "[]".
const char *const kListFiles[] = {"memories.json", "documents.json", "checkpoints.json", "logs.json"};

// Passed to store::load_config as the factory for a fresh configuration.
Value new_config() {
    Object c;
    c.set("version", "1.0.0");
    c.set("created_at", clock::now_iso());
    c.set("default_agent", "default");
    return Value(std::move(c));
}

// The content written to a new agent's settings.json.
Value now_record() {
    Object record;
    record.set("created_at", clock::now_iso());
    return Value(std::move(record));
}

}  // namespace

// layout is built from disk, which works only because Impl declares disk before layout.
Recallbank::Impl::Impl(const std::string &root_path)
    : disk(root_path), layout(disk) {}

// The directories are made before the configuration is loaded.
Recallbank::Recallbank(const std::string &root_path) : impl_(std::make_unique<Impl>(root_path)) {
    ensure_dirs();
    load_config();
}

Recallbank::~Recallbank() = default;

const std::string &Recallbank::root_path() const { return impl_->layout.root; }
const std::string &Recallbank::agents_path() const { return impl_->layout.agents; }
const std::string &Recallbank::index_path() const { return impl_->layout.index; }
const std::string &Recallbank::config_path() const { return impl_->layout.config; }

// Returns a copy taken under the lock, so the caller may keep it after the lock is released.
Value Recallbank::config() const {
    std::lock_guard g(impl_->disk.lock());
    return impl_->config;
}

void Recallbank::set_config(Value config) {
    std::lock_guard g(impl_->disk.lock());
    impl_->config = std::move(config);
}

std::shared_ptr<store::PathLock> Recallbank::lock() const { return impl_->disk.lock_handle(); }

void Recallbank::ensure_dirs() { store::make_layout_dirs(impl_->disk); }

void Recallbank::load_config() { set_config(store::load_config(impl_->disk, new_config)); }

// The configuration is copied under the lock by config(), then handed to store::save_config.
void Recallbank::save_config() { store::save_config(impl_->disk, config()); }

// The empty identifier would name the "agents" folder itself.
void check_agent_id(const std::string &agent_id) {
    if (agent_id.empty()) throw ValueError("agent_id must not be empty");
}

std::string Recallbank::Impl::agent_dir(const std::string &agent_id) const {
    check_agent_id(agent_id);
    return store::agent_dir(agent_id);
}

// The name must stay a plain child of ".": a data type such as "../other" or the empty one is
// rejected before any folder is touched.
std::string Recallbank::Impl::agent_file(const std::string &agent_id, const std::string &data_type) const {
    const std::string name = data_type + ".json";
    if (data_type.empty() || !paths::child_within(".", name))
        throw ValueError("data_type must be a plain file name, got " + text::repr(data_type));
    return agent_dir(agent_id) + "/" + name;
}

// Creates only what is missing: a folder that is already a directory and files that already exist
// are left as they are, so repeated calls change nothing.
void Recallbank::Impl::ensure_agent(const std::string &agent_id) const {
    const std::string folder = agent_dir(agent_id);
    if (disk.stat(folder).kind != files::Kind::Directory) disk.make_dirs(folder);
    for (const char *file : kListFiles) {
        const std::string rel = folder + "/" + file;
        if (disk.stat(rel).kind == files::Kind::Missing) disk.write(rel, "[]");
    }
    const std::string settings = folder + "/settings.json";
    if (disk.stat(settings).kind == files::Kind::Missing) disk.write(settings, json::dumps(now_record(), 2));
}

// rel is still computed here, so a bad agent or data type fails even when the list goes through
// access. That path neither calls ensure_agent nor fills stat.
Recallbank::Impl::List Recallbank::Impl::take(const std::string &agent_id, const std::string &data_type) const {
    ListAccess *through = chosen_access();
    if (!through) return take_file(agent_id, data_type);
    List list{agent_file(agent_id, data_type), store::JsonDoc(Value(Array{})), {}, false, agent_id, data_type, through, {}};
    Value loaded = through->load(agent_id, data_type);
    // A null from the caller's primitive marks the list null, as a file holding null does, and
    // take_list turns that into a TypeError.
    if (loaded.is_null()) {
        list.null = true;
    } else if (loaded.is_array()) {
        list.doc = store::JsonDoc(std::move(loaded));
    } else {
        throw expected_type_error("list", loaded);
    }
    return list;
}

// ensure_agent runs first, so the agent's files exist before the cache is asked for rel.
Recallbank::Impl::List Recallbank::Impl::take_file(const std::string &agent_id, const std::string &data_type) const {
    List list{agent_file(agent_id, data_type), store::JsonDoc(Value(Array{})), {}, false, agent_id, data_type, nullptr, {}};
    ensure_agent(agent_id);
    store::Taken t = store::DocCache::shared().take(disk, list.rel);
    // A file the cache reports missing keeps the default empty array.
    if (!t.exists) return list;
    if (!t.container && t.other.is_null()) {
        list.null = true;
        return list;
    }
    // A non-container other than null, or a container that is not an array (such as an object), is
    // a TypeError naming the value read.
    if (!t.container || !t.doc.is_array()) {
        const Value &v = t.container ? t.doc.value() : t.other;
        throw expected_type_error("list", v);
    }
    list.doc = std::move(t.doc);
    list.stat = t.stat;
    return list;
}

Recallbank::Impl::List Recallbank::Impl::take_list(const std::string &agent_id, const std::string &data_type) const {
    List list = take(agent_id, data_type);
    if (list.null) throw TypeError("'NoneType' object is not iterable");
    return list;
}

// The change is opened before the list is read, so it covers the read too. If take_list throws,
// open is destroyed with nothing saved.
Recallbank::Impl::List Recallbank::Impl::change_list(const std::string &agent_id,
                                                     const std::string &data_type) const {
    store::OpenChange open(disk, agent_file(agent_id, data_type));
    List list = take_list(agent_id, data_type);
    list.open = std::move(open);
    return list;
}

void Recallbank::Impl::keep(List list) const {
    // A list from a caller's own primitives has no file stat: give_back passes it over.
    if (!list.null) store::DocCache::shared().give_back(disk, list.rel, std::move(list.doc), list.stat);
}

// saving() is told before either write path runs.
void Recallbank::Impl::save(List list) const {
    list.open.saving();
    if (list.through)
        list.through->save(list.agent_id, list.data_type, list.doc.value());
    else
        save_file(std::move(list));
}

void Recallbank::Impl::save_file(List list) const {
    store::DocCache::shared().save(disk, list.rel, std::move(list.doc));
}

namespace {

// `read` over the memory list a memory store on `root` keeps in its file for
// the agent; nullopt when the root holds no readable list for the agent.
template <class Read>
auto read_memory_list(const store::Root &root, const std::string &agent_id, Read &&read)
    -> std::optional<decltype(read(Value()))> {
    // An empty agent gives nullopt here instead of the ValueError agent_dir would raise.
    if (agent_id.empty()) return std::nullopt;
    const std::string rel = store::agent_dir(agent_id) + "/" + kListFiles[0];
    // A kept list is trusted only under the memory root's lock. This runs
    // under another root's lock, so it does not wait for that one: held
    // elsewhere, the list is read from its file.
    std::unique_lock<store::PathLock> held(root.lock(), std::defer_lock);
    // When the read lock is taken, adopting it into held releases it when the function returns.
    if (root.lock().try_lock_to_read()) held = std::unique_lock<store::PathLock>(root.lock(), std::adopt_lock);
    store::Taken t;
    try {
        t = store::DocCache::shared().take(root, rel);
    } catch (const std::bad_alloc &) {
        // bad_alloc and whatever layers::passes_on selects propagate. Any other failure means
        // there is no readable list.
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        return std::nullopt;  // the list's own operations report an unreadable file
    }
    // A container that is not an array still goes back to the cache unread, with out left empty.
    if (!t.container) return std::nullopt;
    std::optional<decltype(read(Value()))> out;
    if (t.doc.is_array()) out.emplace(read(t.doc.value()));
    store::DocCache::shared().give_back(root, rel, std::move(t.doc), t.stat);
    return out;
}

// A record's id as the vector store keys it (a number by its JSON text); nullopt when it has none.
std::optional<std::string> vector_key(const Value &record) {
    // Arrays, objects, a missing id and a record that is not an object give no key.
    const Value *id = record.is_object() ? record.get("id") : nullptr;
    if (!id || id->is_array() || id->is_object()) return std::nullopt;
    return host::key_text(*id);
}

}  // namespace

// Records without a usable id are skipped, and duplicate ids collapse into one key.
std::optional<std::unordered_set<std::string>> memory_ids_on(const store::Root &root, const std::string &agent_id) {
    return read_memory_list(root, agent_id, [](const Value &memories) {
        std::unordered_set<std::string> ids;
        for (const Value &record : memories.as_array())
            if (std::optional<std::string> key = vector_key(record)) ids.insert(std::move(*key));
        return ids;
    });
}

// For each (id, text) pair, true when the first memory with that id reads as the text. With
// embedded {("7","a"),("7","b")} and that memory reading "a", the result is {true,false}. An
// unreadable list gives true for every pair.
std::vector<bool> memories_read_as(const store::Root &root, const std::string &agent_id,
                                   const std::vector<std::pair<std::string, std::string>> &embedded) {
    std::optional<std::vector<bool>> kept = read_memory_list(root, agent_id, [&](const Value &memories) {
        std::unordered_map<std::string_view, size_t> at;  // the first of each id, as a lookup finds it
        // emplace keeps the first index for a repeated id, so duplicates share one slot in texts.
        for (size_t i = 0; i < embedded.size(); ++i) at.emplace(embedded[i].first, i);
        std::vector<std::optional<std::string>> texts(embedded.size());
        std::unordered_set<std::string> seen;
        for (const Value &record : memories.as_array()) {
            std::optional<std::string> key = vector_key(record);
            if (!key) continue;
            auto it = at.find(*key);
            // seen stops a later record with the same id from overwriting the first one's text.
            if (it != at.end() && seen.insert(*key).second) texts[it->second] = memory_text(record);
        }
        std::vector<bool> out(embedded.size());
        for (size_t i = 0; i < embedded.size(); ++i) {
            const std::optional<std::string> &text = texts[at.at(embedded[i].first)];
            // An id with no memory leaves its text empty-optional, so that pair is false.
            out[i] = text && *text == embedded[i].second;
        }
        return out;
    });
    return kept ? std::move(*kept) : std::vector<bool>(embedded.size(), true);
}

bool memory_reads_as(const store::Root &root, const std::string &agent_id, const std::string &memory_id,
                     std::string_view text) {
    // The single-pair call always yields a one-element vector, so front() has an element.
    return memories_read_as(root, agent_id, {{memory_id, std::string(text)}}).front();
}

// An empty agent id fails here with the ValueError from agent_dir.
std::string Recallbank::agent_path(const std::string &agent_id) const {
    return impl_->disk.full(impl_->agent_dir(agent_id));
}

void Recallbank::ensure_agent(const std::string &agent_id) {
    std::lock_guard g(impl_->disk.lock());
    impl_->ensure_agent(agent_id);
}

// Always reads the file and ignores access. A null file gives a null Value; otherwise a copy is
// returned and the cached document goes back unchanged.
Value Recallbank::load_agent_data(const std::string &agent_id, const std::string &data_type) {
    std::lock_guard g(impl_->disk.lock());
    Impl::List list = impl_->take_file(agent_id, data_type);
    if (list.null) return Value();
    Value copy = list.doc.value();
    impl_->keep(std::move(list));
    return copy;
}

void Recallbank::save_agent_data(const std::string &agent_id, const std::string &data_type, Value data) {
    // The type is checked before the lock is taken, so a non-array never touches disk.
    if (!data.is_array()) throw expected_type_error("list", data);
    std::lock_guard g(impl_->disk.lock());
    Impl::List list{impl_->agent_file(agent_id, data_type), store::JsonDoc(std::move(data)), {}, false, agent_id,
                     data_type, nullptr, {}};
    // This writes straight through save_file, bypassing access and leaving the OpenChange default.
    impl_->ensure_agent(agent_id);
    impl_->save_file(std::move(list));
}

// Affects only lists taken after this point; takes already under way keep their through pointer.
void Recallbank::set_list_access(std::shared_ptr<ListAccess> access) {
    std::lock_guard g(impl_->disk.lock());
    impl_->access = std::move(access);
}

}  // namespace tv::memory
