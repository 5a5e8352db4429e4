/*
 * Holds one agent's vectors in file order, with an index from key to position and a stamp renewed
 * on each change, and streams the file text a member at a time from cached member texts. A
 * hand-written reader takes the common file shape, and anything else goes to the general JSON
 * parser. VectorFiles runs each operation under the root's lock. load_locked takes the cached map
 * while the file's stat is unchanged, or else reads, parses and caches it. put, erase and replace
 * write the new text from the old map plus the change, and alter the map and cache it with the
 * written stat only after the write succeeds.
 */
#include "core/store/vector_file.hpp"

#include <algorithm>

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>

#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace tv::store {

// --- VectorMap -----------------------------------------------------------------

const VectorMap::Entry *VectorMap::find(std::string_view key) const {
    // The transparent hash and std::equal_to<> let a string_view look up a std::string key without
    // building one.
    auto it = index_.find(key);
    // The pointer points into entries_, so it stays valid only until a set that grows the vector
    // or an erase that rebuilds it.
    return it == index_.end() ? nullptr : &entries_[it->second];
}

uint64_t VectorMap::next_stamp() {
    // The counter is shared by every map, so two maps never get the same stamp.
    static std::atomic<uint64_t> last{0};
    return ++last;
}

VectorMap::VectorMap(VectorMap &&other) noexcept
    : entries_(std::move(other.entries_)), index_(std::move(other.index_)), stamp_(other.stamp_) {
    other.entries_.clear();
    other.index_.clear();
    // The moved-from map is now empty and must not keep the stamp that names the moved entries.
    other.stamp_ = next_stamp();
}

VectorMap &VectorMap::operator=(VectorMap &&other) noexcept {
    if (this == &other) return *this;
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    stamp_ = other.stamp_;
    other.entries_.clear();
    other.index_.clear();
    other.stamp_ = next_stamp();
    return *this;
}

void VectorMap::set(std::string key, Embedding vector, std::string member_json) {
    // The stamp is renewed even when an existing key only gets a new vector, since readers key
    // cached positions and contents on it.
    stamp_ = next_stamp();
    auto it = index_.find(key);
    if (it != index_.end()) {
        // The key keeps its position. An empty member_json is rebuilt lazily by member_of.
        Entry &entry = entries_[it->second];
        entry.vector = std::move(vector);
        entry.member_json = std::move(member_json);
        return;
    }
    // The index gets the position the entry is about to take, and the key is copied there because
    // the entry then takes the moved original.
    index_.emplace(key, entries_.size());
    entries_.push_back(Entry{std::move(key), std::move(vector), std::move(member_json)});
}

size_t VectorMap::erase(const std::vector<std::string> &keys) {
    // Duplicate and absent keys collapse here: for keys {"a","a","z"} with only "a" present,
    // removed is {"a"} and 1 is returned.
    std::unordered_set<std::string_view> removed;
    for (const std::string &key : keys)
        if (index_.count(key)) removed.insert(key);
    // Nothing present means no rebuild and no new stamp.
    if (removed.empty()) return 0;
    stamp_ = next_stamp();
    std::vector<Entry> kept;
    kept.reserve(entries_.size() - removed.size());
    for (Entry &entry : entries_)
        if (!removed.count(entry.key)) kept.push_back(std::move(entry));
    entries_ = std::move(kept);
    // Positions after each removed entry shift down, so the whole index is rebuilt.
    reindex();
    return removed.size();
}

