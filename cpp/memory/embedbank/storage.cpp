// LocalEmbedbank's vectors, kept with the shared vector file engine: one
// file per agent below the root, held while unchanged on disk, written
// atomically, an unreadable one moved aside before it is replaced, the
// root's lock held across every load-change-save. Missing vectors are
// embedded without the lock (the client is the caller's code) and written
// after a check, under the lock, of what is still wanted. The engine's lines
// go to standard error, as this store reports.
#include <cmath>
#include <unordered_set>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/store/open_change.hpp"
#include "memory/embedbank.hpp"
#include "memory/recallbank.hpp"

namespace tv::memory {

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
                throw TypeError("must be real number, not " + host_type_name(item));
            }
        }
    } else if (value->is_string() || value->is_object()) {
        if (value->truthy()) throw TypeError("must be real number, not str");
    } else {
        throw TypeError("vector must be an iterable of numbers");
    }
    return Embedding(std::move(floats));
}

// A stored value as a vector, or nullopt for one that is no vector (a file
// written by someone else): such an entry counts as missing.
std::optional<Embedding> usable_vector(const Embedding &stored) {
    try {
        return stored_vector(stored);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        return std::nullopt;
    }
}

// Looks up the ids of a list of records in a map. Records mostly come in the
// order their vectors were stored, so the entry after the last one found is
// tried first; any other id takes the map's own lookup.
class InOrderLookup {
public:
    explicit InOrderLookup(const VectorMap &map) : map_(map) {}
    const VectorMap::Entry *find(const std::string &id) {
        const auto &entries = map_.entries();
        if (next_ < entries.size() && entries[next_].key == id) return &entries[next_++];
        const VectorMap::Entry *entry = map_.find(id);
        if (entry) next_ = static_cast<size_t>(entry - entries.data()) + 1;
        return entry;
    }

private:
    const VectorMap &map_;
    size_t next_ = 0;
};

}  // namespace

void LocalEmbedbank::StderrLines::log(std::string_view, LogLevel, std::string_view message) {
    target->stderr_line(message);
}

void LocalEmbedbank::StderrLines::stderr_line(std::string_view line) { target->stderr_line(line); }

LocalEmbedbank::LocalEmbedbank(std::string_view root_path, std::shared_ptr<layers::EmbeddingClient> client,
                               bool auto_embed, Sink &sink)
    : lines_{&sink},
      files_(root_path, {"vectors.json", "", "[Embedbank]", store::NullFile::Unreadable}, lines_),
      client_(std::move(client)),
      auto_embed_(auto_embed) {
    files::fs().make_dirs(files_.root().path());
}

void LocalEmbedbank::line(std::string_view text) { lines_.stderr_line(text); }

store::OpenChange LocalEmbedbank::open_change(const std::string &agent_id) const {
    return store::OpenChange(files_.root(), files_.file_rel(agent_id));
}

bool LocalEmbedbank::put_vectors(const std::string &agent_id, const Updates &updates) {
    store::OpenChange open = open_change(agent_id);
    VectorAccess *access = chosen_access();
    if (!access) return files_.put(agent_id, updates);
    // Held across the caller's load and save, as the file's own put holds it.
    std::lock_guard lock(files_.root().lock());
    VectorMap map = access->load(agent_id);
    for (const auto &[id, vector] : updates) map.set(id, vector);
    open.saving();
    return access->save(agent_id, map);
}

std::optional<bool> LocalEmbedbank::erase_vector(const std::string &agent_id, const std::string &entry_id) {
    store::OpenChange open = open_change(agent_id);
    VectorAccess *access = chosen_access();
    if (!access) {
        std::optional<size_t> removed = files_.erase(agent_id, {entry_id});
        if (!removed) return std::nullopt;
        return *removed > 0;
    }
    std::lock_guard lock(files_.root().lock());
    VectorMap map = access->load(agent_id);
    if (map.erase({entry_id}) == 0) return false;
    open.saving();
    if (!access->save(agent_id, map)) return std::nullopt;
    return true;
}

VectorMap LocalEmbedbank::load_vectors(const std::string &agent_id) { return files_.copy(agent_id); }

