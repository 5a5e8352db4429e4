// LocalEmbedbank's vectors files: one per agent folder, held in memory while
// the file on disk is unchanged, replaced atomically, an unreadable one moved
// aside before anything replaces it. Every change holds the store's lock
// from its load to its save.
#include <cmath>
#include <unordered_set>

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
                throw TypeError("must be real number, not " + tv::host_type_name(item));
            }
        }
    } else if (value->is_string() || value->is_object()) {
        if (value->truthy()) throw TypeError("must be real number, not str");
    } else {
        throw TypeError("vector must be an iterable of numbers");
    }
    return Embedding(std::move(floats));
}

// The map as the store holds it: every value made a vector of floats.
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

LocalEmbedbank::Place LocalEmbedbank::place_of(const std::string &agent_id) const {
    return Place{paths::agent_folder_name(agent_id), vectors_path(agent_id)};
}

void LocalEmbedbank::line(std::string_view text) { sink_->stderr_line(text); }

LocalEmbedbank::Held *LocalEmbedbank::held_locked(const Place &place, std::optional<VectorMap> *first_read) {
    files::Stat now = files::fs().stat(place.path);
    auto it = cache_.find(place.folder);
    if (it != cache_.end()) {
        if (files::same_file(it->second->stat, now)) return it->second.get();
        cache_.erase(it);
    }
    if (now.kind == files::Kind::Missing) return nullptr;
    try {
        VectorMap read = read_vectors_file(files::fs().read_bytes(place.path));
        auto held = std::make_unique<Held>(Held{vectors_of(read), now});
        if (first_read) first_read->emplace(std::move(read));
        unreadable_.erase(place.path);
        return (cache_[place.folder] = std::move(held)).get();
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        line("[Embedbank] Failed to load vectors: " + tv::host_error_text(e));
        unreadable_.insert(place.path);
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

bool LocalEmbedbank::write_file_locked(const Place &place, std::string_view text) {
    if (unreadable_.count(place.path) && files::exists(place.path) && !move_aside_locked(place.path)) return false;
    try {
        files::fs().write_atomic(place.path, text);
        return true;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        line("[Embedbank] Failed to save vectors: " + tv::host_error_text(e));
        return false;
    }
}

bool LocalEmbedbank::change_locked(const Place &place, const Updates &updates, const std::vector<std::string> &removed) {
    Held *held = held_locked(place);
    std::unique_ptr<Held> fresh;
    if (!held) {
        fresh = std::make_unique<Held>();
        held = fresh.get();
    }
    std::vector<std::string> members;
    std::unordered_set<std::string_view> gone(removed.begin(), removed.end());
    std::string text = removed.empty() ? held->map.to_json_with(updates, members) : held->map.to_json_without(gone);
    if (!write_file_locked(place, text)) return false;
    // In order, so a new key takes the place of its first update; only the
    // last update of a key carries its member text.
    for (size_t i = 0; i < updates.size(); ++i) held->map.set(updates[i].first, updates[i].second, std::move(members[i]));
    if (!removed.empty()) held->map.erase(removed);
    held->stat = files::fs().stat(place.path);
    if (fresh) cache_[place.folder] = std::move(fresh);
    return true;
}

VectorMap LocalEmbedbank::load_vectors(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> first_read;
    Held *held = held_locked(place_of(agent_id), &first_read);
    if (!held) return VectorMap();
    // A fresh read is returned as the file holds it; later loads give the held vectors.
    return first_read ? std::move(*first_read) : held->map;
}

bool LocalEmbedbank::save_vectors(const std::string &agent_id, VectorMap vectors) {
    files::fs().make_dirs(agent_path(agent_id));
    std::lock_guard lock(mutex_);
    Place place = place_of(agent_id);
    std::unique_ptr<Held> held;
    try {
        held = std::make_unique<Held>(Held{vectors_of(vectors), {}});
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {  // a value the store could not hold: nothing is written
        line("[Embedbank] Failed to save vectors: " + tv::host_error_text(e));
        return false;
    }
    if (!write_file_locked(place, vectors.to_json())) return false;
    held->stat = files::fs().stat(place.path);
    cache_[place.folder] = std::move(held);
    return true;
}

std::optional<Embedding> LocalEmbedbank::add_vector(const std::string &agent_id, const std::string &entry_id,
                                                    std::string_view text) {
    try {
        Embedding vector = stored_vector(client_->embed(text));
        files::fs().make_dirs(agent_path(agent_id));
        std::lock_guard lock(mutex_);
        if (!change_locked(place_of(agent_id), {{entry_id, vector}}, {})) return std::nullopt;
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

LocalEmbedbank::Updates LocalEmbedbank::embed_and_store_locked(const std::string &agent_id,
                                                               const std::vector<const MemoryText *> &missing,
                                                               const std::string &failure_prefix) {
    Updates added;
    std::unordered_set<std::string_view> embedded;
    for (const MemoryText *record : missing) {
        if (embedded.count(record->id)) continue;
        std::string prefix = failure_prefix.empty() ? "[Embedbank] Failed to embed " + record->id + ": "
                                                    : failure_prefix;
        try {
            if (!record->text_error.empty()) throw TypeError(record->text_error);
            added.emplace_back(record->id, stored_vector(client_->embed(record->text)));
            embedded.insert(record->id);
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
    if (!change_locked(place_of(agent_id), added, {})) added.clear();
    return added;
}

int64_t LocalEmbedbank::add_vectors_batch(const std::string &agent_id, const std::vector<MemoryText> &records) {
    if (records.empty()) return 0;
    std::lock_guard lock(mutex_);
    Held *held = held_locked(place_of(agent_id));
    std::vector<const MemoryText *> missing;
    for (const MemoryText &record : records) {
        if (record.id.empty() || (held && held->map.find(record.id))) continue;
        if (record.text.empty() && record.text_error.empty()) continue;
        missing.push_back(&record);
    }
    Updates added = embed_and_store_locked(agent_id, missing, "");
    if (added.empty()) return 0;
    line("[Embedbank] Added " + std::to_string(added.size()) + " vectors for " + agent_id);
    return int64_t(added.size());
}

std::optional<Embedding> LocalEmbedbank::get_vector(const std::string &agent_id, const std::string &entry_id) {
    std::lock_guard lock(mutex_);
    Held *held = held_locked(place_of(agent_id));
    const VectorMap::Entry *entry = held ? held->map.find(entry_id) : nullptr;
    if (!entry) return std::nullopt;
    return entry->vector;
}

bool LocalEmbedbank::delete_vector(const std::string &agent_id, const std::string &entry_id) {
    std::lock_guard lock(mutex_);
    Place place = place_of(agent_id);
    Held *held = held_locked(place);
    if (!held || !held->map.find(entry_id)) return false;
    files::fs().make_dirs(agent_path(agent_id));
    return change_locked(place, {}, {entry_id});
}

size_t LocalEmbedbank::vector_count(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    Held *held = held_locked(place_of(agent_id));
    return held ? held->map.size() : 0;
}

void LocalEmbedbank::clear_vectors(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    Place place = place_of(agent_id);
    if (files::exists(place.path)) files::fs().remove_file(place.path);
    cache_.erase(place.folder);
    unreadable_.erase(place.path);
    line("[Embedbank] Cleared vectors for " + agent_id);
}

std::vector<std::pair<std::string, VectorMap>> LocalEmbedbank::cached() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, VectorMap>> out;
    for (const auto &[folder, held] : cache_) out.emplace_back(folder, held->map);
    return out;
}

}  // namespace tv::memory
