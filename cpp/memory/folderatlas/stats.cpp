// The agent's folder totals.
#include "core/errors.hpp"
#include "core/host_value.hpp"
#include "memory/folderatlas/shared.hpp"

namespace tv::memory {

namespace {

// a + b of two counts as the host adds them (bools count as 0 or 1).
Value add(const Value &a, const Value &b) {
    auto integer = [](const Value &v, int64_t &out) {
        if (v.is_int()) out = v.as_int();
        else if (v.is_bool()) out = v.as_bool();
        else return false;
        return true;
    };
    auto number = [](const Value &v, double &out) {
        if (v.is_double()) out = v.as_double();
        else if (v.is_int()) out = static_cast<double>(v.as_int());
        else if (v.is_bool()) out = v.as_bool();
        else return false;
        return true;
    };
    int64_t i = 0, j = 0, sum = 0;
    if (integer(a, i) && integer(b, j) && !__builtin_add_overflow(i, j, &sum)) return Value(static_cast<long long>(sum));
    double x = 0, y = 0;
    if (number(a, x) && number(b, y)) return Value(x + y);
    throw TypeError("unsupported operand type(s) for +: '" + host_type_name(a) + "' and '" + host_type_name(b) + "'");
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