void VectorMap::reindex() {
    index_.clear();
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

namespace {

// The texts of one write's new vectors kept beyond this are not kept: a large
// batch's would hold about as much again as its vectors. They are made again,
// and then kept, at the map's next write.
constexpr size_t kKeptUpdateText = size_t(2) << 20;

// The member text into this thread's buffer, which the longest member fits.
const std::string &scratch_member(std::string_view key, const Embedding &vector) {
    // One buffer per thread whose capacity grows to the longest member and stays that size. The
    // returned reference is valid only until the next call on this thread.
    thread_local std::string scratch;
    scratch.clear();
    json::write_string(key, scratch);
    scratch += ": ";
    vector.write_json(scratch);
    return scratch;
}

}  // namespace

// Copied out at its exact size: a map keeps one per entry.
std::string VectorMap::member_json(std::string_view key, const Embedding &vector) {
    return scratch_member(key, vector);
}

size_t VectorMap::held_bytes() const {
    // Each entry is also a node of the index, with its own copy of the key.
    constexpr size_t kIndexNode = sizeof(void *) + sizeof(std::string) + sizeof(size_t) + sizeof(size_t);
    // The index is counted as one pointer per bucket plus one node per entry. Each key is counted
    // twice, once in the entry and once in the index copy, and vectors are counted at their float
    // capacity.
    size_t total = sizeof(VectorMap) + entries_.capacity() * sizeof(Entry) + index_.bucket_count() * sizeof(void *);
    for (const Entry &entry : entries_) {
        total += kIndexNode + 2 * entry.key.capacity() + entry.member_json.capacity();
        total += entry.vector.floats().capacity() * sizeof(double);
    }
    return total;
}

const std::string &VectorMap::member_of(const Entry &entry) const {
    // Entries read from a file start with no member text; the first write fills it through the
    // mutable field, so later writes only copy.
    if (entry.member_json.empty()) entry.member_json = member_json(entry.key, entry.vector);
    return entry.member_json;
}

namespace {

// "{" member ", " member ... "}" to `put`.
class MemberList {
public:
    explicit MemberList(const files::TextPut &put) : put_(put) { put_("{"); }
    void add(std::string_view member) {
        // A separator goes before every member except the first.
        if (!first_) put_(", ");
        first_ = false;
        put_(member);
    }
    void close() { put_("}"); }

private:
    const files::TextPut &put_;
    bool first_ = true;
};

}  // namespace

std::string VectorMap::to_json() const {
    std::string out;
    write_json([&](std::string_view piece) { out += piece; });
    return out;
}

void VectorMap::write_json(const files::TextPut &put) const { write_json_without({}, put); }

void VectorMap::write_json_without(const std::unordered_set<std::string_view> &removed,
                                   const files::TextPut &put) const {
    MemberList list(put);
    for (const Entry &entry : entries_)
        if (removed.empty() || !removed.count(entry.key)) list.add(member_of(entry));
    list.close();
}

void VectorMap::write_json_with(const std::vector<std::pair<std::string, Embedding>> &updates,
                                std::vector<std::string> &update_members, const files::TextPut &put) const {
    // The last update of a key decides its vector; a new key goes last, in
    // the order of its first update.
    std::unordered_map<std::string_view, size_t> last;
    // For updates [("a",v1),("b",v2),("a",v3)], last holds a→2 and b→1.
    for (size_t i = 0; i < updates.size(); ++i) last[updates[i].first] = i;
    // There is one slot per update, and slots stay empty unless a member is kept.
    update_members.assign(updates.size(), std::string());

    MemberList list(put);
    size_t kept = 0;
    auto add_update = [&](size_t i) {
        const std::string &member = scratch_member(updates[i].first, updates[i].second);
        list.add(member);
        // The member is always written, but it is kept only while the running total stays within
        // the bound. A later, shorter member can still fit after a longer one was skipped.
        if (kept + member.size() > kKeptUpdateText) return;
        kept += member.size();
        // Only the index of a key's last update reaches here, so in the example above slot 2 gets
        // a's text and slot 0 stays empty.
        update_members[i] = member;
    };
    for (const Entry &entry : entries_) {
        auto it = last.find(entry.key);
        // An untouched entry reuses its text, and an updated one is written at its own place with
        // the vector of its last update.
        if (it == last.end()) list.add(member_of(entry));
        else add_update(it->second);
    }
    std::unordered_set<std::string_view> appended;
    for (const auto &[key, vector] : updates) {
        // Keys already in the map were written in place, and a repeated new key is skipped. A new
        // key therefore appears once, at its first update, with its last vector:
        // [("n",v1),("n",v2)] writes n once, with v2.
        if (index_.count(key) || !appended.insert(key).second) continue;
        add_update(last[key]);
    }
    list.close();
}

Value VectorMap::to_value() const {
    Object object;
    object.reserve(entries_.size());
    for (const Entry &entry : entries_) object.push_back_unchecked(entry.key, entry.vector.to_value());
    return Value(std::move(object));
}

VectorMap VectorMap::from_value(const Value &object) {
    VectorMap map;
    // A non-object gives an empty map, not an error; parse_vectors_file rejects other types before
    // it gets here.
    if (!object.is_object()) return map;
    map.entries_.reserve(object.as_object().size());
    // Each member goes through set, so a repeated key would keep its first place and its last
    // vector.
    for (const auto &[key, value] : object.as_object()) map.set(key, Embedding::from_value(value));
    return map;
}

// --- Reading the file ---------------------------------------------------------

namespace {

// These are the only four whitespace characters JSON allows.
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
        // Text after the closing brace makes the fast read fail, so the general parser reports it.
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
            // Escapes, control bytes and non-ASCII bytes are refused, so a key is taken verbatim
            // only when its raw bytes are its text.
            if (c == '\\' || c < 0x20 || c >= 0x80) return false;
            ++pos_;
        }
        return false;
    }
    bool read_floats(std::vector<double> &out) {
        if (!eat('[')) return false;
        skip();
        // An empty array is a valid, empty vector.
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
            // A trailing comma fails: for "[1.5,]", read_float then meets ']' and returns false.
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
        // A leading zero takes one digit only, so "01.5" stops before the '1' and is refused as
        // not a float.
        if (s_[i] == '0') ++i;
        else
            while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i;
        bool is_float = false;
        if (i < s_.size() && s_[i] == '.') {
            ++i;
            size_t digits = i;
            while (i < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i]))) ++i;
            // A point needs digits after it, so "1." is refused.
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
        // For example, "[1, 2.5]" falls to the general parser because of the 1.
        if (!is_float) return false;  // an integer stays an int: general path
        // The span scanned above is parsed exactly; any error or a shorter parse returns false,
        // and then the whole file goes to the general parser.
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

