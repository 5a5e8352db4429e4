/*
 * Builds, once per file context list, the per-chunk data and word postings that scoring reads, and
 * keeps a few such indexes between searches. The ChunkIndex constructor walks the records in order
 * and notes shape errors on each IndexedRecord instead of throwing. For each chunk of a
 * well-formed record it fills an IndexedChunk and feeds the chunk's words through ChunkWords,
 * which gives each distinct word an id and appends one posting per chunk that holds it.
 * vector_positions maps chunk vector keys to places in a vector map and keeps the result for the
 * last stamp it was asked for. ChunkIndexCache::get hands back a cached index while the list's
 * file identity is unchanged, and rebuilds it otherwise.
 */
#include "coding/sourceblender/chunk_index.hpp"

#include <list>
#include <mutex>

#include "core/host_value.hpp"
#include "coding/sourceblender/query.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::blender {

namespace {

// Builds messages such as "chunk record must be a dict, got " followed by the host's name for the
// value's type.
std::string wrong_type(std::string_view what, std::string_view expected, const Value &got) {
    return std::string(what) + " must be " + std::string(expected) + ", got " + host_type_name(got);
}

// A missing key gives an empty view, and a present non-string throws; the returned view points
// into the chunk object.
std::string_view text_field(const Object &chunk, std::string_view key) {
    const Value *v = chunk.find(key);
    if (!v) return {};
    if (!v->is_string()) throw TypeError(wrong_type("chunk field '" + std::string(key) + "'", "str", *v));
    return v->as_string();
}
// Deleted so that a temporary Object cannot be passed in, which would leave the returned view
// pointing at freed storage.
std::string_view text_field(const Object &&chunk, std::string_view key) = delete;

// The key of the chunk's vector: hash_id, or embedding_id when that is
// missing or empty; a key that is not text names no stored vector.
std::string vector_key(const Object &chunk) {
    const Value *v = chunk.find("hash_id");
    // Any falsy hash_id, such as an empty string, falls back to embedding_id: with hash_id "" and
    // embedding_id "e1", the key is "e1".
    if (!v || !v->truthy()) v = chunk.find("embedding_id");
    // An empty result is read by vector_positions as "no vector", and that chunk keeps position
    // -1.
    return v && v->is_string() ? v->as_string() : std::string();
}

// A missing field stays numeric with value 0 and truthy false. A string or other non-number keeps
// its truthiness but is marked non-numeric. A BigInt goes through strtod, so very long digit
// strings become the nearest double.
LineField line_field(const Object &chunk, std::string_view key) {
    LineField out;
    const Value *v = chunk.find(key);
    if (!v) return out;
    out.truthy = v->truthy();
    switch (v->type()) {
        case Value::Type::Int: out.value = static_cast<double>(v->as_int()); break;
        case Value::Type::Bool: out.value = v->as_bool() ? 1 : 0; break;
        case Value::Type::Double: out.value = v->as_double(); break;
        case Value::Type::BigInt: out.value = std::strtod(v->as_bigint().digits.c_str(), nullptr); break;
        default: out.numeric = false; break;
    }
    return out;
}

// Collects one chunk's words with their fields, then hands them to the postings.
class ChunkWords {
public:
    ChunkWords(std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> &ids,
               std::vector<std::vector<Posting>> &postings)
        : ids_(ids), postings_(postings) {}

    // A new word takes the next id and gets an empty posting list and a zero seen_ slot. A
    // repeated word's fields are OR-ed, so a word in both summary and content ends with
    // InBag|InSummary|InContent = 13.
    void add(std::string_view word, uint8_t fields) {
        auto it = ids_.find(word);
        uint32_t id;
        if (it == ids_.end()) {
            id = static_cast<uint32_t>(postings_.size());
            ids_.emplace(std::string(word), id);
            postings_.emplace_back();
            seen_.push_back(0);
        } else {
            id = it->second;
        }
        // seen_ is zero only before the word's first occurrence in this chunk, so each id enters
        // touched_ once per chunk.
        if (!seen_[id]) touched_.push_back(id);
        seen_[id] |= fields;
    }

    // Emits one posting per distinct word with its combined fields, then zeroes those seen_ slots
    // so the next chunk starts clear. Chunks are flushed in increasing id order, which keeps each
    // posting list sorted by chunk.
    void flush(uint32_t chunk) {
        for (uint32_t id : touched_) {
            postings_[id].push_back(Posting{chunk, seen_[id]});
            seen_[id] = 0;
        }
        touched_.clear();
    }

private:
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> &ids_;
    std::vector<std::vector<Posting>> &postings_;
    std::vector<uint8_t> seen_;
    std::vector<uint32_t> touched_;
};

// Every word of the chunk's scoring bag with the fields it stands in.
template <class Add>
void visit_chunk_words(const ChunkText &chunk, std::string_view lname, const std::vector<std::string> &name_parts,
                       Add add) {
    // Whole lowered keywords enter the bag. Their compound parts are flagged only InKeywordParts,
    // so they add to the overlap but not to the bag or to document frequencies.
    if (chunk.keywords) {
        for (const Value &keyword : *chunk.keywords) {
            // as_string cannot fail here, because ChunkText::read has already checked that every
            // keyword is a string.
            const std::string &text = keyword.as_string();
            add(text::lower(text), InBag);
            for (const std::string &part : decompose_compound(text)) add(part, InKeywordParts);
        }
    }
    for_each_word(chunk.summary, [&](std::string_view w) { add(w, InBag | InSummary); });
    for_each_word(chunk.content, [&](std::string_view w) { add(w, InBag | InContent); });
    // The name and its parts enter only when the name is non-empty, which matches the name_parts
    // the callers compute.
    if (!lname.empty()) {
        add(lname, InBag);
        for (const std::string &part : name_parts) add(part, InBag);
    }
}

}  // namespace

