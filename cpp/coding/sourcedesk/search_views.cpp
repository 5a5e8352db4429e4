// The two views the search tool can add to its hits: the call chain (each
// hit's chunk and the calls it makes) and a grouping by semantic purpose.
#include "core/host_value.hpp"
#include "coding/sourcedesk/internal.hpp"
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

const Value kUnknown("unknown");
const Value kNone("None");

}  // namespace

Array call_chain(const Array &hits) {
    Array lines;
    for (const Value &hit : hits) {
        const Value &chunk = chunk_of(hit);
        const std::string file = paths::basename(vault::path_text(get_or_empty(hit, "file_path")));
        lines.emplace_back(file + ":" + host_str(get(chunk, "name", kUnknown)) + " [line " +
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
        const Value &chunk = chunk_of(hit);
        const std::string text = text::lower(vault::text_of(get_or_empty(chunk, "content"), "__add__") + " " +
                                             vault::text_of(get_or_empty(chunk, "summary"), "__add__"));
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
