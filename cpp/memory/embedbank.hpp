// The memory vector store: per memory agent, one "vectors.json" that maps a
// memory's id to its embedding vector (kept with the shared vector file
// engine, core/store/vector_file.hpp); and the three ways of ranking memory
// records that callers pass in: by cosine similarity to a query, by keyword
// scoring, and by a weighted mix of both.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/sink.hpp"
#include "core/store/open_change.hpp"
#include "core/store/vector_file.hpp"
#include "layers/embedding.hpp"

namespace tv::memory {

using store::VectorMap;

// The defaults of the searches' arguments.
inline constexpr int64_t kDefaultTopK = 5;
inline constexpr double kDefaultThreshold = 0.0;
inline constexpr double kSemanticWeight = 0.6;
inline constexpr double kKeywordWeight = 0.4;
// The importance of a memory or record that gives none.
inline constexpr double kDefaultImportance = 0.5;

// A ranked record: its position in the caller's list and its score.
struct ScoredRecord {
    size_t index;
    double score;
};

// How many of n ranked items the host's `ranked[:top_k]` keeps.
size_t kept_count(size_t n, int64_t top_k);

// A memory record as the vector operations read it.
struct MemoryText {
    std::string id;          // empty: the record has no id and is skipped
    std::string text;        // lossless_restatement, else content; empty when neither is set
    std::string text_error;  // set when the record's text is not text: why it cannot be embedded
};

// The keyword fields of a memory record, lower-cased.
struct KeywordFields {
    std::string text;  // the record's text
    std::vector<std::string> keywords, persons;
    std::string topic;
    double importance_factor = 1.0 + kDefaultImportance;  // 1 + importance
    // Keywords, persons and topic were read: always for a record whose text
    // holds a word of the query the set was read for.
    bool complete = false;
};

// A caller's memory list as the searches read it, each record read once: a
// retrieval that searches one list several times reads it once. A record
// that cannot be read fails only the searches that read it, when they come
// to it, as a search over the list itself would.
struct MemorySet {
    std::vector<MemoryText> texts;       // for the semantic pass, one per record
    std::vector<KeywordFields> fields;   // for the keyword pass, one per record
    std::exception_ptr semantic_error;   // raised by a semantic pass that reads the records
    std::exception_ptr keyword_error;    // raised by a keyword pass that reads the records
};

// The similarity of one stored vector to the query of a search.
class QueryScorer {
public:
    virtual ~QueryScorer() = default;
    virtual double similarity(const Embedding &stored) = 0;
};

// A caller's own embedding client scoring stored vectors its own way: the
// query embedded by the client first (which may fail), then each stored
// vector compared by it.
class ForeignQueryScorer : public QueryScorer {
public:
    virtual void embed_query(const std::string &query) = 0;
};

// Cosine similarity to a query vector, computed natively.
class CosineScorer final : public QueryScorer {
public:
    explicit CosineScorer(std::vector<double> query);
    double similarity(const Embedding &stored) override;

private:
    std::vector<double> query_;
    double query_norm_;
};

// The vector primitives of a caller's own store (a subclass that keeps its
// vectors its own way): when set, every operation loads and saves the
// agent's vectors through them instead of the file.
class VectorAccess {
public:
    virtual ~VectorAccess() = default;
    virtual VectorMap load(const std::string &agent_id) = 0;
    // False when the save failed (the save reports that itself).
    virtual bool save(const std::string &agent_id, const VectorMap &vectors) = 0;
    // Whether these primitives stand for the operation about to run (its
    // save goes where its load came from): a caller may put its own steps in
    // place or take them out between two calls.
    virtual bool in_use() { return true; }
};

class MemoryListSearch;

class LocalEmbedbank {
public:
    // `root_path` is made absolute (not resolved) and created with its parents.
    LocalEmbedbank(std::string_view root_path, std::shared_ptr<layers::EmbeddingClient> client,
                   bool auto_embed, Sink &sink = null_sink());

