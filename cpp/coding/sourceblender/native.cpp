#include "coding/sourceblender/native.hpp"

#include "coding/sourceembedbank.hpp"
#include "coding/sourcevault.hpp"

namespace tv::coding::blender {

namespace {

constexpr const char *kFileContexts = "file_contexts";

}  // namespace

MapVectors::MapVectors(const VectorMap &map, const ChunkIndex &index)
    : map_(map), positions_(index.vector_positions(map.stamp(), [&map](std::string_view key) {
          const VectorMap::Entry *entry = map.find(key);
          return entry ? static_cast<int32_t>(entry - map.entries().data()) : -1;
      })) {}

const layers::Embedding *MapVectors::find(uint32_t chunk, std::string_view) {
    int32_t position = (*positions_)[chunk];
    return position < 0 ? nullptr : &map_.entries()[static_cast<size_t>(position)].vector;
}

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

}  // namespace tv::coding::blender
