// The store's layout, configuration and agent files.
#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/store/layout.hpp"
#include "core/text.hpp"

namespace tv::coding {

namespace {

// The agent files that the store owns; a data type names one of them.
bool is_store_file(const std::string &data_type) {
    return data_type == kFileContexts || data_type == kCodingSessions || data_type == "settings";
}

// A fresh configuration, handed to `store::load_config` as a function so that `created_at` is
// taken only when that call invokes it.
Value new_config() {
    Object c;
    c.set("version", "1.0.0");
    c.set("created_at", clock::now_iso());
    c.set("stale_days_threshold", Value(static_cast<long long>(STALE_DAYS_THRESHOLD)));
    c.set("module", "brisol_coding");
    return Value(std::move(c));
}

}  // namespace

// `mu` refers to the lock that `lock_handle` owns, and is declared after it so that it binds once
// the handle is set. It stays valid for as long as this Impl holds the handle.
CodingContextStore::Impl::Impl(const std::string &root_path)
    : disk(root_path),
      layout(disk),
      chunks(disk.full(kChunksFile)),
      global_index_path(disk.full(kIndexFile)),
      lock_handle(disk.lock_handle()),
      mu(*lock_handle) {}

CodingContextStore::CodingContextStore(const std::string &root_path, Sink *sink)
    : impl_(std::make_unique<Impl>(root_path)) {
    Impl &s = *impl_;
    // Falls back to the null sink, so later code never checks `sink` for null.
    s.sink = sink ? sink : &null_sink();
    ensure_dirs();
    load_config();
    // The index is read under the root's lock, after the folders and configuration exist.
    std::lock_guard g(s.mu);
    s.sync_index();
}

void CodingContextStore::ensure_dirs() {
    Impl &s = *impl_;
    store::make_layout_dirs(s.disk);
    std::lock_guard g(s.mu);
    // The check and the write both happen under the lock, so a registry that another store object
    // or process has already written is never replaced by "{}".
    if (s.disk.stat(kChunksFile).kind == files::Kind::Missing) s.disk.write(kChunksFile, "{}");
}

void CodingContextStore::load_config() { set_config(store::load_config(impl_->disk, new_config)); }

void CodingContextStore::save_config() { store::save_config(impl_->disk, config()); }

CodingContextStore::~CodingContextStore() = default;

const std::string &CodingContextStore::root_path() const { return impl_->layout.root; }
const std::string &CodingContextStore::agents_path() const { return impl_->layout.agents; }
const std::string &CodingContextStore::index_path() const { return impl_->layout.index; }
const std::string &CodingContextStore::chunks_path() const { return impl_->chunks; }
const std::string &CodingContextStore::config_path() const { return impl_->layout.config; }
const std::string &CodingContextStore::global_index_path() const { return impl_->global_index_path; }
Value CodingContextStore::config() const {
    // Hands out a copy, so later `set_config` calls do not change a value a caller already holds.
    std::lock_guard g(impl_->mu);
    return impl_->config;
}

void CodingContextStore::set_config(Value config) {
    std::lock_guard g(impl_->mu);
    impl_->config = std::move(config);
}
std::shared_ptr<store::PathLock> CodingContextStore::lock() const { return impl_->lock_handle; }

std::string CodingContextStore::agent_path(const std::string &agent_id) const {
    return impl_->disk.full(store::agent_dir(agent_id));
}

void CodingContextStore::Impl::ensure_agent(const std::string &agent_id) const {
    const std::string folder = store::agent_dir(agent_id);
    store::make_folder(disk, folder);
    // Only settings.json uses the time; the two list files start with 'f' and 'c', so the `'s'`
    // test below tells settings apart.
    std::string now;  // taken once, only when a default file is missing
    for (const char *file : {"file_contexts.json", "coding_sessions.json", "settings.json"}) {
        const std::string rel = folder + "/" + file;
        // This first check, made without the lock, means the lock is taken only when a file is
        // missing.
        if (disk.stat(rel).kind != files::Kind::Missing) continue;
        // Under the lock, so a default never replaces a list another store
        // object or process has just written.
        std::lock_guard g(mu);
        if (disk.stat(rel).kind != files::Kind::Missing) continue;
        if (file[0] == 's') {
            if (now.empty()) now = clock::now_iso();
            Object settings;
            settings.set("created_at", now);
            disk.write(rel, json::dumps(Value(std::move(settings)), 2));
        } else {
            disk.write(rel, "[]");
        }
    }
}

void CodingContextStore::ensure_agent(const std::string &agent_id) { impl_->ensure_agent(agent_id); }

std::string CodingContextStore::Impl::agent_file(const std::string &agent_id, const std::string &data_type) const {
    // The data type is checked before any path is built from it. For example, "file_contexts"
    // becomes the agent folder + "/file_contexts.json", and any other text is a ValueError.
    if (!is_store_file(data_type))
        throw ValueError("data_type must name one of the store's agent files (file_contexts, coding_sessions, "
                         "settings), got " + text::repr(data_type));
    return store::agent_dir(agent_id) + "/" + data_type + ".json";
}

CodingContextStore::Impl::List CodingContextStore::Impl::load_list(const std::string &agent_id,
                                                                   const std::string &data_type) {
    // The starting value is an empty list with a default stat. It is returned unchanged when no
    // file exists or the file holds null.
    List list{agent_file(agent_id, data_type), vault::JsonDoc(Value(Array{})), {}};
    ensure_agent(agent_id);
    vault::Taken t = vault::DocCache::shared().take(disk, list.rel);
    if (!t.exists || (!t.container && t.other.is_null())) return list;
    // An object, text or number in the file is a type error; only an array is taken out of the
    // cache.
    if (!t.container || !t.doc.is_array()) {
        const Value &v = t.container ? t.doc.value() : t.other;
        throw expected_type_error("list", v);
    }
    list.doc = std::move(t.doc);
    list.stat = t.stat;
    return list;
}

// The stat goes back with the document, so the cache reuses it only while the file still matches
// it.
void CodingContextStore::Impl::keep(List list) {
    vault::DocCache::shared().give_back(disk, list.rel, std::move(list.doc), list.stat);
}

void CodingContextStore::Impl::save(List list) {
    vault::DocCache::shared().save(disk, list.rel, std::move(list.doc));
}

Value CodingContextStore::load_agent_data(const std::string &agent_id, const std::string &data_type) {
    std::lock_guard g(impl_->mu);
    Impl::List list = impl_->load_list(agent_id, data_type);
    // The copy is made before the document returns to the cache, which takes it over.
    Value copy = list.doc.value();
    impl_->keep(std::move(list));
    return copy;
}

void CodingContextStore::read_agent_data(const std::string &agent_id, const std::string &data_type,
                                         const std::function<void(const ListView &)> &read) {
    std::lock_guard g(impl_->mu);
    Impl::List list = impl_->load_list(agent_id, data_type);
    const std::string path = impl_->disk.full(list.rel);
    // `read` sees the cached document without a copy, and the list is handed back whether `read`
    // returns or throws.
    try {
        read(ListView{path, list.doc.value(), list.stat});
    } catch (...) {
        impl_->keep(std::move(list));
        throw;
    }
    impl_->keep(std::move(list));
}

void CodingContextStore::save_agent_data(const std::string &agent_id, const std::string &data_type, Value data) {
    // A non-list is refused, and `agent_file` checks the type, before `ensure_agent` creates any
    // folder or default file.
    if (!data.is_array()) throw expected_type_error("list", data);
    std::string path = impl_->agent_file(agent_id, data_type);
    impl_->ensure_agent(agent_id);
    std::lock_guard g(impl_->mu);
    impl_->save(Impl::List{path, vault::JsonDoc(std::move(data)), {}});
}

}  // namespace tv::coding