    const std::string &root_path() const { return files_.root().path(); }
    // The lock of the root, held across every load-change-save of any store on it.
    const std::shared_ptr<store::PathLock> &root_lock() const { return files_.root().lock_handle(); }
    bool auto_embed() const { return auto_embed_; }
    const std::shared_ptr<layers::EmbeddingClient> &embedding_client() const { return client_; }

    std::string agent_path(std::string_view agent_id) const { return files_.agent_path(agent_id); }
    std::string vectors_path(std::string_view agent_id) const { return files_.file_path(agent_id); }

    // The agent's vectors as the file holds them, the caller's own copy. An
    // unreadable file reads as empty after an error line.
    VectorMap load_vectors(const std::string &agent_id);
    // Replaces the agent's file. False (after an error line) when a value is
    // no vector or the write failed; a folder that cannot be created throws
    // files::OSError.
    bool save_vectors(const std::string &agent_id, VectorMap vectors);
    // Routes every other operation's loads and saves through `access` while
    // it is in use; load_vectors and save_vectors stay the file's own.
    void set_vector_access(std::shared_ptr<VectorAccess> access) { access_ = std::move(access); }

    // Embeds `text` and stores it; nullopt (after an error line) when the
    // client, the folder or the write failed.
    std::optional<Embedding> add_vector(const std::string &agent_id, const std::string &entry_id,
                                        std::string_view text);
    // add_vector in its two halves, for several vectors stored with one
    // write: the text's vector, embedded without the root's lock (nullopt
    // after add_vector's line when the client failed), then the vectors
    // stored in order (false after its line when the folder or write failed).
    using Updates = std::vector<std::pair<std::string, Embedding>>;
    std::optional<Embedding> embed_for_add(std::string_view text);
    bool put_embedded(const std::string &agent_id, const Updates &vectors);
    // add_vector for a memory of the root's memory store, whose text may
    // change or which may go while `text` is embedded: the vector is written
    // only when, under the root's lock with the write, the store still keeps
    // the memory with that text (memory_reads_as). nullopt when not written.
    std::optional<Embedding> add_memory_vector(const std::string &agent_id, const std::string &memory_id,
                                               const std::string &text);
    // put_embedded for memories of the root's memory store, `texts[i]` the
    // text `vectors[i]` was embedded from: under the root's lock, only the
    // vectors whose memory the store still keeps with that text are written.
    // The number written; nullopt after put_embedded's line when the write failed.
    std::optional<size_t> put_memory_vectors(const std::string &agent_id, const Updates &vectors,
                                             const std::vector<std::string> &texts);
    // Embeds the records that have an id, a text and no vector yet, in order,
    // and saves them with one write. The number stored; 0 when the write failed.
    int64_t add_vectors_batch(const std::string &agent_id, const std::vector<MemoryText> &records);

    // A stored value that is no list of numbers counts as no vector here and
    // in the searches (which embed such a record again).
    std::optional<Embedding> get_vector(const std::string &agent_id, const std::string &entry_id);
    bool delete_vector(const std::string &agent_id, const std::string &entry_id);
    size_t vector_count(const std::string &agent_id);
    // Deletes the agent's file (an error reaches the caller) and forgets it.
    void clear_vectors(const std::string &agent_id);

    // The agents whose vectors are held in memory, with a copy of each.
    std::vector<std::pair<std::string, VectorMap>> cached();

    // The records with a vector, ranked by similarity (highest first, ties
    // in list order), those below `threshold` left out, cut to `top_k`.
    // With auto_embed set, missing vectors are embedded and saved with one
    // write first; a record whose text is not text fails the call
    // (TypeError of its text_error) before anything is embedded.
    std::vector<ScoredRecord> rank_semantic(const std::string &agent_id, const std::vector<MemoryText> &records,
                                            QueryScorer &scorer, int64_t top_k, double threshold);
    // rank_semantic over a memory set; raises the set's semantic_error first.
    std::vector<ScoredRecord> rank_semantic(const std::string &agent_id, const MemorySet &memories,
                                            QueryScorer &scorer, int64_t top_k, double threshold);

private:
    friend class MemoryListSearch;  // its error line

