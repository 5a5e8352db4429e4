// LocalEmbedbank's vectors files: one per agent folder, held in memory while
// the file on disk is unchanged, replaced atomically, an unreadable one moved
// aside before anything replaces it.
#include <cmath>

#include "core/host_value.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "layers/foreign.hpp"
#include "memory/embedbank.hpp"

namespace tv::memory {

using layers::Embedding;

namespace {

std::string number_error(const Value &item) {
    return "must be real number, not " + tv::host_type_name(item);
}

// What the embedding component's create_vector makes of a stored value: the
// numbers of a list (or of an empty text or object); anything else is refused
// as the host refuses it.
Embedding stored_vector(const Embedding &stored) {
    const Value *value = stored.other();
    if (!value) return stored;
    std::vector<double> floats;
    if (value->is_array()) {
        floats.reserve(value->as_array().size());
        for (const Value &item : value->as_array()) {
            if (item.is_double()) floats.push_back(item.as_double());
            else if (item.is_int()) floats.push_back(static_cast<double>(item.as_int()));
            else if (item.is_bool()) floats.push_back(item.as_bool() ? 1.0 : 0.0);
            else if (item.is_bigint()) {
                double d = std::strtod(item.as_bigint().digits.c_str(), nullptr);
                if (!std::isfinite(d)) throw std::overflow_error("int too large to convert to float");
                floats.push_back(d);
            } else {
                throw TypeError(number_error(item));
            }
        }
    } else if (value->is_string() || value->is_object()) {
        if (value->truthy()) throw TypeError("must be real number, not str");
    } else {
        throw TypeError("vector must be an iterable of numbers");
    }
    return Embedding(std::move(floats));
}

// The map as the cache holds it: every value made a vector of floats.
VectorMap vectors_of(const VectorMap &read) {
    VectorMap out;
    for (const VectorMap::Entry &entry : read.entries()) out.set(entry.key, stored_vector(entry.vector));
    return out;
}

// The vectors file's map. Unlike the code store, a null document is no map.
VectorMap read_vectors_file(std::string_view text) {
    VectorMap read = coding::parse_vectors_file(text);
    if (read.empty() && json::parse(text).is_null()) throw TypeError("Expected dict, got NoneType");
    return read;
}

}  // namespace

LocalEmbedbank::LocalEmbedbank(std::string_view root_path, std::shared_ptr<layers::EmbeddingClient> client,
                               bool auto_embed, Sink &sink)
    : root_path_(paths::abspath(root_path)), client_(std::move(client)), auto_embed_(auto_embed), sink_(&sink) {
    files::fs().make_dirs(root_path_);
}

std::string LocalEmbedbank::agent_path(std::string_view agent_id) const {
    std::string agents = paths::join(root_path_, "agents");
    std::string name = paths::agent_folder_name(agent_id);
    return name.empty() ? agents : paths::join(agents, name);
}

std::string LocalEmbedbank::vectors_path(std::string_view agent_id) const {
    return paths::join(agent_path(agent_id), "vectors.json");
}

void LocalEmbedbank::line(std::string_view text) { sink_->stderr_line(text); }

LocalEmbedbank::Held *LocalEmbedbank::held_locked(const std::string &folder, const std::string &path,
                                                  std::optional<VectorMap> *first_read) {
    files::Stat now = files::fs().stat(path);
    auto it = cache_.find(folder);
    if (it != cache_.end()) {
        if (files::same_file(it->second->stat, now)) return it->second.get();
        cache_.erase(it);
    }
    if (now.kind == files::Kind::Missing) return nullptr;
    try {
        VectorMap read = read_vectors_file(files::fs().read_bytes(path));
        auto held = std::make_unique<Held>(Held{vectors_of(read), now});
        if (first_read) first_read->emplace(std::move(read));
        unreadable_.erase(path);
        return (cache_[folder] = std::move(held)).get();
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        line("[Embedbank] Failed to load vectors: " + tv::host_error_text(e));
        unreadable_.insert(path);
        return nullptr;
    }
}

bool LocalEmbedbank::move_aside_locked(const std::string &path) {
    std::string base = path + "." + clock::now_strftime("%Y%m%d_%H%M%S");
    std::string target = base + ".corrupt";
    for (int n = 1; files::exists(target); ++n) target = base + "_" + std::to_string(n) + ".corrupt";
    try {
        files::fs().rename(path, target);
    } catch (const std::exception &e) {
        line("[Embedbank] Failed to save vectors: " + tv::host_error_text(e));
        return false;
    }
    line("[Embedbank] Moved unreadable vectors file aside to " + target);
    unreadable_.erase(path);
    return true;
}

bool LocalEmbedbank::write_locked(const std::string &folder, const std::string &path, VectorMap map) {
    if (unreadable_.count(path) && files::exists(path) && !move_aside_locked(path)) return false;
    try {
        files::fs().write_atomic(path, map.to_json());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        line("[Embedbank] Failed to save vectors: " + tv::host_error_text(e));
        return false;
    }
    cache_[folder] = std::make_unique<Held>(Held{vectors_of(map), files::fs().stat(path)});
    return true;
}

VectorMap LocalEmbedbank::load_vectors(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> first_read;
    Held *held = held_locked(paths::agent_folder_name(agent_id), vectors_path(agent_id), &first_read);
    if (!held) return VectorMap();
    // A fresh read is returned as the file holds it; later loads give the held vectors.
    return first_read ? std::move(*first_read) : held->map;
}

bool LocalEmbedbank::save_vectors(const std::string &agent_id, VectorMap vectors) {
    files::fs().make_dirs(agent_path(agent_id));
    std::lock_guard lock(mutex_);
    return write_locked(paths::agent_folder_name(agent_id), vectors_path(agent_id), std::move(vectors));
}

std::optional<Embedding> LocalEmbedbank::add_vector(const std::string &agent_id, const std::string &entry_id,
                                                    std::string_view text) {
    try {
        Embedding vector = stored_vector(client_->embed(text));
        files::fs().make_dirs(agent_path(agent_id));
        std::lock_guard lock(mutex_);
        std::string folder = paths::agent_folder_name(agent_id), path = vectors_path(agent_id);
        Held *held = held_locked(folder, path, nullptr);
        VectorMap map = held ? held->map : VectorMap();
        map.set(entry_id, vector);
        if (!write_locked(folder, path, std::move(map))) return std::nullopt;
        return vector;
    } catch (const layers::ForeignError &e) {
        if (e.interrupt) throw;
        line(std::string("[Embedbank] Failed to add vector: ") + e.what());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        line("[Embedbank] Failed to add vector: " + tv::host_error_text(e));
    }
    return std::nullopt;
}

VectorMap LocalEmbedbank::embed_and_store_locked(const std::string &agent_id,
                                                 const std::vector<const MemoryText *> &missing,
                                                 const std::string &failure_prefix) {
    VectorMap added;
    for (const MemoryText *record : missing) {
        if (added.find(record->id)) continue;
        std::string prefix = failure_prefix.empty() ? "[Embedbank] Failed to embed " + record->id + ": "
                                                    : failure_prefix;
        try {
            if (!record->text_error.empty()) throw TypeError(record->text_error);
            added.set(record->id, stored_vector(client_->embed(record->text)));
        } catch (const layers::ForeignError &e) {
            if (e.interrupt) throw;
            line(prefix + e.what());
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            line(prefix + tv::host_error_text(e));
        }
    }
    if (added.empty()) return added;
    files::fs().make_dirs(agent_path(agent_id));
    std::string folder = paths::agent_folder_name(agent_id), path = vectors_path(agent_id);
    Held *held = held_locked(folder, path, nullptr);
    VectorMap map = held ? held->map : VectorMap();
    for (const VectorMap::Entry &entry : added.entries()) map.set(entry.key, entry.vector);
    if (!write_locked(folder, path, std::move(map))) return VectorMap();
    return added;
}

int64_t LocalEmbedbank::add_vectors_batch(const std::string &agent_id, const std::vector<MemoryText> &records) {
    if (records.empty()) return 0;
    std::lock_guard lock(mutex_);
    Held *held = held_locked(paths::agent_folder_name(agent_id), vectors_path(agent_id), nullptr);
    std::vector<const MemoryText *> missing;
    for (const MemoryText &record : records) {
        if (record.id.empty() || (held && held->map.find(record.id))) continue;
        if (record.text.empty() && record.text_error.empty()) continue;
        missing.push_back(&record);
    }
    VectorMap added = embed_and_store_locked(agent_id, missing, "");
    if (added.empty()) return 0;
    line("[Embedbank] Added " + std::to_string(added.size()) + " vectors for " + agent_id);
    return int64_t(added.size());
}

std::optional<Embedding> LocalEmbedbank::get_vector(const std::string &agent_id, const std::string &entry_id) {
    std::lock_guard lock(mutex_);
    Held *held = held_locked(paths::agent_folder_name(agent_id), vectors_path(agent_id), nullptr);
    const VectorMap::Entry *entry = held ? held->map.find(entry_id) : nullptr;
    if (!entry) return std::nullopt;
    return entry->vector;
}

bool LocalEmbedbank::delete_vector(const std::string &agent_id, const std::string &entry_id) {
    std::lock_guard lock(mutex_);
    std::string folder = paths::agent_folder_name(agent_id), path = vectors_path(agent_id);
    Held *held = held_locked(folder, path, nullptr);
    if (!held || !held->map.find(entry_id)) return false;
    VectorMap map = held->map;
    map.erase({entry_id});
    files::fs().make_dirs(agent_path(agent_id));
    return write_locked(folder, path, std::move(map));
}

size_t LocalEmbedbank::vector_count(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    Held *held = held_locked(paths::agent_folder_name(agent_id), vectors_path(agent_id), nullptr);
    return held ? held->map.size() : 0;
}

void LocalEmbedbank::clear_vectors(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    std::string path = vectors_path(agent_id);
    if (files::exists(path)) files::fs().remove_file(path);
    cache_.erase(paths::agent_folder_name(agent_id));
    unreadable_.erase(path);
    line("[Embedbank] Cleared vectors for " + agent_id);
}

std::vector<std::pair<std::string, VectorMap>> LocalEmbedbank::cached() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, VectorMap>> out;
    for (const auto &[folder, held] : cache_) out.emplace_back(folder, held->map);
    return out;
}

}  // namespace tv::memory
