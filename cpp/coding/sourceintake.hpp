// The code ingestion builder: one pass that enriches a file's chunk records,
// embeds those without a stored vector in one batch, stores the vectors,
// registers the records and hands the file to the coding context store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coding/sourcevault.hpp"
#include "core/sink.hpp"
#include "core/value.hpp"
#include "layers/embedding.hpp"

namespace tv::coding {

class Sourceembedbank;

// What the pass needs of the code chunk vector store.
class IntakeVectors {
public:
    virtual ~IntakeVectors() = default;
    // True when the store gives a vector that tests true for the hash.
    virtual bool has_vector(const std::string &agent_id, const std::string &hash_id) = 0;
    // Stores the vectors in order; throws when a store call fails.
    virtual void add_vectors(const std::string &agent_id,
                             const std::vector<std::pair<std::string, Embedding>> &vectors) = 0;
};

// What the pass needs of the coding context store.
class IntakeStore {
public:
    virtual ~IntakeStore() = default;
    // The records as they will be stored, before their vectors are made: a
    // store may derive from them now what it needs, while less is held.
    virtual void prepare_file_chunks(const Value &, const std::string &) {}
    // Enters (hash, record) pairs into the chunk registry; an existing entry stays.
    virtual void cache_chunks(const ChunkRefs &records) = 0;
    // Takes the records: the pass has no more use for them. `file_hash`:
    // the freshness hash of the file's content the records were made from,
    // when the pass knows it; without it the store hashes the file as it is.
    virtual Value store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks,
                                    const std::string &language, const std::string &session_id,
                                    const std::optional<std::string> &file_hash) = 0;
};

// Our own vector store, called natively: all new vectors of a file in one write.
class NativeIntakeVectors final : public IntakeVectors {
public:
    explicit NativeIntakeVectors(Sourceembedbank &bank) : bank_(bank) {}
    bool has_vector(const std::string &agent_id, const std::string &hash_id) override;
    void add_vectors(const std::string &agent_id,
                     const std::vector<std::pair<std::string, Embedding>> &vectors) override;

private:
    Sourceembedbank &bank_;
};

// Our own coding context store, called natively: the file's registry entries
// with one registry load and save.
class NativeIntakeStore final : public IntakeStore {
public:
    explicit NativeIntakeStore(CodingContextStore &store) : store_(store) {}
    // Makes the records' code flow, which the store call then takes.
    void prepare_file_chunks(const Value &chunks, const std::string &file_path) override;
    void cache_chunks(const ChunkRefs &records) override;
    Value store_file_chunks(const std::string &agent_id, const std::string &file_path, Value chunks,
                            const std::string &language, const std::string &session_id,
                            const std::optional<std::string> &file_hash) override;

private:
    CodingContextStore &store_;
    std::optional<FileFlow> flow_;
};

struct IntakeParts {
    IntakeStore &store;
    IntakeVectors &vectors;
    layers::EmbeddingClient &client;
    Sink &sink;
};

inline constexpr const char *kIntakeLogger = "tarvoline_mcp.brisol_coding.sourceintake";

// The ingestion pass over one file's records (each must be an object). The
// records are taken and go on to the store as they are enriched, so a large
// file's records are held once. Returns the store's file store result.
// `file_hash`: the freshness hash of the content the records were made
// from, when the file was read for them; the file may have changed during
// the pass (embedding takes a while), and its record must not then pass for
// fresh. A caller's own records come without one.
Value process_file_chunks(const IntakeParts &parts, const std::string &agent_id,
                          const std::string &file_path, Array chunks,
                          const std::string &language, const std::string &session_id,
                          const std::optional<std::string> &file_hash = std::nullopt);

// Keyword enrichment: replaces the record's "keywords" by the enriched set.
void enrich_keywords(Object &chunk);
// The text that stands for the record in vector space.
std::string prepare_embedding_text(const Object &chunk);
// At most 5 template questions about the record.
std::vector<std::string> generate_qa_hints(const Object &chunk);

}  // namespace tv::coding