    // Hands the engine's logger lines to standard error.
    struct StderrLines final : Sink {
        explicit StderrLines(Sink *target) : target(target) {}
        void log(std::string_view logger, LogLevel level, std::string_view message) override;
        void stderr_line(std::string_view line) override;
        Sink *target;
    };

    // Embeds `missing` in order (an id once), without the root's lock. A
    // record that cannot be embedded is skipped after a line:
    // `failure_prefix` and the error, or by default "Failed to embed <id>: "
    // and the error.
    Updates embed_missing(const std::vector<const MemoryText *> &missing, const std::string &failure_prefix);
    // Stores, with one write under the root's lock, the embedded vectors that
    // are still wanted: not stored meanwhile, and of a memory the root's
    // memory store still keeps (when it keeps a list for the agent). How many
    // were written; nullopt when the write failed.
    std::optional<size_t> store_filled_in(const std::string &agent_id, const Updates &embedded);
    // The vector of every record that has one (the copies share their
    // numbers), by record position, embedding missing ones first.
    std::vector<std::pair<size_t, Embedding>> search_vectors(const std::string &agent_id,
                                                             const std::vector<MemoryText> &records);
    void line(std::string_view text);
    // Runs a step of add_vector: a failure becomes its line and false; an
    // interruption of the host and a lack of memory pass.
    template <class Step>
    bool adding(Step &&step);

    // `access_` when it is set and in use for the operation about to run, else nullptr.
    VectorAccess *chosen_access() const { return access_ && access_->in_use() ? access_.get() : nullptr; }
    // The agent's vectors handed to `visit`, from the caller's primitives
    // when in use, else from the file.
    template <class Visit>
    decltype(auto) read_vectors(const std::string &agent_id, Visit &&visit) {
        VectorAccess *access = chosen_access();
        if (!access) return files_.read(agent_id, visit);
        const VectorMap map = access->load(agent_id);
        return visit(map);
    }
    // A change of the agent's vectors file, open on this thread until the
    // OpenChange is dropped (store/open_change.hpp).
    store::OpenChange open_change(const std::string &agent_id) const;
    // Stores `updates` in order with one save; false when the save failed.
    bool put_vectors(const std::string &agent_id, const Updates &updates);
    // Removes `entry_id`: whether it was there, nullopt when the save failed.
    std::optional<bool> erase_vector(const std::string &agent_id, const std::string &entry_id);

    StderrLines lines_;
    store::VectorFiles files_;
    std::shared_ptr<layers::EmbeddingClient> client_;
    bool auto_embed_;
    std::shared_ptr<VectorAccess> access_;  // a caller's own primitives, when set
};

// --- Keyword scoring --------------------------------------------------------

// A keyword query, scoring memory records one at a time from their
// lower-cased texts.
class KeywordQuery {
public:
    // The query's words: lower-cased pieces longer than 2 characters that are
    // not stop words, or, when none is left, all pieces longer than 2
    // characters (repeats kept).
    explicit KeywordQuery(std::string_view query);
    // No usable word: no record can be a hit.
    bool empty() const { return words_.empty(); }

