// What the scoring needs of an agent's file context records, gathered once:
// per chunk its lower-cased name, summary and type, its vector key and line
// range, and one posting list per word saying which chunks hold the word and
// in which of their fields. A record of the wrong shape is noted with the
// error it raises once a search reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "coding/sourceblender/words.hpp"
#include "core/files.hpp"
#include "core/lifetime.hpp"
#include "core/value.hpp"

namespace tv::coding::blender {

// Where a word stands in a chunk.
enum WordField : uint8_t {
    InBag = 1,           // the chunk's word bag (keywords, summary, content, name and its parts)
    InKeywordParts = 2,  // the parts of its keywords, which only the scoring bag adds
    InSummary = 4,       // the words of its summary
    InContent = 8,       // the words of its content
};

struct Posting {
    uint32_t chunk;
    uint8_t fields;
};

// A line field: a number, or a value the host cannot subtract.
struct LineField {
    double value = 0;
    bool numeric = true;
    bool truthy = false;
};

struct IndexedChunk {
    uint32_t record = 0;
    uint32_t position = 0;  // within the record's chunks
    std::string lname, lsummary, ltype;
    std::vector<std::string> name_parts;  // the parts of the lower-cased name
    std::string vector_key;               // hash_id, else embedding_id; "" for none
    LineField start_line, end_line;
    bool content_empty = true;
    bool content_ascii = true;
    uint64_t content_bytes = 0;  // lowered_byte_bits of the content
};

struct IndexedRecord {
    std::string error;        // raised wherever the record is met
    std::string path_error;   // raised when a filter reads the path
    std::string chunk_error;  // raised when the record's chunks are scored
    std::string lowered_path, lowered_base, normalized_path;
    uint32_t first_chunk = 0, chunk_count = 0;
};

class ChunkIndex {
public:
    // Reads the records (the agent's file context list); never throws for a
    // record of the wrong shape, which is noted instead.
    explicit ChunkIndex(const Array &records);

    const std::vector<IndexedRecord> &records() const { return records_; }
    const std::vector<IndexedChunk> &chunks() const { return chunks_; }
    // The postings of a word, nullptr when no chunk holds it.
    const std::vector<Posting> *postings(std::string_view word) const;

    // Where each chunk's vector stands in a vector map (-1: nowhere), for the
    // map state that `stamp` names; `find` gives a key's position in that
    // state. Kept for the last state asked for.
    using Positions = std::vector<int32_t>;
    std::shared_ptr<const Positions> vector_positions(uint64_t stamp,
                                                      const std::function<int32_t(std::string_view)> &find) const;

    // In a forked child: forgets what a thread gone with the fork was changing.
    void after_fork_child() noexcept;

private:
    std::vector<IndexedRecord> records_;
    std::vector<IndexedChunk> chunks_;
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> word_ids_;
    std::vector<std::vector<Posting>> postings_;
    mutable lifetime::Mutex positions_mutex_;
    mutable uint64_t positions_stamp_ = 0;
    mutable std::shared_ptr<const Positions> positions_;
    lifetime::ForkHook fork_hook_{this};
};

// The text fields of a chunk record as the scoring reads them. Throws
// TypeError for a chunk of the wrong shape.
struct ChunkText {
    const Array *keywords = nullptr;
    std::string_view name, summary, content, type;
    static ChunkText read(const Value &chunk);
};

// The chunk's word bag (document frequencies count it), in first-seen order.
std::vector<std::string> chunk_text_bag(const ChunkText &chunk);

// An agent list's index, kept between searches while the list's file is the
// one it was read from (its size, modification time, inode and device).
class ChunkIndexCache {
public:
    static ChunkIndexCache &shared();
    // `identity` of kind Missing means the list cannot be cached: a new index.
    std::shared_ptr<const ChunkIndex> get(const std::string &path, const files::Stat &identity,
                                          const Array &records);
    void clear();

private:
    struct Impl;
    ChunkIndexCache();
    template <class T, class... Args>
    friend T &lifetime::immortal(Args &&...);
    Impl *impl_;
};

}  // namespace tv::coding::blender
