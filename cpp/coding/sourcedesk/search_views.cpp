// The two views the search tool can add to its hits: the call chain (each
// hit's chunk and the calls it makes) and a grouping by semantic purpose.
#include "coding/sourcedesk/internal.hpp"
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding::desk {

const char *const kPurposeGroupKeys[5] = {"storage_operations", "search_operations", "encoding_operations",
                                          "llm_interactions", "other"};

namespace {

const std::vector<std::vector<std::string>> &purpose_keywords() {
    static const std::vector<std::vector<std::string>> groups = {
        {"storage", "store", "save", "db", "database", "insert", "update", "delete", "folderatlas"},
        {"search", "find", "query", "lookup", "retrieval", "retriever"},
        {"encoding", "encode", "embed", "vector", "token", "hash"},
        {"llm", "chat", "model", "prompt", "completion", "generate"},
    };
    return groups;
}

const Value &chunk_of(const Value &hit) {
    static const Value kEmptyChunk{Object{}};
    return get(hit, "chunk", kEmptyChunk);
}
const Value &chunk_of(const Value &&hit) = delete;

// content + " " + summary, as the host adds them: both must be text.
std::string purpose_text(const Value &chunk) {
    const Value &content = get_or_empty(chunk, "content");
    const Value &summary = get_or_empty(chunk, "summary");
    if (!content.is_string())
        throw TypeError(std::string("unsupported operand type(s) for +: '") + host_type_name(content) + "' and 'str'");
    if (!summary.is_string())
        throw TypeError(std::string("can only concatenate str (not \"") + host_type_name(summary) + "\") to str");
    return text::lower(content.as_string() + " " + summary.as_string());
}

}  // namespace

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

std::vector<int> purpose_groups(const Array &hits) {
    std::vector<int> out;
    out.reserve(hits.size());
    for (const Value &hit : hits) {
        const std::string text = purpose_text(chunk_of(hit));
        int group = 4;
        const auto &groups = purpose_keywords();
        for (size_t g = 0; g < groups.size() && group == 4; ++g)
            for (const std::string &keyword : groups[g])
                if (text.find(keyword) != std::string::npos) {
                    group = static_cast<int>(g);
                    break;
                }
        out.push_back(group);
    }
    return out;
}

}  // namespace tv::coding::desk