    // How many of the query's words (repeats counted) occur in the text; a
    // record with none is never a hit.
    size_t text_matches(std::string_view text) const;
    // The record's score, from its text and the number of words found there.
    double score(std::string_view text, size_t matched, const std::vector<std::string> &keywords,
                 const std::vector<std::string> &persons, std::string_view topic, double importance_factor) const;
    static bool is_hit(double score) { return score > 0.3; }

private:
    struct Word {
        std::string text;
        double text_bonus;  // 0.3 + 0.05 per character
    };
    std::vector<Word> words_;
    std::string phrase_;  // the words joined by spaces, with two or more words
};

// The keyword hits of a memory set, ranked and cut to `top_k`; none for a
// query without words (the records are not read then), else the set's
// keyword_error first.
std::vector<ScoredRecord> keyword_pass(const KeywordQuery &query, const MemorySet &memories, int64_t top_k);

// Sorts hits given in record order by score, highest first, ties keeping
// their order (as the host's stable sort), and keeps the first `top_k`.
void rank_and_cut(std::vector<ScoredRecord> &hits, int64_t top_k);

// --- Hybrid ranking -----------------------------------------------------------

enum class HitSource { Semantic, Keyword };

struct HybridHit {
    size_t index;        // the record of the entry
    HitSource source;    // which pass's hit the entry is
    double entry_score;  // that hit's own score (unrounded semantic, rounded keyword)
    double hybrid_score, semantic_score, keyword_score;  // each rounded to 3 decimals
};

// One pass's hits with the id of each hit's record (empty: no id).
struct PassHits {
    std::vector<ScoredRecord> hits;
    std::vector<std::string> ids;
};

// How many candidates each pass of a hybrid search over n records ranks for
// `top_k`: min(3 * top_k, n), kept from overflowing (beyond +-n every cut
// keeps all or none).
int64_t hybrid_candidates(size_t n, int64_t top_k);

// Merges the two passes: scores normalised by each pass's best, weighted,
// kept from `threshold` up, best first (ties in table order), cut to `top_k`.
std::vector<HybridHit> merge_hybrid(const PassHits &semantic, const PassHits &keyword, double semantic_weight,
                                    double keyword_weight, double threshold, int64_t top_k);

// round(x, 3) of the host.
double round3(double x);

// --- Searches over a caller's memory list ------------------------------------

// What a search reads of the records.
struct Reading {
    bool semantic = true;
    bool keyword = true;
    // Keyword fields are kept in full only for records whose text holds a
    // word of this query (the others are only checked); null: for every record.
    const KeywordQuery *for_query = nullptr;
};

// A caller's memory list, read by the searches over it (memory/embedbank/records.hpp
// gives the rules; the list's own kind of record decides how a field is read).
class MemoryList {
public:
    virtual ~MemoryList() = default;
    virtual size_t size() = 0;
    // The list read once for the searches. A record that cannot be read
    // leaves its error in the set, for the pass that would read it.
    virtual MemorySet read(bool auto_embed, const Reading &reading) = 0;
    // Completes the keyword fields of the records that `query` will score,
    // in a set read for another query.
    virtual void complete_for(MemorySet &set, const KeywordQuery &query) = 0;
    // A key of record `index`'s id that tells apart the ids the host's dict
    // tells apart; empty when the id is false. Asked only of hits.
    virtual std::string merge_key(size_t index) = 0;
};

// A hit of a search: the record, and the scores its copy gets, set in this order.
struct SearchHit {
    size_t index;
    std::vector<std::pair<const char *, double>> scores;
};

// The searches of one call (or of one retrieval) over one memory list, each
// the whole sequence: the list read once, the query embedded (a query that
// cannot be embedded gives no semantic hits, after an error line), the
// passes ranked, the hybrid's merged, and each hit's scores named.
class MemoryListSearch {
public:
    // `foreign` scores through the store's client when that is not our own.
    MemoryListSearch(LocalEmbedbank &bank, MemoryList &memories, ForeignQueryScorer &foreign)
        : bank_(bank), memories_(memories), foreign_(foreign) {}

    // By similarity ("semantic_score"); none for an empty list.
    std::vector<SearchHit> semantic(const std::string &agent_id, const std::string &query, int64_t top_k,
                                    double threshold = kDefaultThreshold);
    // By keyword score ("keyword_score").
    std::vector<SearchHit> keyword(const std::string &query, int64_t top_k);
    // Each pass ranks min(3 * top_k, n) candidates, then the two are merged:
    // the hit's own pass's score, then "hybrid_score", "semantic_score" and
    // "keyword_score". Later calls reuse the list as first read.
    std::vector<SearchHit> hybrid(const std::string &agent_id, const std::string &query, int64_t top_k,
                                  double semantic_weight = kSemanticWeight, double keyword_weight = kKeywordWeight,
                                  double threshold = kDefaultThreshold);

private:
    std::vector<ScoredRecord> semantic_pass(const std::string &agent_id, const std::string &query,
                                            const MemorySet &set, int64_t top_k, double threshold);

    LocalEmbedbank &bank_;
    MemoryList &memories_;
    ForeignQueryScorer &foreign_;
    std::optional<MemorySet> hybrid_set_;  // the list as the first hybrid search read it
};

}  // namespace tv::memory
