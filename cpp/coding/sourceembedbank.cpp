#include "coding/sourceembedbank.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "coding/host_value.hpp"
#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "layers/foreign.hpp"

namespace tv::coding {

using layers::Embedding;

// --- VectorMap -----------------------------------------------------------------

const VectorMap::Entry *VectorMap::find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

void VectorMap::set(std::string key, Embedding vector, std::string member_json) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        Entry &entry = entries_[it->second];
        entry.vector = std::move(vector);
        entry.member_json = std::move(member_json);
        return;
    }
    index_.emplace(key, entries_.size());
    entries_.push_back(Entry{std::move(key), std::move(vector), std::move(member_json)});
}

size_t VectorMap::erase(const std::vector<std::string> &keys) {
    std::unordered_set<std::string_view> removed;
    for (const std::string &key : keys)
        if (index_.count(key)) removed.insert(key);
    if (removed.empty()) return 0;
    std::vector<Entry> kept;
    kept.reserve(entries_.size() - removed.size());
    for (Entry &entry : entries_)
        if (!removed.count(entry.key)) kept.push_back(std::move(entry));
    entries_ = std::move(kept);
    reindex();
    return removed.size();
}

void VectorMap::reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

std::string VectorMap::member_json(std::string_view key, const Embedding &vector) {
    std::string out;
    out.reserve(key.size() + 4 + vector.size() * 12);
    json::write_string(key, out);
    out += ": ";
    vector.write_json(out);
    return out;
}

const std::string &VectorMap::member_of(const Entry &entry) const {
    if (entry.member_json.empty()) entry.member_json = member_json(entry.key, entry.vector);
    return entry.member_json;
}

std::string VectorMap::to_json() const { return to_json_without({}); }

std::string VectorMap::to_json_without(const std::unordered_set<std::string_view> &removed) const {
    size_t total = 2;
    for (const Entry &entry : entries_) total += member_of(entry).size() + 2;
    std::string out;
    out.reserve(total);
    out += '{';
    bool first = true;
    for (const Entry &entry : entries_) {
        if (!removed.empty() && removed.count(entry.key)) continue;
        if (!first) out += ", ";
        first = false;
        out += entry.member_json;
    }
    out += '}';
    return out;
}

std::string VectorMap::to_json_with(const std::vector<std::pair<std::string, Embedding>> &updates,
                                    std::vector<std::string> &update_members) const {
    // The last update of a key decides its vector; a new key goes last, in
    // the order of its first update.
    std::unordered_map<std::string_view, size_t> last;
    for (size_t i = 0; i < updates.size(); ++i) last[updates[i].first] = i;
    update_members.assign(updates.size(), std::string());
    for (const auto &[key, i] : last) update_members[i] = member_json(key, updates[i].second);

    size_t total = 2;
    for (const Entry &entry : entries_) total += member_of(entry).size() + 2;
    for (const std::string &member : update_members) total += member.size() + 2;
    std::string out;
    out.reserve(total);
    out += '{';
    bool first = true;
    auto put = [&](const std::string &member) {
        if (!first) out += ", ";
        first = false;
        out += member;
    };
    for (const Entry &entry : entries_) {
        auto it = last.find(entry.key);
        put(it == last.end() ? entry.member_json : update_members[it->second]);
    }
    std::unordered_set<std::string_view> appended;
    for (const auto &[key, vector] : updates) {
        if (index_.count(key) || !appended.insert(key).second) continue;
        put(update_members[last[key]]);
    }
    out += '}';
    return out;
}

Value VectorMap::to_value() const {
    Object object;
    object.reserve(entries_.size());
    for (const Entry &entry : entries_) object.push_back_unchecked(entry.key, entry.vector.to_value());
    return Value(std::move(object));
}

VectorMap VectorMap::from_value(const Value &object) {
    VectorMap map;
    if (!object.is_object()) return map;
    map.entries_.reserve(object.as_object().size());
    for (const auto &[key, value] : object.as_object()) map.set(key, Embedding::from_value(value));
    return map;
}