bool LocalEmbedbank::save_vectors(const std::string &agent_id, VectorMap vectors) {
    for (const VectorMap::Entry &entry : vectors.entries()) {
        try {
            stored_vector(entry.vector);
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {  // a value no search could use: nothing is written
            line("[Embedbank] Failed to save vectors: " + host_error_text(e));
            return false;
        }
    }
    return files_.replace(agent_id, std::move(vectors));
}

template <class Step>
bool LocalEmbedbank::adding(Step &&step) {
    try {
        return step();
    } catch (const layers::ForeignError &e) {
        if (e.interrupt) throw;
        line(std::string("[Embedbank] Failed to add vector: ") + e.what());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        line("[Embedbank] Failed to add vector: " + host_error_text(e));
    }
    return false;
}

std::optional<Embedding> LocalEmbedbank::add_vector(const std::string &agent_id, const std::string &entry_id,
                                                    std::string_view text) {
    std::optional<Embedding> vector = embed_for_add(text);
    if (!vector || !put_embedded(agent_id, {{entry_id, *vector}})) return std::nullopt;
    return vector;
}

std::optional<Embedding> LocalEmbedbank::embed_for_add(std::string_view text) {
    std::optional<Embedding> vector;
    adding([&] {
        vector = stored_vector(client_->embed(text));
        return true;
    });
    return vector;
}

bool LocalEmbedbank::put_embedded(const std::string &agent_id, const Updates &vectors) {
    return adding([&] { return put_vectors(agent_id, vectors); });
}

std::optional<Embedding> LocalEmbedbank::add_memory_vector(const std::string &agent_id, const std::string &memory_id,
                                                           const std::string &text) {
    std::optional<Embedding> vector = embed_for_add(text);
    if (!vector) return std::nullopt;
    std::optional<size_t> written = put_memory_vectors(agent_id, {{memory_id, *vector}}, {text});
    return written && *written == 1 ? vector : std::nullopt;
}

std::optional<size_t> LocalEmbedbank::put_memory_vectors(const std::string &agent_id, const Updates &vectors,
                                                         const std::vector<std::string> &texts) {
    std::optional<size_t> written;
    adding([&] {
        // Read under the same lock as the memory store's writes: a memory deleted
        // or given another text while it was embedded gets no vector of it.
        std::lock_guard lock(files_.root().lock());
        std::vector<std::pair<std::string, std::string>> embedded;
        for (size_t i = 0; i < vectors.size(); ++i) embedded.emplace_back(vectors[i].first, texts[i]);
        const std::vector<bool> kept = memories_read_as(files_.root(), agent_id, embedded);
        Updates wanted;
        for (size_t i = 0; i < vectors.size(); ++i)
            if (kept[i]) wanted.push_back(vectors[i]);
        if (!wanted.empty() && !put_vectors(agent_id, wanted)) return false;
        written = wanted.size();
        return true;
    });
    return written;
}

LocalEmbedbank::Updates LocalEmbedbank::embed_missing(const std::vector<const MemoryText *> &missing,
                                                      const std::string &failure_prefix) {
    Updates embedded;
    std::unordered_set<std::string_view> seen;
    for (const MemoryText *record : missing) {
        if (seen.count(record->id)) continue;
        std::string prefix = failure_prefix.empty() ? "[Embedbank] Failed to embed " + record->id + ": "
                                                    : failure_prefix;
        try {
            if (!record->text_error.empty()) throw TypeError(record->text_error);
            embedded.emplace_back(record->id, stored_vector(client_->embed(record->text)));
            seen.insert(record->id);
        } catch (const layers::ForeignError &e) {
            if (e.interrupt) throw;
            line(prefix + e.what());
        } catch (const std::bad_alloc &) {
            throw;
        } catch (const std::exception &e) {
            if (layers::passes_on(e)) throw;
            line(prefix + host_error_text(e));
        }
    }
    return embedded;
}

std::optional<size_t> LocalEmbedbank::store_filled_in(const std::string &agent_id, const Updates &embedded) {
    if (embedded.empty()) return 0;
    std::lock_guard lock(files_.root().lock());
    store::OpenChange open = open_change(agent_id);
    // The memory list is read under the same lock as the delete that removes
    // a memory and then its vector: a memory deleted since the caller listed
    // it gets no vector back.
    const std::optional<std::unordered_set<std::string>> memories = memory_ids_on(files_.root(), agent_id);
    auto still_wanted = [&](const VectorMap &map) {
        Updates wanted;
        for (const auto &[id, vector] : embedded) {
            if (memories && !memories->count(id)) continue;
            const VectorMap::Entry *entry = map.find(id);
            if (entry && usable_vector(entry->vector)) continue;  // stored meanwhile
            wanted.emplace_back(id, vector);
        }
        return wanted;
    };
    VectorAccess *access = chosen_access();
    if (!access) {
        Updates wanted = files_.read(agent_id, still_wanted);
        if (wanted.empty()) return 0;
        if (!files_.put(agent_id, wanted)) return std::nullopt;
        return wanted.size();
    }
    // A caller's load and save are one load-change-save: held across both.
    VectorMap map = access->load(agent_id);
    Updates wanted = still_wanted(map);
    if (wanted.empty()) return 0;
    for (const auto &[id, vector] : wanted) map.set(id, vector);
    open.saving();
    if (!access->save(agent_id, map)) return std::nullopt;
    return wanted.size();
}

int64_t LocalEmbedbank::add_vectors_batch(const std::string &agent_id, const std::vector<MemoryText> &records) {
    if (records.empty()) return 0;
    std::vector<const MemoryText *> missing = read_vectors(agent_id, [&](const VectorMap &map) {
        std::vector<const MemoryText *> out;
        InOrderLookup lookup(map);
        for (const MemoryText &record : records) {
            if (record.id.empty()) continue;
            const VectorMap::Entry *entry = lookup.find(record.id);
            if (entry && usable_vector(entry->vector)) continue;
            if (!record.text.empty() || !record.text_error.empty()) out.push_back(&record);
        }
        return out;
    });
    // Embedded without the root's lock: the client is the caller's code.
    std::optional<size_t> stored = store_filled_in(agent_id, embed_missing(missing, ""));
    if (!stored || *stored == 0) return 0;
    line("[Embedbank] Added " + std::to_string(*stored) + " vectors for " + agent_id);
    return int64_t(*stored);
}

std::optional<Embedding> LocalEmbedbank::get_vector(const std::string &agent_id, const std::string &entry_id) {
    return read_vectors(agent_id, [&](const VectorMap &map) -> std::optional<Embedding> {
        const VectorMap::Entry *entry = map.find(entry_id);
        if (!entry) return std::nullopt;
        return usable_vector(entry->vector);
    });
}

bool LocalEmbedbank::delete_vector(const std::string &agent_id, const std::string &entry_id) {
    std::optional<bool> removed = erase_vector(agent_id, entry_id);
    return removed && *removed;
}

size_t LocalEmbedbank::vector_count(const std::string &agent_id) {
    return read_vectors(agent_id, [](const VectorMap &map) { return map.size(); });
}

void LocalEmbedbank::clear_vectors(const std::string &agent_id) {
    store::OpenChange::refuse_open_in(files_.root(), store::agent_dir(agent_id));  // an open save would bring them back
    files_.clear(agent_id);
    line("[Embedbank] Cleared vectors for " + agent_id);
}

std::vector<std::pair<std::string, VectorMap>> LocalEmbedbank::cached() {
    std::lock_guard lock(files_.root().lock());
    std::vector<std::pair<std::string, VectorMap>> out;
    for (std::string &agent : files_.cached_agents()) {
        VectorMap map = files_.copy(agent);
        out.emplace_back(std::move(agent), std::move(map));
    }
    return out;
}

std::vector<std::pair<size_t, Embedding>> LocalEmbedbank::search_vectors(const std::string &agent_id,
                                                                         const std::vector<MemoryText> &records) {
    std::vector<std::optional<Embedding>> vectors(records.size());
    std::vector<const MemoryText *> missing = read_vectors(agent_id, [&](const VectorMap &map) {
        std::vector<const MemoryText *> out;
        InOrderLookup lookup(map);
        for (size_t i = 0; i < records.size(); ++i) {
            const MemoryText &record = records[i];
            if (record.id.empty()) continue;
            if (const VectorMap::Entry *entry = lookup.find(record.id)) vectors[i] = usable_vector(entry->vector);
            if (vectors[i] || !auto_embed_) continue;
            if (!record.text_error.empty()) throw TypeError(record.text_error);
            if (!record.text.empty()) out.push_back(&record);
        }
        return out;
    });
    if (!missing.empty()) {
        // Embedded without the root's lock: the client is the caller's code.
        Updates embedded = embed_missing(missing, "[Embedbank] Failed to add vector: ");
        // The search scores what it embedded once the write went through,
        // including vectors the write no longer wanted. A save of the file
        // open on this thread (the search runs inside a caller's load or save
        // step) would overwrite them: they are scored without being stored.
        const bool open = store::OpenChange::is_open(files_.root(), files_.file_rel(agent_id));
        if (open || store_filled_in(agent_id, embedded)) {
            std::unordered_map<std::string_view, const Embedding *> added;
            for (const auto &[id, vector] : embedded)
                if (vector.size() > 0) added[id] = &vector;  // an empty vector counts as none
            for (size_t i = 0; i < records.size(); ++i) {
                if (vectors[i] || records[i].id.empty()) continue;
                auto it = added.find(records[i].id);
                if (it != added.end()) vectors[i] = *it->second;
            }
        }
    }
    std::vector<std::pair<size_t, Embedding>> out;
    out.reserve(records.size());
    for (size_t i = 0; i < records.size(); ++i)
        if (vectors[i]) out.emplace_back(i, std::move(*vectors[i]));
    return out;
}

}  // namespace tv::memory