VectorMap parse_vectors_file(std::string_view text, NullFile null_file) {
    // On failure the text is parsed again from the start, so the fast reader's partial work is
    // dropped.
    if (auto fast = FastVectorsReader(text).read()) return std::move(*fast);
    Value value = json::parse(text);
    // Null is an empty map only for NullFile::Empty; with Unreadable it reaches the type error
    // below.
    if (value.is_null() && null_file == NullFile::Empty) return VectorMap();
    if (!value.is_object())
        throw expected_type_error("dict", value);
    return VectorMap::from_value(value);
}

// --- VectorFiles -------------------------------------------------------------

VectorFiles::VectorFiles(std::string_view root, Options options, Sink &sink, VectorCache &cache)
    : root_(root), options_(std::move(options)), sink_(&sink), cache_(cache) {}

// This owner's maps can never be found again once the owner is gone, so dropping them frees their
// memory.
VectorFiles::~VectorFiles() { cache_.forget_owner(owner_); }

std::string VectorFiles::file_rel(std::string_view agent_id) const {
    return agent_dir(agent_id) + "/" + options_.file_name;
}

std::string VectorFiles::agent_path(std::string_view agent_id) const { return root_.full(agent_dir(agent_id)); }

std::string VectorFiles::file_path(std::string_view agent_id) const { return root_.full(file_rel(agent_id)); }

void VectorFiles::log_error(const std::string &message) const {
    sink_->log(options_.logger, LogLevel::Error, options_.log_prefix + " " + message);
}

std::shared_ptr<VectorMap> VectorFiles::load_locked(const std::string &agent_id) {
    const std::string rel = file_rel(agent_id);
    // A link where the file or the agent folder belongs fails here, loudly.
    const files::Stat before = root_.stat(rel);
    // This is a hit only while the file's stat equals the one recorded by the last keep.
    if (auto held = cache_.find(owner_, agent_id, before)) return held;
    // The stale entry goes before reading, so a missing or unreadable file leaves nothing held.
    cache_.forget(owner_, agent_id);
    // A missing file gives a fresh empty map that is not held, which put then writes from.
    if (before.kind == files::Kind::Missing) return std::make_shared<VectorMap>();
    try {
        auto map = std::make_shared<VectorMap>(parse_vectors_file(root_.read(rel), options_.null_file));
        // A file that parses again is no longer marked, so the next write does not move a good
        // file aside.
        unreadable_.forget(rel);
        files::Stat after = root_.stat(rel);
        // Held only when read from one unchanged file; read again otherwise.
        if (files::same_file(before, after)) cache_.keep(owner_, agent_id, map, after);
        return map;
    } catch (const std::bad_alloc &) {
        // Running out of memory is rethrown, not logged as an unreadable file.
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        log_error("Failed to load vectors: " + host_error_text(e));
        // The mark makes write_locked move this file aside before it is overwritten.
        unreadable_.mark(root_, rel);
        return std::make_shared<VectorMap>();
    }
}

