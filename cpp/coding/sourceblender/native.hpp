// Searches over our own coding context store and code chunk vector store,
// read in place through their native side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "coding/sourceblender/chunk_index.hpp"
#include "coding/sourceblender/query.hpp"
#include "coding/sourceblender/ranking.hpp"
#include "core/sink.hpp"
#include "core/value.hpp"
#include "layers/embedding.hpp"

namespace tv::store {
class VectorMap;
}

namespace tv::coding {

class CodingContextStore;
class Sourceembedbank;

namespace blender {

inline constexpr const char *kLoggerName = "tarvoline_mcp.brisol_coding.sourceblender";

// Lookups in a vector store's map of one agent, for the chunks of an index:
// each chunk's place in the map is found once per state of the map.
class MapVectors final : public VectorLookup {
public:
    MapVectors(const store::VectorMap &map, const ChunkIndex &index);
    const Embedding *find(uint32_t chunk, std::string_view key) override;

private:
    const store::VectorMap &map_;
    std::shared_ptr<const ChunkIndex::Positions> positions_;
};

// The search hits for the agent, its records and vectors read from both
// stores in place (the store's file context list, then the vector store's
// map of the agent).
Array search_stores(CodingContextStore &store, Sourceembedbank &bank, const std::string &agent_id,
                    const QueryPlan &plan, const QueryVector &query_vector, const SearchFilters &filters,
                    int64_t top_k);

// The agent's file context records from our own store, for a search whose
// vectors come from elsewhere: the index and the list it was built from.
struct AgentChunks {
    std::shared_ptr<const ChunkIndex> index;
    Array records;
};
AgentChunks read_agent_chunks(CodingContextStore &store, const std::string &agent_id);

// Ranks records read from elsewhere against our own vector store's map.
std::vector<RankedHit> rank_with_bank(Sourceembedbank &bank, const std::string &agent_id, const ChunkIndex &index,
                                      const Array &records, const QueryPlan &plan, const QueryVector &query_vector,
                                      const SearchFilters &filters, int64_t top_k);

// The warning logged when the query could not be embedded.
void log_embedding_failure(Sink &sink, const std::string &query, const std::string &error);

// The query embedded by our own client; a failure is logged and gives no
// vector, so the search ranks by its other signals alone.
std::optional<Embedding> embed_query(layers::HashedEmbeddingClient &client, Sink &sink,
                                     const std::string &query);

// The weight of the vector similarity against the keyword signals.
inline constexpr double kDefaultAlpha = 0.55;

// One search entry call.
struct SearchRequest {
    std::string agent_id;
    std::string query;
    int64_t top_k = 5;
    double alpha = kDefaultAlpha;
    std::optional<std::vector<std::string>> file_paths;
};

// A search wholly over our own stores with our own client, from the raw
// query to the search result {status, query, filter, results, count}.
Value search_natively(CodingContextStore &store, Sourceembedbank &bank, layers::HashedEmbeddingClient &client,
                      Sink &sink, const SearchRequest &request);

}  // namespace blender
}  // namespace tv::coding
