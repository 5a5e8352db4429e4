// The agent's folder totals.
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "core/integers.hpp"
#include "memory/folderatlas/shared.hpp"

namespace tv::memory {

namespace {

// a + b of two counts as the host adds them (bools count as 0 or 1).
Value add(const Value &a, const Value &b) {
    auto integer = [](const Value &v) { return v.is_bool() ? Value(v.as_bool() ? 1 : 0) : v; };
    const Value x = integer(a), y = integer(b);
    if (integers::is_integer(x) && integers::is_integer(y)) return integers::add(x, y);
    auto number = [](const Value &v) { return v.is_double() || integers::is_integer(v); };
    if (!number(x) || !number(y))
        throw TypeError("unsupported operand type(s) for +: '" + host_type_name(a) + "' and '" + host_type_name(b) +
                        "'");
    auto real = [](const Value &v) { return v.is_double() ? v.as_double() : integers::to_double(v); };
    return Value(real(x) + real(y));
}

// A folder's count: the store's answer for a folder of one word, else the
// sum over its words.
Value folder_count(const std::vector<Value> &counts, size_t from, size_t words) {
    if (words == 1) return counts[from];
    Value total(0);
    for (size_t i = from; i < from + words; ++i) total = add(total, counts[i]);
    return total;
}

}  // namespace

Value Folderatlas::get_stats(const std::string &agent_id) {
    const auto &table = fixed_folders();
    Object out;
    out.set("agent_id", agent_id);
    Value totals[2] = {Value(0), Value(0)};  // memories, documents
    for (RecordKind kind : {RecordKind::Memories, RecordKind::Documents, RecordKind::Checkpoints, RecordKind::Logs}) {
        // One question to the store per list: the words of all its folders.
        std::vector<std::string> words;
        for (const FixedFolder &f : table)
            if (f.kind == kind) words.insert(words.end(), f.stored_words.begin(), f.stored_words.end());
        const std::vector<Value> counts = store.counts(kind, agent_id, words);
        Object folder;
        size_t at = 0;
        for (const FixedFolder &f : table) {
            if (f.kind != kind) continue;
            Value count = folder_count(counts, at, f.stored_words.size());
            at += f.stored_words.size();
            if (kind == RecordKind::Memories || kind == RecordKind::Documents) {
                Value &total = totals[kind == RecordKind::Memories ? 0 : 1];
                total = add(total, count);
            }
            folder.set(f.word, std::move(count));
        }
        out.set(folders::kind_info(kind).category, std::move(folder));
    }
    out.set("total_memories", std::move(totals[0]));
    out.set("total_documents", std::move(totals[1]));
    return Value(std::move(out));
}

}  // namespace tv::memory
