/*
 * Runs the reflection rounds over a hit list in place. Each round asks extra queries, from a
 * caller's hook or built from the analysis keywords and persons, and appends only hits whose ids
 * were not met before, with their scores scaled down.
 */
#include "memory/blendfinder/retrieval.hpp"

namespace tv::memory::blendfinder {

namespace {

// Our own extra queries of a round, each as the search that asks it.
std::vector<std::function<HitsPtr()>> own_queries(const Reflection &reflection) {
    std::vector<std::function<HitsPtr()>> searches;
    std::vector<std::string> keywords = reflection.keywords();
    if (keywords.empty()) return searches;
    for (std::string &query : additional_queries(keywords, reflection.persons()))
        searches.push_back([&reflection, query = std::move(query)] { return reflection.search(query); });
    return searches;
}

}  // namespace

void retrieve_with_reflection(Hits &current, const Reflection &reflection) {
    // Every hit already present is met first, so a reflection hit repeating one of them is not
    // appended a second time.
    for (size_t i = 0; i < current.size(); ++i) current.meet(current, i);
    for (int64_t round = 0; round < reflection.rounds; ++round) {
        if (static_cast<int64_t>(current.size()) >= reflection.target) break;
        std::vector<std::function<HitsPtr()>> queries =
            reflection.queries ? reflection.queries(current) : own_queries(reflection);
        if (queries.empty()) break;
        for (const std::function<HitsPtr()> &ask : queries) {
            HitsPtr found = ask();
            for (size_t i = 0; i < found->size(); ++i)
                if (current.meet(*found, i)) current.append_scaled(*found, i, kReflectionFactor);
        }
        // Sorted after each round, so a replaced query step in the next round reads the list best
        // first.
        sort_by_score(current);
    }
}

}  // namespace tv::memory::blendfinder
