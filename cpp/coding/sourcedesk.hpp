// The coding API facade's own work: everything behind the coding tools that
// is more than a call handed on. The operations call the facade's store,
// vector store and builder through DeskParts (coding/sourcedesk/parts.hpp).
// Chunking (which needs the host's syntax tree) and the choice between our
// own objects and a caller's stay with the binding.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding/sourcedesk/parts.hpp"
#include "core/value.hpp"

namespace tv::coding {

namespace desk {

// --- names ---------------------------------------------------------------------------

// The module name of a cached file: the last component of the path without its
// extension (dots that only have dots before them start none).
std::string module_name(std::string_view path);
// The part of a call target or dotted name after its last ".".
std::string_view called_name(std::string_view target);

// --- indexing ------------------------------------------------------------------------

// The parts of a call, chosen when the operation first needs them.
using PartsSource = std::function<DeskParts()>;
// Adds one duration in milliseconds to the facade's counter of an operation.
using PerfRecord = std::function<void(const std::string &op, double elapsed_ms)>;

// Indexes a file (index_file, reindex_file): the chunks the caller gave, or
// the file chunked; handed to the builder, timed as "indexing". The builder's
// result, or {"status": "error", "message"} when the file is missing or
// cannot be chunked.
Value ingest_file(DeskChunking &chunking, const PartsSource &parts, const PerfRecord &record_perf,
                  const std::string &agent_id, const std::string &file_path);

// Chunks a changed file again and stores it, embedding only new chunks
// (apply_delta); {"status": "error", "message"} when the file is missing or
// cannot be chunked. `file_path` is normalized first.
Value delta_update(DeskChunking &chunking, const PartsSource &parts, const std::string &agent_id,
                   const std::string &file_path);


// --- delta update --------------------------------------------------------------------

// The distinct chunk hashes of the agent's stored record of `path` (normalized), in order.
std::vector<std::string> stored_hashes(DeskStore &store, const std::string &agent_id,
                                       const std::string &path);
// Gives new records their hash and stores them, with the freshness hash of
// the content they were made from (DeskBuilder::process_file_chunks); the
// vectors of chunks that left the file are deleted afterwards, and only those
// no other record of the agent still holds. Returns the delta result.
Value apply_delta(const DeskParts &parts, const std::string &agent_id, const std::string &path,
                  const std::vector<std::string> &old_hashes, Array records, const std::string &language,
                  const std::optional<std::string> &file_hash);

// --- cache --------------------------------------------------------------------------

Value invalidate_cache(const DeskParts &parts, const std::string &agent_id,
                       const std::optional<std::string> &file_path, const std::string &scope);
// Hands `read` the file context list of every other agent of the root that
// may hold one; a list that cannot be read is passed over (an interruption
// is not).
void read_other_agents(DeskStore &store, const std::string &agent_id, const ListReader &read);
// Takes a removed file out for one agent: its entries in the global symbol
// index come back when another agent still caches the same path.
void keep_shared_index_entries(DeskStore &store, const std::string &agent_id,
                               const std::vector<std::string> &paths);
// Removes the agent's record of the file; false when it had none. The file's
// vectors and registry chunks stay.
bool remove_index(DeskStore &store, const std::string &agent_id, const std::string &file_path);

// --- performance and estimates --------------------------------------------------------

// The facade's performance counters are a dict on the caller's side, which
// callers may read, change and replace: {name: {"total_ms", "count", "last_ms"}}.
// The engine gives its first content and the rules that change and read it.
inline constexpr const char *kPerfNames[] = {"indexing", "retrieval", "search", "embedding"};

// The four counter records, all at the integer 0, in the names' order.
Value new_perf_tracker();

// A counter record's values after one more duration: `total_ms` plus it (a
// float), `count` plus one, `last_ms` the duration rounded to 1 decimal.
struct PerfTiming {
    Value total_ms, count, last_ms;
};
PerfTiming add_timing(const Value &total_ms, const Value &count, double elapsed_ms);

// {name: {"avg_ms", "count"}} for each entry of `tracker` in its order:
// total_ms / count rounded to 1 decimal, the integer 0 when count is not above
// 0. An entry without "count" or "total_ms" fails with KeyError.
Value perf_profile(const Value &tracker);

// Milliseconds since it was made, on the monotonic clock.
class Stopwatch {
public:
    double elapsed_ms() const {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
    }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The tokens of a file on disk: its size in bytes times `tokens_per_char`,
// truncated; 0 when it is missing.
int64_t estimate_file_tokens(const std::string &path, double tokens_per_char);

// --- results of the tools ---------------------------------------------------------------
// Each is the whole result. Where a value is the caller's own object (the
// virtual file system's answer, handed out as it is), its key stands in its
// place with null, and the binding puts the object there.

// {"status": "error", "message": message}.
Value error_result(const std::string &message);
// list_directory: {"status": "ok", "path" ("/" for the root), "items" (the
// listing), "count"}.
Value listing_result(const std::string &path, int64_t count);
// create_snapshot: {"status": "ok", "sha" (the commit), "message"} when a
// commit was made, else the error result.
Value snapshot_result(bool committed, const std::string &message);
// compare_snapshots: {"status": "ok", "sha_a", "sha_b", "diff" (the diff)}
// when the view could compare them, else the error result.
Value comparison_result(bool compared, const std::string &sha_a, const std::string &sha_b);
// performance_profile: {"status": "ok", "profile": perf_profile(tracker)}.
Value performance_report(const Value &tracker);

// --- reports ------------------------------------------------------------------------

// More than this many files are refused before any is read.
inline constexpr size_t kMaxGraphFiles = 10;

Value dependency_graph(DeskStore &store, const std::string &agent_id,
                       const std::vector<std::string> &file_paths, int64_t depth);
// The usage report, and the positions in its "functions_defined" of the
// entries that "functions_unused" repeats: the caller hands out those same
// entry objects in both lists.
struct UsageAnalysis {
    Value report;
    std::vector<size_t> unused_at;
};
UsageAnalysis usage_analysis(DeskStore &store, const std::string &agent_id, const std::string &file_path);
Value circular_dependency_check(DeskStore &store, const std::string &agent_id);
// `reindex(path)` indexes the file again (the facade's index_file).
Value summarize_context(DeskStore &store, const std::string &agent_id, const std::string &file_path,
                        const std::string &verbosity, const std::function<void(const std::string &)> &reindex);

// --- search views -------------------------------------------------------------------

// The purpose groups a search's hits are sorted into, by their result keys:
// storage, search, encoding, language-model work, and the hits of none.
inline constexpr size_t kPurposeGroupCount = 5;
extern const char *const kPurposeGroupKeys[kPurposeGroupCount];

// The views a search asks for: the call chain when `trace_calls` is true, the
// purpose groups when `group_by` is "semantic_purpose" exactly.
struct ViewRequest {
    bool call_chain = false, purpose_groups = false;
    bool any() const { return call_chain || purpose_groups; }
};
ViewRequest view_request(bool trace_calls, const std::optional<std::string> &group_by);

// The views of a search's hits, those asked for.
struct SearchViews {
    // One head line per hit and one line per call of its chunk.
    std::optional<Array> call_chain;
    // The positions of the hits in each purpose group, in hit order; each hit
    // is in exactly one group.
    std::optional<std::array<std::vector<size_t>, kPurposeGroupCount>> purpose_groups;
};
// `hits`: the search result's "results", null when it has none (no hits then).
SearchViews search_views(const ViewRequest &request, const Value *hits);

// The keys of a search result that its views read and add.
inline constexpr const char *kHitsKey = "results";
inline constexpr const char *kCallChainKey = "call_chain";
inline constexpr const char *kGroupedKey = "grouped_results";

// The views asked for as the entries added to a search result after its own
// keys, in order: kCallChainKey (the lines), then kGroupedKey ({group key:
// the positions of its hits in `hits`}); the caller hands out the hits at
// those positions themselves. A null result fails as the host's result.get
// on None. `hits` as for search_views.
Object view_entries(const ViewRequest &request, bool result_is_null, const Value *hits);

}  // namespace desk
}  // namespace tv::coding
