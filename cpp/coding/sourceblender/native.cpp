/*
 * Connects the retriever to the coding context store and the vector bank. It reads an agent's
 * file_contexts list in place, takes the cached ChunkIndex for it, and ranks that index against
 * the agent's vector map. search_natively runs the whole path: parse, plan, embed the query,
 * search, then build the result object. MapVectors resolves chunk vectors through the index's
 * cached positions, so chunk keys are looked up in the map once per map stamp.
 */
#include "coding/sourceblender/native.hpp"

#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"
#include "core/host_value.hpp"

namespace tv::coding::blender {

namespace {

constexpr const char *kFileContexts = "file_contexts";

}  // namespace

// find turns an entry pointer into its offset in entries(). These offsets hold only for the map
// state that map.stamp() names, so a MapVectors is used only inside the with_vectors callback.
MapVectors::MapVectors(const VectorMap &map, const ChunkIndex &index)
    : map_(map), positions_(index.vector_positions(map.stamp(), [&map](std::string_view key) {
          const VectorMap::Entry *entry = map.find(key);
          return entry ? static_cast<int32_t>(entry - map.entries().data()) : -1;
      })) {}

// The key is ignored because the position was resolved in advance; -1 gives nullptr.
const Embedding *MapVectors::find(uint32_t chunk, std::string_view) {
    int32_t position = (*positions_)[chunk];
    return position < 0 ? nullptr : &map_.entries()[static_cast<size_t>(position)].vector;
}

// The callbacks are nested, so ranking and make_hit both run while the records and the vector map
// are still in view.
Array search_stores(CodingContextStore &store, Sourceembedbank &bank, const std::string &agent_id,
                    const QueryPlan &plan, const QueryVector &query_vector, const SearchFilters &filters,
                    int64_t top_k) {
    Array hits;
    store.read_agent_data(agent_id, kFileContexts, [&](const CodingContextStore::ListView &view) {
        const Array &records = view.list.as_array();
        auto index = ChunkIndexCache::shared().get(view.path, view.identity, records);
        bank.with_vectors(agent_id, [&](const VectorMap &map) {
            MapVectors vectors(map, *index);
            for (const RankedHit &hit : rank_chunks(*index, records, plan, query_vector, filters, vectors, top_k))
                hits.push_back(make_hit(records, hit));
        });
    });
    return hits;
}

// If read_agent_data never runs the callback, the result keeps a null index.
AgentChunks read_agent_chunks(CodingContextStore &store, const std::string &agent_id) {
    AgentChunks out;
    store.read_agent_data(agent_id, kFileContexts, [&](const CodingContextStore::ListView &view) {
        out.records = view.list.as_array();
        out.index = ChunkIndexCache::shared().get(view.path, view.identity, out.records);
    });
    return out;
}

std::vector<RankedHit> rank_with_bank(Sourceembedbank &bank, const std::string &agent_id, const ChunkIndex &index,
                                      const Array &records, const QueryPlan &plan, const QueryVector &query_vector,
                                      const SearchFilters &filters, int64_t top_k) {
    std::vector<RankedHit> hits;
    bank.with_vectors(agent_id, [&](const VectorMap &map) {
        MapVectors vectors(map, index);
        hits = rank_chunks(index, records, plan, query_vector, filters, vectors, top_k);
    });
    return hits;
}

void log_embedding_failure(Sink &sink, const std::string &query, const std::string &error) {
    sink.log(kLoggerName, LogLevel::Warning, "Embedding generation failed for query '" + query + "': " + error);
}

// Exceptions that passes_on accepts are rethrown; any other is logged and gives no vector.
std::optional<Embedding> embed_query(layers::HashedEmbeddingClient &client, Sink &sink,
                                     const std::string &query) {
    try {
        return client.embed(query);
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        log_embedding_failure(sink, query, host_error_text(e));
        return std::nullopt;
    }
}

// parsed.depth, not request.top_k, is what limits the hits. filter is null when the query names no
// file, and count is taken before hits is moved into results.
Value search_natively(CodingContextStore &store, Sourceembedbank &bank, layers::HashedEmbeddingClient &client,
                      Sink &sink, const SearchRequest &request) {
    SearchQuery parsed = parse_search_query(request.query, request.top_k);
    QueryPlan plan = plan_query(parsed.scored, request.alpha, parsed.route_tokens);
    QueryVector query_vector = QueryVector::from(embed_query(client, sink, parsed.scored));
    SearchFilters filters{parsed.file_name.value_or(""), request.file_paths};
    Array hits = search_stores(store, bank, request.agent_id, plan, query_vector, filters, parsed.depth);
    Object out;
    out.push_back_unchecked("status", Value("search_results"));
    out.push_back_unchecked("query", Value(parsed.scored));
    out.push_back_unchecked("filter", parsed.file_name ? Value(*parsed.file_name) : Value());
    int64_t count = static_cast<int64_t>(hits.size());
    out.push_back_unchecked("results", Value(std::move(hits)));
    out.push_back_unchecked("count", Value(count));
    return Value(std::move(out));
}

}  // namespace tv::coding::blender
