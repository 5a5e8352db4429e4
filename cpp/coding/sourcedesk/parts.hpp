// What the facade's operations call on its store, its vector store and its
// ingestion builder. Our own objects run these in place; a caller's own
// objects (or ours with an operation replaced) are called through their
// methods by the binding, each operation as the facade names it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sink.hpp"
#include "core/value.hpp"

namespace tv::layers {
class EmbeddingClient;
}

namespace tv::coding {

class CodingContextStore;
class Sourceembedbank;

namespace desk {

using ListReader = std::function<void(const Array &)>;

class DeskStore {
public:
    virtual ~DeskStore() = default;
    // The agent's file context list, handed to `read` (in place where it can be).
    virtual void read_file_contexts(const std::string &agent_id, const ListReader &read) = 0;
    virtual void save_file_contexts(const std::string &agent_id, Value list) = 0;
    virtual Value get_file_imports(const std::string &agent_id, const std::string &file_path) = 0;
    // The import records of `record`, the first record of its path in the
    // agent's list; by default get_file_imports of the record's path ("" for none).
    virtual Value record_imports(const std::string &agent_id, const Value &record);
    virtual Value find_importers(const std::string &agent_id, const std::string &module_name) = 0;
    virtual Value retrieve_file_context(const std::string &agent_id, const std::string &file_path) = 0;
    virtual Value invalidate_with_vectors(const std::string &agent_id, const std::string &file_path) = 0;
    virtual Value invalidate_stale(const std::string &agent_id) = 0;
    virtual bool delete_code_mem(const std::string &agent_id, const std::string &file_path) = 0;
    virtual void update_global_index(const std::string &file_path, const std::vector<std::string> &symbols) = 0;
    virtual void remove_from_global_index(const std::string &file_path, bool save) = 0;
    virtual void save_global_index() = 0;
    // The agent folders of the root, as the store lists them.
    virtual std::vector<std::string> list_agents() = 0;
    // Whether the agent folder may hold a file context list: false only
    // where the store can tell that it holds none, so by default true.
    virtual bool may_hold_file_contexts(const std::string &) { return true; }
};

class DeskVectors {
public:
    virtual ~DeskVectors() = default;
    virtual void delete_vectors(const std::string &agent_id, const std::vector<std::string> &hash_ids) = 0;
};

class DeskBuilder {
public:
    virtual ~DeskBuilder() = default;
    // Enriches, embeds and stores one file's records; the file store result.
    // `file_hash`: the freshness hash of the content the records were made
    // from, when the facade read the file for them (process_file_chunks in
    // coding/sourceintake.hpp).
    virtual Value process_file_chunks(const std::string &agent_id, const std::string &file_path, Array records,
                                      const std::string &language,
                                      const std::optional<std::string> &file_hash) = 0;
};

// The host's chunker, which walks the host's syntax tree and so is reached
// through the binding, with the language it detects for a file.
class DeskChunking {
public:
    virtual ~DeskChunking() = default;
    // The chunk records the caller handed in; none when it gave none.
    virtual std::optional<Array> given_chunks() = 0;
    // Finds the chunker (and the language detection, not found yet); a
    // failure here is the caller's error, not a failure to chunk.
    virtual void find_chunker() = 0;
    virtual void detect_language(const std::string &path) = 0;
    // One record per chunk of `content`, each the chunk's own, by the chunker
    // for the detected language.
    virtual Array chunk(const std::string &content, const std::string &path) = 0;
    // The detected language as the builder takes it: text only.
    virtual std::string language() = 0;
    // The detected language's name, empty when it is no text.
    virtual std::string language_name() = 0;
    // `bytes` decoded by the host's codec `codec`; none when the codec is
    // unknown or the bytes do not decode.
    virtual std::optional<std::string> decode(const std::string &codec, std::string_view bytes) = 0;
};

// What the facade's operations work on.
struct DeskParts {
    DeskStore &store;
    DeskVectors &bank;
    DeskBuilder &builder;
};

class NativeDeskStore final : public DeskStore {
public:
    explicit NativeDeskStore(CodingContextStore &store) : store_(store) {}
    void read_file_contexts(const std::string &agent_id, const ListReader &read) override;
    void save_file_contexts(const std::string &agent_id, Value list) override;
    Value get_file_imports(const std::string &agent_id, const std::string &file_path) override;
    Value record_imports(const std::string &agent_id, const Value &record) override;
    Value find_importers(const std::string &agent_id, const std::string &module_name) override;
    Value retrieve_file_context(const std::string &agent_id, const std::string &file_path) override;
    Value invalidate_with_vectors(const std::string &agent_id, const std::string &file_path) override;
    Value invalidate_stale(const std::string &agent_id) override;
    bool delete_code_mem(const std::string &agent_id, const std::string &file_path) override;
    void update_global_index(const std::string &file_path, const std::vector<std::string> &symbols) override;
    void remove_from_global_index(const std::string &file_path, bool save) override;
    void save_global_index() override;
    std::vector<std::string> list_agents() override;
    bool may_hold_file_contexts(const std::string &folder) override;

private:
    CodingContextStore &store_;
};

class NativeDeskVectors final : public DeskVectors {
public:
    explicit NativeDeskVectors(Sourceembedbank &bank) : bank_(bank) {}
    void delete_vectors(const std::string &agent_id, const std::vector<std::string> &hash_ids) override;

private:
    Sourceembedbank &bank_;
};

// The ingestion pass through our own store, vector store and the builder's client.
class NativeDeskBuilder final : public DeskBuilder {
public:
    NativeDeskBuilder(CodingContextStore &store, Sourceembedbank &bank, layers::EmbeddingClient &client, Sink &sink)
        : store_(store), bank_(bank), client_(client), sink_(sink) {}
    Value process_file_chunks(const std::string &agent_id, const std::string &file_path, Array records,
                              const std::string &language, const std::optional<std::string> &file_hash) override;

private:
    CodingContextStore &store_;
    Sourceembedbank &bank_;
    layers::EmbeddingClient &client_;
    Sink &sink_;
};

}  // namespace desk
}  // namespace tv::coding