// --- Reading the file ---------------------------------------------------------

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The usual file, {"hash": [float, ...], ...} with plain keys, read without
// building a general value tree. nullopt for anything else; the general
// parser then reads it (and reports what the host would).
class FastVectorsReader {
public:
    explicit FastVectorsReader(std::string_view text) : s_(text) {}

    std::optional<VectorMap> read() {
        VectorMap map;
        skip();
        if (!eat('{')) return std::nullopt;
        skip();
        if (eat('}')) return finish(std::move(map));
        for (;;) {
            std::string key;
            if (!read_key(key)) return std::nullopt;
            skip();
            if (!eat(':')) return std::nullopt;
            skip();
            std::vector<double> floats;
            if (!read_floats(floats)) return std::nullopt;
            map.set(std::move(key), Embedding(std::move(floats)));
            skip();
            if (eat(',')) {
                skip();
                continue;
            }
            if (eat('}')) return finish(std::move(map));
            return std::nullopt;
        }
    }

private:
    std::optional<VectorMap> finish(VectorMap map) {
        skip();
        if (pos_ != s_.size()) return std::nullopt;
        return map;
    }
    void skip() {
        while (pos_ < s_.size() && is_json_space(s_[pos_])) ++pos_;
    }
    bool eat(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool read_key(std::string &key) {
        if (!eat('"')) return false;
        size_t start = pos_;
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                key.assign(s_.substr(start, pos_ - start));
                ++pos_;
                return true;
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
            ++pos_;
        }
        return false;
    }
    bool read_floats(std::vector<double> &out) {
        if (!eat('[')) return false;
        skip();
        if (eat(']')) return true;
        out.reserve(384);
        for (;;) {
            double d;
            if (!read_float(d)) return false;
            out.push_back(d);
            skip();
            if (eat(',')) {
                skip();
                continue;
            }
            return eat(']');
        }
    }
    // A JSON number with a fraction or an exponent (the host reads it as a
    // float), or NaN / Infinity / -Infinity.
    bool read_float(double &d) {
        std::string_view rest = s_.substr(pos_);
        for (auto [word, value] : {std::pair<std::string_view, double>{"NaN", std::nan("")},
                                   {"Infinity", std::numeric_limits<double>::infinity()},
                                   {"-Infinity", -std::numeric_limits<double>::infinity()}}) {
            if (rest.substr(0, word.size()) == word) {
                d = value;
                pos_ += word.size();
                return true;
            }
        }
        size_t i = pos_;
        if (i < s_.size() && s_[i] == '-') ++i;
        if (i >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i]))) return false;
        if (s_[i] == '0') ++i;
        else
            while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i;
        bool is_float = false;
        if (i < s_.size() && s_[i] == '.') {
            ++i;
            size_t digits = i;
            while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i;
            if (i == digits) return false;
            is_float = true;
        }
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            ++i;
            if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
            size_t digits = i;
            while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i;
            if (i == digits) return false;
            is_float = true;
        }
        if (!is_float) return false;  // an integer stays an int: general path
        auto [end, ec] = std::from_chars(s_.data() + pos_, s_.data() + i, d);
        if (ec != std::errc() && ec != std::errc::result_out_of_range) return false;
        if (ec == std::errc::result_out_of_range) return false;  // rare: leave to the general parser
        if (end != s_.data() + i) return false;
        pos_ = i;
        return true;
    }

    std::string_view s_;
    size_t pos_ = 0;
};

}  // namespace

VectorMap parse_vectors_file(std::string_view text) {
    if (auto fast = FastVectorsReader(text).read()) return std::move(*fast);
    Value value = json::parse(text);
    if (value.is_null()) return VectorMap();
    if (!value.is_object())
        throw TypeError("Expected dict, got " + host_type_name(value));
    return VectorMap::from_value(value);
}

// --- Sourceembedbank -------------------------------------------------------------

