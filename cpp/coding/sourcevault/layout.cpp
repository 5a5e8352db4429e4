// The store's layout, configuration and agent files.
#include <cerrno>

#include "coding/sourcevault/host_values.hpp"
#include "coding/sourcevault/impl.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding {

namespace {

// The agent files that the store owns; a data type names one of them.
bool is_store_file(const std::string &data_type) {
    return data_type == kFileContexts || data_type == kCodingSessions || data_type == "settings";
}

Value new_config() {
    Object c;
    c.set("version", "1.0.0");
    c.set("created_at", clock::now_iso());
    c.set("stale_days_threshold", Value(static_cast<long long>(STALE_DAYS_THRESHOLD)));
    c.set("module", "brisol_coding");
    return Value(std::move(c));
}

// mkdir without parents, as pathlib's mkdir(exist_ok=True).
void make_dir(const std::string &path) {
    files::Stat st = files::fs().stat(path);
    if (st.kind == files::Kind::Directory) return;
    if (st.kind != files::Kind::Missing) throw files::OSError(EEXIST, path);
    if (!files::is_dir(paths::dirname(path))) throw files::OSError(ENOENT, path);
    files::fs().make_dirs(path);
}

}  // namespace

CodingContextStore::CodingContextStore(const std::string &root_path, Sink *sink) : impl_(std::make_unique<Impl>()) {
    Impl &s = *impl_;
    s.sink = sink ? sink : &null_sink();
    s.root = paths::abspath(root_path);
    s.agents = paths::join(s.root, "agents");
    s.index = paths::join(s.root, "index");
    s.chunks = paths::join(s.root, "chunks.json");
    s.config_path = paths::join(s.root, "config.json");
    ensure_dirs();
    s.global_index_path = paths::join(s.index, "global_index.json");
    load_config();
    s.gindex = vault::GlobalIndex::from_value(load_global_index());
}

void CodingContextStore::ensure_dirs() {
    Impl &s = *impl_;
    files::fs().make_dirs(s.root);
    make_dir(s.agents);
    make_dir(s.index);
    if (!files::exists(s.chunks)) files::fs().write_atomic(s.chunks, "{}");
}

void CodingContextStore::load_config() {
    Impl &s = *impl_;
    if (files::exists(s.config_path)) {
        set_config(vault::read_json_file(s.config_path));
        return;
    }
    set_config(new_config());
    save_config();
}

void CodingContextStore::save_config() { files::fs().write_atomic(impl_->config_path, json::dumps(config(), 2)); }

CodingContextStore::~CodingContextStore() = default;

const std::string &CodingContextStore::root_path() const { return impl_->root; }
const std::string &CodingContextStore::agents_path() const { return impl_->agents; }
const std::string &CodingContextStore::index_path() const { return impl_->index; }
const std::string &CodingContextStore::chunks_path() const { return impl_->chunks; }
const std::string &CodingContextStore::config_path() const { return impl_->config_path; }
const std::string &CodingContextStore::global_index_path() const { return impl_->global_index_path; }
Value CodingContextStore::config() const {
    std::lock_guard g(impl_->mu);
    return impl_->config;
}

void CodingContextStore::set_config(Value config) {
    std::lock_guard g(impl_->mu);
    impl_->config = std::move(config);
}
std::shared_ptr<std::recursive_timed_mutex> CodingContextStore::lock() const { return impl_->lock_handle; }

std::string CodingContextStore::agent_path(const std::string &agent_id) const {
    std::string name = paths::agent_folder_name(agent_id);
    return name.empty() ? impl_->agents : paths::join(impl_->agents, name);
}

void CodingContextStore::Impl::ensure_agent(const std::string &agent_id) const {
    std::string name = paths::agent_folder_name(agent_id);
    std::string folder = name.empty() ? agents : paths::join(agents, name);
    make_dir(folder);
    std::string now;  // taken once, only when a default file is missing
    for (const char *file : {"file_contexts.json", "coding_sessions.json", "settings.json"}) {
        std::string path = paths::join(folder, file);
        if (files::exists(path)) continue;
        if (file[0] == 's') {
            if (now.empty()) now = clock::now_iso();
            Object settings;
            settings.set("created_at", now);
            files::fs().write_atomic(path, json::dumps(Value(std::move(settings)), 2));
        } else {
            files::fs().write_atomic(path, "[]");
        }
    }
}

void CodingContextStore::ensure_agent(const std::string &agent_id) { impl_->ensure_agent(agent_id); }

std::string CodingContextStore::Impl::agent_file(const std::string &agent_id, const std::string &data_type) const {
    if (!is_store_file(data_type))
        throw ValueError("data_type must name one of the store's agent files (file_contexts, coding_sessions, "
                         "settings), got " + text::repr(data_type));
    std::string name = paths::agent_folder_name(agent_id);
    std::string folder = name.empty() ? agents : paths::join(agents, name);
    return paths::join(folder, data_type + ".json");
}

CodingContextStore::Impl::List CodingContextStore::Impl::load_list(const std::string &agent_id,
                                                                   const std::string &data_type) {
    List list{agent_file(agent_id, data_type), vault::JsonDoc(Value(Array{})), {}};
    ensure_agent(agent_id);
    vault::Taken t = vault::DocCache::shared().take(list.path);
    if (!t.exists || (!t.container && t.other.is_null())) return list;
    if (!t.container || !t.doc.is_array()) {
        const Value &v = t.container ? t.doc.value() : t.other;
        throw TypeError(std::string("Expected list, got ") + host_type_name(v));
    }
    list.doc = std::move(t.doc);
    list.stat = t.stat;
    return list;
}

void CodingContextStore::Impl::keep(List list) {
    vault::DocCache::shared().give_back(list.path, std::move(list.doc), list.stat);
}

void CodingContextStore::Impl::save(List list) {
    vault::DocCache::shared().save(list.path, std::move(list.doc));
}

Value CodingContextStore::load_agent_data(const std::string &agent_id, const std::string &data_type) {
    std::lock_guard g(impl_->mu);
    Impl::List list = impl_->load_list(agent_id, data_type);
    Value copy = list.doc.value();
    impl_->keep(std::move(list));
    return copy;
}

void CodingContextStore::read_agent_data(const std::string &agent_id, const std::string &data_type,
                                         const std::function<void(const ListView &)> &read) {
    std::lock_guard g(impl_->mu);
    Impl::List list = impl_->load_list(agent_id, data_type);
    try {
        read(ListView{list.path, list.doc.value(), list.stat});
    } catch (...) {
        impl_->keep(std::move(list));
        throw;
    }
    impl_->keep(std::move(list));
}

void CodingContextStore::save_agent_data(const std::string &agent_id, const std::string &data_type, Value data) {
    if (!data.is_array()) throw TypeError(std::string("Expected list, got ") + host_type_name(data));
    std::string path = impl_->agent_file(agent_id, data_type);
    impl_->ensure_agent(agent_id);
    std::lock_guard g(impl_->mu);
    impl_->save(Impl::List{path, vault::JsonDoc(std::move(data)), {}});
}

}  // namespace tv::coding
