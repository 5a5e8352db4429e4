// The store's layout, configuration and agent list files.
#include "core/host_value.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "memory/recallbank/impl.hpp"
#include "memory/recallbank/store_files.hpp"

namespace tv::memory {

namespace {

const char *const kListFiles[] = {"memories.json", "documents.json", "checkpoints.json", "logs.json"};

Value new_config() {
    Object c;
    c.set("version", "1.0.0");
    c.set("created_at", clock::now_iso());
    c.set("default_agent", "default");
    return Value(std::move(c));
}

}  // namespace

Recallbank::Recallbank(const std::string &root_path) : impl_(std::make_unique<Impl>()) {
    Impl &s = *impl_;
    s.root = paths::abspath(root_path);
    s.agents = paths::join(s.root, "agents");
    s.index = paths::join(s.root, "index");
    s.config_path = paths::join(s.root, "config.json");
    s.lock = store_files::root_lock(s.root);
    ensure_dirs();
    load_config();
}

Recallbank::~Recallbank() = default;

const std::string &Recallbank::root_path() const { return impl_->root; }
const std::string &Recallbank::agents_path() const { return impl_->agents; }
const std::string &Recallbank::index_path() const { return impl_->index; }
const std::string &Recallbank::config_path() const { return impl_->config_path; }

Value Recallbank::config() const {
    std::lock_guard g(*impl_->lock);
    return impl_->config;
}

void Recallbank::set_config(Value config) {
    std::lock_guard g(*impl_->lock);
    impl_->config = std::move(config);
}

void Recallbank::ensure_dirs() {
    files::fs().make_dirs(impl_->root);
    store_files::make_dir(impl_->agents);
    store_files::make_dir(impl_->index);
}

void Recallbank::load_config() {
    std::lock_guard g(*impl_->lock);
    if (files::exists(impl_->config_path)) {
        impl_->config = store_files::read_json(impl_->config_path);
        return;
    }
    impl_->config = new_config();
    save_config();
}

void Recallbank::save_config() {
    std::lock_guard g(*impl_->lock);
    store_files::write_json(impl_->config_path, impl_->config);
}

std::string Recallbank::Impl::agent_folder(const std::string &agent_id) const {
    // The empty identifier would name the "agents" folder itself.
    if (agent_id.empty()) throw ValueError("agent_id must not be empty");
    return paths::join(agents, paths::agent_folder_name(agent_id));
}

std::string Recallbank::Impl::agent_file(const std::string &agent_id, const std::string &data_type) const {
    auto path = paths::child_within(agent_folder(agent_id), data_type + ".json");
    if (!path || data_type.empty())
        throw ValueError("data_type must be a plain file name, got " + text::repr(data_type));
    return *path;
}

void Recallbank::Impl::ensure_agent(const std::string &agent_id) const {
    std::string folder = agent_folder(agent_id);
    store_files::make_dir(folder);
    for (const char *file : kListFiles) {
        std::string path = paths::join(folder, file);
        if (!files::exists(path)) store_files::write_text(path, "[]");
    }
    std::string settings = paths::join(folder, "settings.json");
    if (!files::exists(settings)) {
        Object record;
        record.set("created_at", clock::now_iso());
        store_files::write_json(settings, Value(std::move(record)));
    }
}

Value Recallbank::Impl::load(const std::string &agent_id, const std::string &data_type) const {
    std::string path = agent_file(agent_id, data_type);
    ensure_agent(agent_id);
    if (!files::exists(path)) return Value(Array{});
    Value data = store_files::read_json(path);
    if (!data.is_array() && !data.is_null())
        throw TypeError("Expected list, got " + tv::host_type_name(data));
    return data;
}

Array Recallbank::Impl::load_list(const std::string &agent_id, const std::string &data_type) const {
    Value data = load(agent_id, data_type);
    if (data.is_null()) throw TypeError("'NoneType' object is not iterable");
    return std::move(data.as_array());
}

void Recallbank::Impl::save(const std::string &agent_id, const std::string &data_type, const Value &data) const {
    std::string path = agent_file(agent_id, data_type);
    ensure_agent(agent_id);
    store_files::write_json(path, data);
}

std::string Recallbank::agent_path(const std::string &agent_id) const { return impl_->agent_folder(agent_id); }

void Recallbank::ensure_agent(const std::string &agent_id) {
    std::lock_guard g(*impl_->lock);
    impl_->ensure_agent(agent_id);
}

Value Recallbank::load_agent_data(const std::string &agent_id, const std::string &data_type) {
    std::lock_guard g(*impl_->lock);
    return impl_->load(agent_id, data_type);
}

void Recallbank::save_agent_data(const std::string &agent_id, const std::string &data_type, Value data) {
    if (!data.is_array()) throw TypeError("Expected list, got " + tv::host_type_name(data));
    std::lock_guard g(*impl_->lock);
    impl_->save(agent_id, data_type, data);
}

}  // namespace tv::memory