Sourceembedbank::Sourceembedbank(std::string_view root_path,
                                 std::shared_ptr<layers::EmbeddingClient> client, Sink &sink)
    : root_path_(paths::abspath(root_path)), client_(std::move(client)), sink_(&sink) {}

std::string Sourceembedbank::agent_path(std::string_view agent_id) const {
    std::string agents = paths::join(root_path_, "agents");
    std::string name = paths::agent_folder_name(agent_id);
    return name.empty() ? agents : paths::join(agents, name);
}

std::string Sourceembedbank::vectors_path(std::string_view agent_id) const {
    return paths::join(agent_path(agent_id), "vectors.json");
}

void Sourceembedbank::log_error(const std::string &message) {
    sink_->log(kLogger, LogLevel::Error, message);
}

VectorMap *Sourceembedbank::load_locked(const std::string &agent_id, std::optional<VectorMap> &fresh) {
    auto held = cache_.find(agent_id);
    if (held != cache_.end()) return held->second.get();
    std::string path = vectors_path(agent_id);
    fresh.emplace();
    if (!files::exists(path)) return &*fresh;
    try {
        std::string bytes = files::fs().read_bytes(path);
        VectorMap map = parse_vectors_file(bytes);
        unreadable_.erase(path);
        auto &slot = cache_[agent_id];
        slot = std::make_unique<VectorMap>(std::move(map));
        fresh.reset();
        return slot.get();
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        log_error("[Sourceembedbank] Failed to load vectors: " + host_error_text(e));
        unreadable_.insert(path);
        return &*fresh;
    }
}

bool Sourceembedbank::move_aside_locked(const std::string &path) {
    std::string base = path + "." + clock::now_strftime("%Y%m%d_%H%M%S");
    std::string target = base + ".corrupt";
    for (int n = 1; files::exists(target); ++n) target = base + "_" + std::to_string(n) + ".corrupt";
    try {
        files::fs().rename(path, target);
    } catch (const std::exception &e) {
        log_error("[Sourceembedbank] Failed to save vectors: " + host_error_text(e));
        return false;
    }
    log_error("[Sourceembedbank] Moved unreadable vectors file aside to " + target);
    unreadable_.erase(path);
    return true;
}

bool Sourceembedbank::write_locked(const std::string &path, std::string_view text) {
    if (unreadable_.count(path) && files::exists(path) && !move_aside_locked(path)) return false;
    try {
        files::fs().write_atomic(path, text);
        return true;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        log_error("[Sourceembedbank] Failed to save vectors: " + host_error_text(e));
        return false;
    }
}

bool Sourceembedbank::add_vectors(const std::string &agent_id,
                                  const std::vector<std::pair<std::string, Embedding>> &vectors) {
    files::fs().make_dirs(agent_path(agent_id));
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> fresh;
    VectorMap *map = load_locked(agent_id, fresh);
    std::vector<std::string> members;
    std::string text = map->to_json_with(vectors, members);
    std::string path = vectors_path(agent_id);
    if (!write_locked(path, text)) return false;
    // In order, so a new key takes the place of its first update; only the
    // last update of a key carries its member text.
    for (size_t i = 0; i < vectors.size(); ++i)
        map->set(vectors[i].first, vectors[i].second, std::move(members[i]));
    if (fresh) cache_[agent_id] = std::make_unique<VectorMap>(std::move(*fresh));
    return true;
}

std::optional<Embedding> Sourceembedbank::add_vector(const std::string &agent_id,
                                                     const std::string &hash_id, std::string_view text) {
    try {
        Embedding vector = client_->embed(text);
        if (!add_vectors(agent_id, {{hash_id, vector}})) return std::nullopt;
        return vector;
    } catch (const layers::ForeignError &e) {
        if (e.interrupt) throw;
        log_error("[Sourceembedbank] Failed to add vector for " + hash_id + ": " + e.what());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        log_error("[Sourceembedbank] Failed to add vector for " + hash_id + ": " + host_error_text(e));
    }
    return std::nullopt;
}

