/*
 * Turns file text into chunks, each carrying a SHA-256 of its white-space-collapsed text, its
 * lines numbered from a start line, and a token estimate made from the numbered text's code
 * points. `make_chunk` and `text_chunk` split lines at the host's ends; the Python path splits at
 * the parser's ends. `chunk_python` sorts and deduplicates the imports, then runs an `Assembler`
 * over the statement lists from `lists[0]`. The `Assembler` emits one definition chunk per class
 * or function, recurses into bodies with a dotted name prefix, and gathers the other statements
 * into block chunks. It splits the lines once and caches each collapsed line, so every segment's
 * hash is built from that cache.
 */
#include "coding/slicewright.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/integers.hpp"
#include "core/lifetime.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace tv::coding {

namespace {

const std::unordered_map<std::string_view, std::string_view> &extension_table() {
    using Table = std::unordered_map<std::string_view, std::string_view>;
    // The keys are views of literals, so `detect_language` can look up an extension without
    // copying it.
    static const Table &table = lifetime::immortal<const Table>(Table{
        {".py", "python"},   {".js", "javascript"}, {".ts", "typescript"}, {".java", "java"},
        {".cpp", "cpp"},     {".c", "c"},           {".cs", "csharp"},     {".go", "go"},
        {".rs", "rust"},     {".rb", "ruby"},       {".php", "php"},       {".swift", "swift"},
        {".kt", "kotlin"},   {".html", "html"},     {".css", "css"},       {".sql", "sql"},
        {".sh", "shell"},    {".yaml", "yaml"},     {".yml", "yaml"},      {".json", "json"},
        {".toml", "toml"},   {".md", "markdown"},   {".xml", "xml"},
    });
    return table;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

size_t code_points(std::string_view s) {
    size_t n = 0;
    // Counts every byte that is not a continuation byte (10xxxxxx); in valid UTF-8 that is the
    // number of code points: "héllo" is 6 bytes but 5.
    for (unsigned char byte : s) n += !is_continuation(byte);
    return n;
}

int64_t token_count(const std::string &numbered, double tokens_per_char) {
    double tokens = static_cast<double>(code_points(numbered)) * tokens_per_char;
    // A NaN or infinite product cannot be converted to an integer, so a `ValueError` is thrown
    // instead of performing the cast.
    if (std::isnan(tokens)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(tokens)) throw ValueError("cannot convert float infinity to integer");
    // The cast truncates toward zero: 7 code points at 0.25 give 1.75 and thus 1.
    return static_cast<int64_t>(tokens);
}

ChunkCore build_chunk(std::string hash_id, const std::vector<std::string_view> &lines, std::string type,
                      std::string name, Value start_line, Value end_line, std::string language,
                      double tokens_per_char) {
    ChunkCore chunk;
    chunk.hash_id = std::move(hash_id);
    chunk.content = numbered_content(lines, start_line);
    chunk.type = std::move(type);
    chunk.name = std::move(name);
    chunk.start_line = std::move(start_line);
    chunk.end_line = std::move(end_line);
    chunk.language = std::move(language);
    // Tokens are counted on the numbered content, "line:" prefixes included, not on the bare
    // source lines.
    chunk.token_count = token_count(chunk.content, tokens_per_char);
    return chunk;
}

// Length in bytes of the host line boundary at `i`, or 0 when there is none.
size_t host_line_end(std::string_view s, size_t i) {
    unsigned char c = s[i];
    switch (c) {
        case '\r': return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        case '\n': case '\v': case '\f': case 0x1C: case 0x1D: case 0x1E: return 1;
        // U+0085 is C2 85 in UTF-8. Any other byte after C2, or a lone C2, is no end: 0 makes
        // `split_lines` move on by one byte.
        case 0xC2: return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
        case 0xE2:
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; every other E2 sequence is ordinary
            // text.
            return (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                     static_cast<unsigned char>(s[i + 2]) == 0xA9))
                       ? 3 : 0;
        default: return 0;
    }
}

size_t parser_line_end(std::string_view s, size_t i) {
    if (s[i] == '\n') return 1;
    if (s[i] == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    return 0;
}

// ---- Python chunk assembly --------------------------------------------------

constexpr int64_t kBlockLines = 100;

// The line of the "@" that opens a decorator whose expression starts at
// (`line`, `column`). Between the "@" and the expression there can only be
// white space, opening parentheses, line continuations and comments, so the
// search walks up over lines holding nothing else.
int64_t decorator_at_line(const std::vector<std::string_view> &lines, int64_t line, int64_t column) {
    // An out-of-range line cannot be read, so the expression's own line is kept as the start.
    if (line < 1 || line > static_cast<int64_t>(lines.size())) return line;
    auto strip_tail = [](std::string_view s) {
        while (!s.empty() && std::string_view(" \t\f(\\").find(s.back()) != std::string_view::npos)
            s.remove_suffix(1);
        return s;
    };
    // The text before the expression on its line; a negative column is read as 0.
    std::string_view before = lines[line - 1].substr(0, static_cast<size_t>(std::max<int64_t>(column, 0)));
    for (int64_t at = line;;) {
        before = strip_tail(before);
        if (!before.empty()) return before.back() == '@' ? at : line;
        if (--at < 1) return line;
        before = lines[at - 1];
        // The comment is cut before stripping, so "@ (  # note" is reduced to "@".
        before = before.substr(0, before.find('#'));
    }
}

class Assembler {
public:
    Assembler(std::string_view content, const PythonTree &tree, double tokens_per_char,
              std::vector<PythonChunk> &out)
        : lines_(split_lines(content, LineEnds::Parser)), tree_(tree),
          tokens_per_char_(tokens_per_char), out_(out) {
        // Line ends are white space, so a segment collapses to its lines'
        // collapsed texts joined by spaces: each line is collapsed once, however
        // many nested chunks hold it.
        collapsed_.reserve(lines_.size());
        for (std::string_view line : lines_) collapsed_.push_back(text::collapse_whitespace(line));
    }

    void process(uint32_t list, const std::string &prefix) {
        std::vector<const TreeStatement *> buffer;
        for (uint32_t index : tree_.lists[list]) {
            const TreeStatement &stmt = tree_.statements[index];
            // A statement without both line numbers joins no chunk at all.
            if (!stmt.lineno || !stmt.end_lineno) continue;
            if (stmt.kind == StatementKind::Class || stmt.kind == StatementKind::Function) {
                // The running block is closed first, so no block spans across a definition.
                flush(buffer, prefix);
                std::string name = prefix.empty() ? stmt.name : prefix + "." + stmt.name;
                definition(stmt, name, prefix);
                // Nested definitions are named under their parent, such as "Outer.inner", and
                // their bodies are chunked in turn.
                if (body_is_visited(stmt)) process(static_cast<uint32_t>(stmt.body), name);
                continue;
            }
            buffer.push_back(&stmt);
            if (*stmt.end_lineno - *buffer.front()->lineno + 1 >= kBlockLines) flush(buffer, prefix);
        }
        flush(buffer, prefix);
    }

private:
    // A body that is one `pass` or one expression statement (a docstring, a
    // call, `...`) is not chunked again.
    bool body_is_visited(const TreeStatement &stmt) const {
        if (stmt.body < 0) return false;
        const auto &body = tree_.lists[stmt.body];
        // An empty body is not visited, and a body of two or more statements always is.
        if (body.size() != 1) return body.size() > 1;
        StatementKind kind = tree_.statements[body[0]].kind;
        return kind != StatementKind::Pass && kind != StatementKind::Expr;
    }

    void definition(const TreeStatement &stmt, const std::string &name, const std::string &prefix) {
        // Decorators belong to their definition's chunk.
        int64_t start = stmt.decorator_line
                            ? std::min(*stmt.lineno, decorator_at_line(lines_, *stmt.decorator_line,
                                                                      stmt.decorator_column))
                            : *stmt.lineno;
        // Any definition under a prefix is a "method", including a function nested in a function.
        std::string type = stmt.kind == StatementKind::Class ? "class"
                           : prefix.empty()                  ? "function"
                                                             : "method";
        PythonChunk chunk;
        chunk.definition = true;
        chunk.signature = stmt.signature;
        chunk.parameters = stmt.parameters;
        chunk.return_type = stmt.return_type;
        append_calls(stmt, chunk.calls);
        chunk.core = segment_chunk(start, *stmt.end_lineno, std::move(type), name);
        out_.push_back(std::move(chunk));
    }

    void flush(std::vector<const TreeStatement *> &buffer, const std::string &prefix) {
        if (buffer.empty()) return;
        int64_t start = *buffer.front()->lineno;
        int64_t end = 0;
        bool imports = false, assignments = false;
        PythonChunk chunk;
        for (const TreeStatement *stmt : buffer) {
            // The end is the largest end line in the buffer.
            end = std::max(end, *stmt->end_lineno);
            imports |= stmt->kind == StatementKind::Import;
            assignments |= stmt->kind == StatementKind::Assign;
            append_calls(*stmt, chunk.calls);
        }
        // Imports and assignments together give "mixed"; a run with neither is a "block".
        std::string type = imports && assignments ? "mixed"
                           : imports              ? "import"
                           : assignments          ? "assignment"
                                                  : "block";
        chunk.core = segment_chunk(start, end, std::move(type), prefix.empty() ? "block" : prefix + ".block");
        out_.push_back(std::move(chunk));
        buffer.clear();
    }

    // The calls inside a statement, in the order of a breadth-first walk from
    // it: by depth, then by pre-order.
    void append_calls(const TreeStatement &stmt, std::vector<CallRecord> &out) const {
        auto by_pre = [](const TreeCall &call, uint32_t pre) { return call.pre < pre; };
        // `calls` is ordered by `pre` and a subtree holds the numbers [pre_begin, pre_end), so two
        // binary searches bound its calls: with pre_begin 10 and pre_end 20, the calls with pre 10
        // to 19.
        auto first = std::lower_bound(tree_.calls.begin(), tree_.calls.end(), stmt.pre_begin, by_pre);
        auto last = std::lower_bound(first, tree_.calls.end(), stmt.pre_end, by_pre);
        std::vector<const TreeCall *> inside;
        inside.reserve(static_cast<size_t>(last - first));
        for (auto it = first; it != last; ++it) inside.push_back(&*it);
        // The stable sort keeps pre-order within each depth, which is the breadth-first order the
        // header describes.
        std::stable_sort(inside.begin(), inside.end(),
                         [](const TreeCall *a, const TreeCall *b) { return a->depth < b->depth; });
        out.reserve(out.size() + inside.size());
        for (const TreeCall *call : inside) {
            // A call without a line of its own takes the statement's first line.
            out.push_back({call->target, call->line.value_or(*stmt.lineno), call->parameters_passed});
        }
    }

    // A chunk of the file's lines `start` to `end`; its source text is those
    // lines joined by line feeds.
    ChunkCore segment_chunk(int64_t start, int64_t end, std::string type, std::string name) const {
        int64_t count = static_cast<int64_t>(lines_.size());
        // Out-of-range lines are clamped: a start below 1 reads from the first line, and an end
        // before the start gives an empty segment (start 5, end 3 gives lines [4, 4)).
        int64_t first = std::clamp<int64_t>(start - 1, 0, count);
        int64_t last = std::clamp<int64_t>(end, first, count);
        std::string collapsed;
        for (int64_t i = first; i < last; ++i) {
            // Blank lines are skipped, so the joined text equals collapsing the segment's lines
            // joined by line feeds, with one space between non-blank lines.
            if (collapsed_[i].empty()) continue;
            if (!collapsed.empty()) collapsed += ' ';
            collapsed += collapsed_[i];
        }
        std::vector<std::string_view> segment(lines_.begin() + first, lines_.begin() + last);
        // The chunk keeps the unclamped start and end as its line numbers.
        return build_chunk(ids::sha256_hex_utf8(collapsed), segment, std::move(type), std::move(name), start, end,
                           "python", tokens_per_char_);
    }

    std::vector<std::string_view> lines_;
    std::vector<std::string> collapsed_;  // each line with its white space collapsed
    const PythonTree &tree_;
    double tokens_per_char_;
    std::vector<PythonChunk> &out_;
};

}  // namespace

std::string detect_language(std::string_view file_path) {
    // The extension is compared in lower case, so "A.PY" is "python".
    std::string extension = text::lower(paths::splitext(file_path).second);
    const auto &table = extension_table();
    auto found = table.find(extension);
    return std::string(found == table.end() ? std::string_view("other") : found->second);
}

std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        size_t end_length = ends == LineEnds::Host ? host_line_end(text, i) : parser_line_end(text, i);
        if (end_length == 0) {
            ++i;
            continue;
        }
        // The line is stored without its end; the end's 1 to 3 bytes are skipped.
        lines.push_back(text.substr(start, i - start));
        i += end_length;
        start = i;
    }
    // Only text after the last end forms a last line: "a\n" gives ["a"], and empty text gives no
    // lines.
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

