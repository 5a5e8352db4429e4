// The memory retriever's re-ranking and retrieval flow over a vector store's
// hits: the person boost and time range of the symbolic filter, the
// reflection rounds, and `retrieve`, which chooses the depth, runs the steps
// in their order and makes the final cut.
//
// Hits stay the vector store's own records behind the `Hits` interface. A
// step that a caller's retriever replaced is an optional hook; an empty one
// is ours.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "memory/blendfinder.hpp"

namespace tv::memory::blendfinder {

// A memory search's hits as the retriever reads and re-ranks them. The hits
// stay their owner's records: the engine reads them by position, reorders,
// filters and cuts the list, and asks the owner for the few changes a
// re-ranking makes. A value a caller's store or step handed on in place of a
// list is a `Hits` that refuses to be read. The lists one retrieval passes to
// each other (`from`) are all of one owner's kind.
class Hits {
public:
    virtual ~Hits() = default;
    virtual size_t size() const = 0;
    // Fails when the value is no list, naming the argument that reads it
    // (null for the final result).
    virtual void check(const char *argument) const = 0;
    // Hit i's score when the engine can order and compare it exactly (a
    // missing score counts as 0); nullopt otherwise.
    virtual std::optional<double> score(size_t i) const = 0;
    // Hit i's persons, lower-cased.
    virtual std::vector<std::string> persons(size_t i) const = 0;
    // Hit i's calendar date; nullopt without a readable time.
    virtual std::optional<CalendarDate> date(size_t i) const = 0;
    // Hit i becomes a copy with the score raised by `amount`: the store's
    // record stays as it was.
    virtual void raise(size_t i, double amount) = 0;
    // The hits at `positions`, in that order, become the list.
    virtual void keep(const std::vector<size_t> &positions) = 0;
    // The owner's own stable sort, highest score first, for scores the
    // engine cannot compare.
    virtual void sort_foreign() = 0;
    // Adds the id of hit i of `from` to the ids this list has met: false when
    // it has none (a false id) or was met before.
    virtual bool meet(const Hits &from, size_t i) = 0;
    // Appends hit i of `from`, its own score multiplied by `factor`: a
    // reflection hit is the store's fresh record.
    virtual void append_scaled(Hits &from, size_t i, double factor) = 0;
};
using HitsPtr = std::unique_ptr<Hits>;

// Orders `hits` highest score first, ties in their order.
void sort_by_score(Hits &hits);

// The symbolic part of a query: its persons, lower-cased (none: no boost),
// and its date range, read when the boost is done (empty: no range).
struct DateRange {
    CalendarDate start, end;
};
struct SymbolicQuery {
    std::vector<std::string> persons;
    std::function<DateRange()> range;
};

// kPersonBoost per query person a hit names, on a copy of that hit; then the
// hits dated within the range (all when none is); sorted. In place.
void apply_symbolic_filter(Hits &results, const SymbolicQuery &query);

// The reflection rounds, in place. Each round that finds fewer than `target`
// hits asks the round's extra queries; a hit with a new id joins at
// kReflectionFactor of its score, and the hits are sorted again. Rounds stop
// early when there is no query.
struct Reflection {
    int64_t rounds = 0;
    int64_t target = 0;
    // The analysis's keywords and persons, read when our own queries are made.
    std::function<std::vector<std::string>()> keywords, persons;
    // A hybrid search at the target depth.
    std::function<HitsPtr(const std::string &query)> search;
    // A replaced query step: each extra query as the search that asks it.
    std::function<std::vector<std::function<HitsPtr()>>(const Hits &current)> queries;
};
void retrieve_with_reflection(Hits &current, const Reflection &reflection);

// A retriever's configuration as it starts: hybrid search depths and score
// weights, the final depth, reflection (off, and its rounds when on) and the
// lowest score worth keeping.
struct RetrievalConfig {
    int64_t semantic_top_k = 10;
    int64_t keyword_top_k = 10;
    int64_t final_top_k = 5;
    double semantic_weight = 0.6;
    double keyword_weight = 0.4;
    bool enable_query_expansion = false;
    bool enable_reflection = false;
    int64_t max_reflection_rounds = 2;
    double min_score_threshold = 0.1;
};
inline constexpr RetrievalConfig kDefaultConfig{};

// A retrieval's settings: the depth given (nullopt or 0: the configured one)
// and the reflection switch (nullopt: the configured one), each read only
// when needed.
struct RetrievalRequest {
    size_t memory_count = 0;
    std::optional<int64_t> top_k;
    std::function<int64_t()> configured_depth;
    std::optional<bool> reflect;
    std::function<bool()> configured_reflection;
};

// The steps of a retrieval. `analyze` runs the analysis step and `search`
// the first search at the depth it widens the chosen depth to (both the
// retriever's, ours or replaced); `narrows` says whether the analysis names
// persons or a time range. An empty `symbolic_filter` or `reflect` is ours,
// over `symbolic` and `reflection`.
struct RetrievalSteps {
    std::function<void()> analyze;
    std::function<HitsPtr()> search;
    std::function<bool()> narrows;
    std::function<HitsPtr(const Hits &results)> symbolic_filter;
    std::function<HitsPtr(const Hits &results)> reflect;
    std::function<SymbolicQuery()> symbolic;
    std::function<Reflection()> reflection;
};

// The depth a retrieval keeps: the given one unless it is missing or 0.
int64_t chosen_depth(const RetrievalRequest &request);

// The first `k` of `size` items, as the host's [:k] counts them.
size_t cut_size(size_t size, int64_t k);

// No memories: nothing. Otherwise the analysis, the first search, the
// symbolic filter when the analysis names persons or a time range,
// reflection when it is on and fewer hits than the depth were found, and
// the first `depth` hits. Null when nothing was asked: no hits.
HitsPtr retrieve(const RetrievalRequest &request, const RetrievalSteps &steps);

}  // namespace tv::memory::blendfinder
