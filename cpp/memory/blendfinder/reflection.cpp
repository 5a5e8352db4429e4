#include "memory/blendfinder/retrieval.hpp"

namespace tv::memory::blendfinder {

namespace {

// Our own extra queries of a round, each as the search that asks it.
std::vector<std::function<Hits()>> own_queries(const Reflection &reflection) {
    std::vector<std::function<Hits()>> searches;
    std::vector<std::string> keywords = reflection.keywords();
    if (keywords.empty()) return searches;
    for (std::string &query : additional_queries(keywords, reflection.persons()))
        searches.push_back([&reflection, query = std::move(query)] { return reflection.search(query); });
    return searches;
}

}  // namespace

Hits retrieve_with_reflection(const Hits &initial, const Reflection &reflection, const HitOwner &owner) {
    Hits current = initial;
    std::unique_ptr<SeenIds> seen = owner.seen_ids();
    for (const HitPtr &hit : current) seen->add(*hit);
    for (int64_t round = 0; round < reflection.rounds; ++round) {
        if (static_cast<int64_t>(current.size()) >= reflection.target) break;
        std::vector<std::function<Hits()>> queries =
            reflection.queries ? reflection.queries(current) : own_queries(reflection);
        if (queries.empty()) break;
        for (const std::function<Hits()> &ask : queries) {
            for (HitPtr &hit : ask()) {
                if (!seen->add(*hit)) continue;
                hit->scale(kReflectionFactor);
                current.push_back(std::move(hit));
            }
        }
        sort_by_score(current, owner);
    }
    return current;
}

}  // namespace tv::memory::blendfinder