// The keywords pointer and the text views all point into `chunk`, so the record must outlive the
// returned ChunkText.
ChunkText ChunkText::read(const Value &chunk) {
    if (!chunk.is_object()) throw TypeError(wrong_type("chunk record", "a dict", chunk));
    const Object &o = chunk.as_object();
    ChunkText out;
    if (const Value *k = o.find("keywords")) {
        if (!k->is_array()) throw TypeError(wrong_type("chunk field 'keywords'", "a list", *k));
        // Every item is checked before keywords is set, so one bad keyword throws and nothing
        // partial is kept.
        for (const Value &item : k->as_array())
            if (!item.is_string()) throw TypeError(wrong_type("chunk keyword", "str", item));
        out.keywords = &k->as_array();
    }
    out.name = text_field(o, "name");
    out.summary = text_field(o, "summary");
    out.content = text_field(o, "content");
    out.type = text_field(o, "type");
    return out;
}

// Runs the same word visit as the index, so this bag and the InBag postings always agree on which
// words a chunk holds.
std::vector<std::string> chunk_text_bag(const ChunkText &chunk) {
    std::string lname = text::lower(chunk.name);
    std::vector<std::string> parts = lname.empty() ? std::vector<std::string>() : decompose_compound(lname);
    WordSet bag;
    visit_chunk_words(chunk, lname, parts, [&](std::string_view word, uint8_t fields) {
        if (fields & InBag) bag.add(word);
    });
    return bag.words();
}

// Every input record gets an IndexedRecord, so records_ stays aligned with `records` by position.
// first_chunk is set before any error check, so a failed record has first_chunk equal to the
// current chunk count and chunk_count 0.
ChunkIndex::ChunkIndex(const Array &records) {
    ChunkWords words(word_ids_, postings_);
    records_.reserve(records.size());
    for (uint32_t ri = 0; ri < records.size(); ++ri) {
        const Value &record = records[ri];
        IndexedRecord &out = records_.emplace_back();
        out.first_chunk = static_cast<uint32_t>(chunks_.size());
        if (!record.is_object()) {
            out.error = wrong_type("file context record", "a dict", record);
            continue;
        }
        const Object &r = record.as_object();
        // A non-string path is noted but does not stop chunk indexing. A missing path is treated
        // as an empty path.
        if (const Value *path = r.find("file_path"); path && !path->is_string()) {
            out.path_error = wrong_type("file context field 'file_path'", "str", *path);
        } else {
            std::string_view p = path ? std::string_view(path->as_string()) : std::string_view();
            out.lowered_path = text::lower(p);
            out.lowered_base = paths::basename(out.lowered_path);
            out.normalized_path = paths::normpath(p);
        }
        const Value *chunks = r.find("chunks");
        // A record with no chunks key is kept with no chunks and no error.
        if (!chunks) continue;
        if (!chunks->is_array()) {
            out.chunk_error = wrong_type("file context field 'chunks'", "a list", *chunks);
            continue;
        }
        // A record's chunks enter the index together or not at all.
        std::vector<ChunkText> texts;
        // All chunks are read before any is indexed. If the third chunk has the wrong shape, the
        // first two get no IndexedChunk either, and the record keeps chunk_error with chunk_count
        // 0.
        try {
            for (const Value &chunk : chunks->as_array()) texts.push_back(ChunkText::read(chunk));
        } catch (const TypeError &e) {
            out.chunk_error = e.what();
            continue;
        }
        const Array &items = chunks->as_array();
        for (uint32_t ci = 0; ci < texts.size(); ++ci) {
            const ChunkText &text = texts[ci];
            const Object &o = items[ci].as_object();
            // The id is the chunk's slot in chunks_, which is what postings, is_candidate and
            // positions are indexed by.
            uint32_t id = static_cast<uint32_t>(chunks_.size());
            IndexedChunk &c = chunks_.emplace_back();
            c.record = ri;
            c.position = ci;
            c.lname = text::lower(text.name);
            if (!c.lname.empty()) c.name_parts = decompose_compound(c.lname);
            c.lsummary = text::lower(text.summary);
            c.ltype = text::lower(text.type);
            c.vector_key = vector_key(o);
            c.start_line = line_field(o, "start_line");
            c.end_line = line_field(o, "end_line");
            c.content_empty = text.content.empty();
            c.content_ascii = text::is_ascii(text.content);
            c.content_bytes = lowered_byte_bits(text.content);
            visit_chunk_words(text, c.lname, c.name_parts,
                              [&](std::string_view word, uint8_t fields) { words.add(word, fields); });
            words.flush(id);
        }
        // This is reached only after every chunk of the record was indexed.
        out.chunk_count = static_cast<uint32_t>(chunks_.size()) - out.first_chunk;
    }
}