std::optional<files::Stat> VectorFiles::write_locked(const std::string &rel, const files::TextPieces &text) {
    try {
        std::string aside = unreadable_.move_aside_if_marked(root_, rel);
        // An empty path means nothing was moved.
        if (!aside.empty()) log_error("Moved unreadable vectors file aside to " + aside);
        return root_.write_pieces(rel, text);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        log_error("Failed to save vectors: " + host_error_text(e));
        return std::nullopt;
    }
}

void VectorFiles::hold_written(const std::string &agent_id, const files::Stat &written,
                               std::shared_ptr<VectorMap> map) {
    cache_.keep(owner_, agent_id, std::move(map), written);
}

bool VectorFiles::put(const std::string &agent_id, const std::vector<std::pair<std::string, Embedding>> &vectors) {
    const std::string rel = file_rel(agent_id);
    // A folder that cannot be made throws here, before the lock is taken.
    root_.make_dirs(agent_dir(agent_id));
    std::lock_guard g(root_.lock());
    std::shared_ptr<VectorMap> map = load_locked(agent_id);
    std::vector<std::string> members;
    const std::optional<files::Stat> written =
        write_locked(rel, [&](const files::TextPut &put) { map->write_json_with(vectors, members, put); });
    if (!written) return false;
    // In order, so a new id takes the place of its first update; only the
    // last update of an id carries its member text.
    for (size_t i = 0; i < vectors.size(); ++i) map->set(vectors[i].first, vectors[i].second, std::move(members[i]));
    // Held with the stat just written, so the next load finds it unless the file changes.
    hold_written(agent_id, *written, std::move(map));
    return true;
}

std::optional<size_t> VectorFiles::erase(const std::string &agent_id, const std::vector<std::string> &ids) {
    if (ids.empty()) return 0;
    // Looked up first without making the root: removing nothing writes nothing.
    const bool any = read(agent_id, [&](const VectorMap &map) {
        return std::any_of(ids.begin(), ids.end(), [&](const std::string &id) { return map.find(id) != nullptr; });
    });
    if (!any) return 0;
    const std::string rel = file_rel(agent_id);
    std::lock_guard g(root_.lock());
    // The file may have changed between the two locks, so the map is loaded and searched again
    // under the exclusive lock.
    std::shared_ptr<VectorMap> map = load_locked(agent_id);
    std::unordered_set<std::string_view> removed;
    for (const std::string &id : ids)
        if (map->find(id)) removed.insert(id);
    if (removed.empty()) return 0;
    root_.make_dirs(agent_dir(agent_id));
    const std::optional<files::Stat> written =
        write_locked(rel, [&](const files::TextPut &put) { map->write_json_without(removed, put); });
    if (!written) return std::nullopt;
    // The map changes only after a successful write, and it drops exactly the ids found present
    // above.
    map->erase(ids);
    hold_written(agent_id, *written, std::move(map));
    // The count is of distinct ids that were present.
    return removed.size();
}

bool VectorFiles::replace(const std::string &agent_id, VectorMap map) {
    const std::string rel = file_rel(agent_id);
    root_.make_dirs(agent_dir(agent_id));
    std::lock_guard g(root_.lock());
    // Nothing is loaded first, but a file marked unreadable is still moved aside by write_locked.
    const std::optional<files::Stat> written = write_locked(rel, [&](const files::TextPut &put) { map.write_json(put); });
    if (!written) return false;
    hold_written(agent_id, *written, std::make_shared<VectorMap>(std::move(map)));
    return true;
}

void VectorFiles::clear(const std::string &agent_id) {
    const std::string rel = file_rel(agent_id);
    {
        // Nothing to remove writes nothing, and makes no root.
        PathLock::ReadGuard g(root_.lock());
        // When the file is already gone, only the cache entry is dropped, under the read lock.
        if (root_.stat(rel).kind == files::Kind::Missing) {
            cache_.forget(owner_, agent_id);
            return;
        }
    }
    std::lock_guard g(root_.lock());
    // The file may have gone between the two locks, so it is checked again before removing.
    if (root_.stat(rel).kind != files::Kind::Missing) root_.remove(rel);
    cache_.forget(owner_, agent_id);
}

VectorMap VectorFiles::copy(const std::string &agent_id) {
    return read(agent_id, [](const VectorMap &map) { return map; });
}

// Only entries kept under this object's owner id are listed.
std::vector<std::string> VectorFiles::cached_agents() { return cache_.agents(owner_); }

}  // namespace tv::store