std::optional<Embedding> Sourceembedbank::get_vector(const std::string &agent_id,
                                                     const std::string &hash_id) {
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> fresh;
    const VectorMap::Entry *entry = load_locked(agent_id, fresh)->find(hash_id);
    if (!entry) return std::nullopt;
    const Value *other = entry->vector.other();
    if (other && other->is_null()) return std::nullopt;
    if (other && !other->is_array())
        throw TypeError("Expected list, got " + host_type_name(*other));
    return entry->vector;
}

bool Sourceembedbank::has_vector(const std::string &agent_id, const std::string &hash_id) {
    std::optional<Embedding> vector = get_vector(agent_id, hash_id);
    return vector && vector->truthy();
}

std::vector<std::pair<std::string, Embedding>> Sourceembedbank::get_vectors_batch(
    const std::string &agent_id, const std::vector<std::string> &hash_ids) {
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> fresh;
    const VectorMap *map = load_locked(agent_id, fresh);
    std::vector<std::pair<std::string, Embedding>> out;
    std::unordered_set<std::string_view> seen;
    for (const std::string &hash : hash_ids) {
        const VectorMap::Entry *entry = map->find(hash);
        if (entry && seen.insert(hash).second) out.emplace_back(hash, entry->vector);
    }
    return out;
}

bool Sourceembedbank::delete_vector(const std::string &agent_id, const std::string &hash_id) {
    return delete_vectors(agent_id, {hash_id}) > 0;
}

int64_t Sourceembedbank::delete_vectors(const std::string &agent_id,
                                        const std::vector<std::string> &hash_ids) {
    if (hash_ids.empty()) return 0;
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> fresh;
    VectorMap *map = load_locked(agent_id, fresh);
    std::unordered_set<std::string_view> removed;
    for (const std::string &hash : hash_ids)
        if (map->find(hash)) removed.insert(hash);
    if (removed.empty()) return 0;
    files::fs().make_dirs(agent_path(agent_id));
    if (!write_locked(vectors_path(agent_id), map->to_json_without(removed))) return 0;
    map->erase(hash_ids);
    if (fresh) cache_[agent_id] = std::make_unique<VectorMap>(std::move(*fresh));
    return int64_t(removed.size());
}

void Sourceembedbank::clear_vectors(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    std::string path = vectors_path(agent_id);
    if (files::exists(path)) files::fs().remove_file(path);
    cache_.erase(agent_id);
}

VectorStats Sourceembedbank::get_stats(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> fresh;
    const VectorMap *map = load_locked(agent_id, fresh);
    VectorStats stats{agent_id, map->size(), 0};
    if (map->empty()) return stats;
    const Embedding &first = map->entries().front().vector;
    if (!first.truthy()) return stats;
    const Value *other = first.other();
    if (!other || other->is_array()) {
        stats.dimension = int64_t(first.size());
    } else if (other->is_string()) {
        stats.dimension = int64_t(text::length(other->as_string()));
    } else if (other->is_object()) {
        stats.dimension = int64_t(other->as_object().size());
    } else {
        throw TypeError("object of type '" + host_type_name(*other) + "' has no len()");
    }
    return stats;
}

VectorMap Sourceembedbank::load_vectors(const std::string &agent_id) {
    std::lock_guard lock(mutex_);
    std::optional<VectorMap> fresh;
    return *load_locked(agent_id, fresh);
}

std::vector<std::string> Sourceembedbank::cached_agents() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(cache_.size());
    for (const auto &[agent, map] : cache_) out.push_back(agent);
    return out;
}

bool Sourceembedbank::save_vectors(const std::string &agent_id, VectorMap vectors) {
    files::fs().make_dirs(agent_path(agent_id));
    std::lock_guard lock(mutex_);
    if (!write_locked(vectors_path(agent_id), vectors.to_json())) return false;
    cache_[agent_id] = std::make_unique<VectorMap>(std::move(vectors));
    return true;
}

}  // namespace tv::coding