// Looks up the exact word string; a word no chunk holds has no id and gives nullptr.
const std::vector<Posting> *ChunkIndex::postings(std::string_view word) const {
    auto it = word_ids_.find(word);
    return it == word_ids_.end() ? nullptr : &postings_[it->second];
}

// When the stamp matches the stored one, the cached positions are returned under the lock.
// Otherwise the positions are computed with the lock released, so `find` runs unlocked. Two
// threads may then both compute, the last one to store wins, and each caller still gets its own
// result. Until the first store, positions_ is null, so even stamp 0 is computed.
std::shared_ptr<const ChunkIndex::Positions> ChunkIndex::vector_positions(
    uint64_t stamp, const std::function<int32_t(std::string_view)> &find) const {
    {
        std::lock_guard g(positions_mutex_);
        if (positions_ && positions_stamp_ == stamp) return positions_;
    }
    // Starts every chunk at -1, so chunks with an empty vector key stay "nowhere".
    auto positions = std::make_shared<Positions>(chunks_.size(), -1);
    for (size_t i = 0; i < chunks_.size(); ++i)
        if (!chunks_[i].vector_key.empty()) (*positions)[i] = find(chunks_[i].vector_key);
    std::lock_guard g(positions_mutex_);
    positions_stamp_ = stamp;
    positions_ = positions;
    return positions;
}

// --- the cache -------------------------------------------------------------------

namespace {

// Indexes of this many agent lists are kept, the least recently used dropped.
constexpr size_t kMaxIndexes = 4;

struct Entry {
    std::string path;
    files::Stat identity;
    std::shared_ptr<const ChunkIndex> index;
};

}  // namespace

// Acts only when positions_mutex_ was held at the fork. It renews the cached positions and zeroes
// the stamp so that they are not trusted afterwards.
void ChunkIndex::after_fork_child() noexcept {
    if (!positions_mutex_.held_at_fork()) return;
    lifetime::renew(positions_);
    positions_stamp_ = 0;
}

struct ChunkIndexCache::Impl {
    lifetime::Mutex m;
    std::list<Entry> entries;  // most recently used first

    // What a thread gone with the fork was changing is forgotten.
    void after_fork_child() noexcept {
        if (m.held_at_fork()) lifetime::renew(entries);
    }
    lifetime::ForkHook fork_hook{this};
};

ChunkIndexCache::ChunkIndexCache() : impl_(new Impl) {}

ChunkIndexCache &ChunkIndexCache::shared() {
    static ChunkIndexCache &cache = lifetime::immortal<ChunkIndexCache>();  // searches may run during exit
    return cache;
}

// Any identity kind other than Regular gets a fresh index that is never cached. Under the lock, a
// same-path entry for the same file moves to the front and is returned, while a same-path entry
// for a changed file is erased. The build runs with the lock released. Then any same-path entry
// another thread added in the meantime is replaced. Past four entries the least recently returned
// is dropped, so a fifth distinct path evicts the oldest.
std::shared_ptr<const ChunkIndex> ChunkIndexCache::get(const std::string &path, const files::Stat &identity,
                                                       const Array &records) {
    if (identity.kind != files::Kind::Regular) return std::make_shared<const ChunkIndex>(records);
    {
        std::lock_guard g(impl_->m);
        for (auto it = impl_->entries.begin(); it != impl_->entries.end(); ++it) {
            if (it->path != path) continue;
            if (files::same_file(it->identity, identity)) {
                // splice moves the node without invalidating `it`, so it->index still names the
                // entry that is returned.
                impl_->entries.splice(impl_->entries.begin(), impl_->entries, it);
                return it->index;
            }
            impl_->entries.erase(it);
            break;
        }
    }
    auto index = std::make_shared<const ChunkIndex>(records);
    std::lock_guard g(impl_->m);
    for (auto it = impl_->entries.begin(); it != impl_->entries.end(); ++it) {
        if (it->path == path) {
            impl_->entries.erase(it);
            break;
        }
    }
    impl_->entries.push_front(Entry{path, identity, index});
    if (impl_->entries.size() > kMaxIndexes) impl_->entries.pop_back();
    return index;
}

// Only the cache's references are dropped; indexes that callers still hold through shared_ptr stay
// alive.
void ChunkIndexCache::clear() {
    std::lock_guard g(impl_->m);
    impl_->entries.clear();
}

}  // namespace tv::coding::blender
