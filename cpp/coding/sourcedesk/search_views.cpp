// The two views the search tool can add to its hits: the call chain (each
// hit's chunk and the calls it makes) and a grouping by semantic purpose,
// and when each is asked for.
#include "coding/sourcedesk/internal.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::desk {

// Keys for the purpose groups, in the same order as the indexes purpose_group returns. The last,
// "other", has no keywords and takes every hit that matches none.
const char *const kPurposeGroupKeys[kPurposeGroupCount] = {
    "storage_operations", "search_operations", "encoding_operations", "llm_interactions", "other"};

namespace {

// The keywords of each purpose group but the last, tried in group order.
const std::vector<std::vector<std::string>> &purpose_keywords() {
    using Groups = std::vector<std::vector<std::string>>;
    // Built on the first call. Keywords are matched as plain substrings of lower-cased text, so
    // short ones such as "db" or "hash" also hit inside longer words.
    static const Groups &groups = lifetime::immortal<const Groups>(Groups{
        {"storage", "store", "save", "db", "database", "insert", "update", "delete", "folderatlas"},
        {"search", "find", "query", "lookup", "retrieval", "retriever"},
        {"encoding", "encode", "embed", "vector", "token", "hash"},
        {"llm", "chat", "model", "prompt", "completion", "generate"},
    });
    return groups;
}

const Value &chunk_of(const Value &hit) {
    // A hit without a "chunk" field reads as an empty record, so every later lookup falls back to
    // its default.
    static const Value &kEmptyChunk = lifetime::immortal<const Value>(Value{Object{}});
    return get(hit, "chunk", kEmptyChunk);
}
// Deleted so the returned reference can never point into a temporary hit.
const Value &chunk_of(const Value &&hit) = delete;

// content + " " + summary, as the host adds them: both must be text.
std::string purpose_text(const Value &chunk) {
    const Value &content = get_or_empty(chunk, "content");
    const Value &summary = get_or_empty(chunk, "summary");
    // Missing fields read as empty text. Any other non-text value throws a TypeError worded as the
    // host's failed concatenation would be.
    if (!content.is_string())
        throw TypeError(std::string("unsupported operand type(s) for +: '") + host_type_name(content) + "' and 'str'");
    if (!summary.is_string())
        throw TypeError(std::string("can only concatenate str (not \"") + host_type_name(summary) + "\") to str");
    return text::lower(content.as_string() + " " + summary.as_string());
}

Array call_chain(const Array &hits) {
    Array lines;
    for (const Value &hit : hits) {
        const Value &chunk = chunk_of(hit);
        const std::string file = paths::basename(vault::path_text(get_or_empty(hit, "file_path")));
        lines.emplace_back(file + ":" + host_str(get(chunk, "name", vault::kUnknown)) + " [line " +
                           host_str(get(chunk, "start_line", vault::kZero)) + "]");
        for (const Value &call : list_of(get(chunk, "calls", vault::kEmptyList))) {
            const Object &fields = vault::as_record(call);
            const Value *target = fields.find("target"), *line = fields.find("line");
            lines.emplace_back("  \u2192 " + host_str(target ? *target : vault::kNull) + " [line " +
                               host_str(line ? *line : vault::kNull) + "]");
        }
    }
    return lines;
}

// The first group one of whose keywords occurs in the hit's text, else the last.
size_t purpose_group(const Value &hit) {
    // Groups are tried in order, so a text holding both "save" and "query" goes to
    // storage_operations, not search_operations.
    const std::string text = purpose_text(chunk_of(hit));
    const auto &groups = purpose_keywords();
    for (size_t g = 0; g < groups.size(); ++g)
        for (const std::string &keyword : groups[g])
            if (text.find(keyword) != std::string::npos) return g;
    return kPurposeGroupCount - 1;
}

}  // namespace

ViewRequest view_request(bool trace_calls, const std::optional<std::string> &group_by) {
    // Grouping is on only for the exact text "semantic_purpose"; any other or absent group_by
    // turns it off.
    return {trace_calls, group_by && *group_by == "semantic_purpose"};
}

SearchViews search_views(const ViewRequest &request, const Value *hits) {
    // A null hits pointer counts as an empty list, so both views come out empty rather than
    // failing.
    static const Value &kNoHits = lifetime::immortal<const Value>(Value{Array{}});
    const Array &listed = list_of(hits ? *hits : kNoHits);
    SearchViews views;
    if (request.call_chain) views.call_chain = call_chain(listed);
    if (request.purpose_groups) {
        auto &groups = views.purpose_groups.emplace();
        // Groups hold positions into the hit list rather than copies, and each hit lands in
        // exactly one group.
        for (size_t at = 0; at < listed.size(); ++at) groups[purpose_group(listed[at])].push_back(at);
    }
    return views;
}

Object view_entries(const ViewRequest &request, bool result_is_null, const Value *hits) {
    // A null result throws before any view is built, with the message calling .get on None would
    // give.
    if (result_is_null) throw AttributeError("'NoneType' object has no attribute 'get'");
    SearchViews made = search_views(request, hits);
    Object out;
    if (made.call_chain) out.set(kCallChainKey, Value(std::move(*made.call_chain)));
    if (made.purpose_groups) {
        Object grouped;
        // Every group key is written even when it has no positions, so callers always see all
        // five.
        for (size_t g = 0; g < kPurposeGroupCount; ++g) {
            Array positions;
            for (size_t at : (*made.purpose_groups)[g]) positions.emplace_back(static_cast<long long>(at));
            grouped.set(kPurposeGroupKeys[g], Value(std::move(positions)));
        }
        out.set(kGroupedKey, Value(std::move(grouped)));
    }
    return out;
}

}  // namespace tv::coding::desk