std::string numbered_content(const std::vector<std::string_view> &lines, const Value &start_line) {
    size_t size = 0;
    for (std::string_view line : lines) size += line.size() + 16;
    std::string out;
    out.reserve(size);
    const int64_t count = static_cast<int64_t>(lines.size());
    // Plain 64-bit arithmetic is used only when the start is an int and start plus the line count
    // cannot pass INT64_MAX; otherwise the arbitrary-size addition is used. Lines "a" and "b" from
    // 3 give "line:3 a line:4 b".
    const bool in_64_bits = start_line.is_int() && start_line.as_int() <= INT64_MAX - count;
    for (int64_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += "line:";
        if (in_64_bits)
            out += std::to_string(start_line.as_int() + i);
        else
            out += integers::to_text(integers::add(start_line, Value(static_cast<long long>(i))));
        out += ' ';
        out.append(lines[static_cast<size_t>(i)]);
    }
    return out;
}

std::string content_hash(std::string_view source) { return ids::sha256_hex_utf8(text::collapse_whitespace(source)); }

ChunkCore make_chunk(std::string_view source, std::string type, std::string name, Value start_line,
                     Value end_line, std::string language, double tokens_per_char) {
    return build_chunk(content_hash(source), split_lines(source, LineEnds::Host), std::move(type), std::move(name),
                       std::move(start_line), std::move(end_line), std::move(language), tokens_per_char);
}

ChunkCore text_chunk(std::string_view content, std::string_view file_path, double tokens_per_char) {
    // With no "/", rfind gives npos and npos + 1 wraps to 0, so the whole path is the name:
    // "a/b.txt" gives "b.txt" and "b.txt" stays "b.txt".
    std::string name = file_path.empty() ? "unknown" : std::string(file_path.substr(file_path.rfind('/') + 1));
    auto lines = split_lines(content, LineEnds::Host);
    // The end line is the host's line count, which is 0 for empty content.
    int64_t end_line = static_cast<int64_t>(lines.size());
    return build_chunk(content_hash(content), lines, "file", std::move(name), 1, end_line, "text",
                       tokens_per_char);
}

std::string_view python_source(std::string_view content) {
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    // Only one leading mark is removed; any later mark stays in the text.
    if (content.substr(0, kByteOrderMark.size()) == kByteOrderMark) content.remove_prefix(kByteOrderMark.size());
    return content;
}

PythonChunks chunk_python(std::string_view content, const PythonTree &tree, double tokens_per_char) {
    PythonChunks result;
    result.external_imports = tree.imported_modules;
    // Sorting comes before `unique`, which removes only adjacent repeats.
    std::sort(result.external_imports.begin(), result.external_imports.end());  // UTF-8 order is code point order
    result.external_imports.erase(std::unique(result.external_imports.begin(), result.external_imports.end()),
                                  result.external_imports.end());
    // Without statement lists there are no chunks; otherwise the walk starts at the module body
    // with no prefix.
    if (!tree.lists.empty()) Assembler(content, tree, tokens_per_char, result.chunks).process(0, "");
    return result;
}

}  // namespace tv::coding
