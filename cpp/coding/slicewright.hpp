// Source chunking: a file's text becomes code chunks.
//
// The engine owns everything that is plain text work: the language table,
// line splitting, numbered content, content hashes, token counts, and the
// assembly of Python definition and block chunks. The host's syntax tree never
// reaches it: the binding walks the tree once and hands over `PythonTree`,
// plain data about the statements, calls and imports of one file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tv::coding {

// The language name of a path by its extension ("python", "markdown", ...),
// "other" when the extension is unknown or missing.
std::string detect_language(std::string_view file_path);

// Where a text is cut into lines.
enum class LineEnds {
    Host,    // str.splitlines(): \n, \r, \r\n, \v, \f, \x1c-\x1e, \x85, \u2028, \u2029
    Parser,  // the Python parser's line ends: \n, \r\n, \r
};
// The lines of `text` without their ends; no empty last line after a final end.
std::vector<std::string_view> split_lines(std::string_view text, LineEnds ends);

// "line:<n> <line>" for each line from `start_line` (an integer of any size)
// on, joined by single spaces.
std::string numbered_content(const std::vector<std::string_view> &lines, const Value &start_line);

// Lower-case hex SHA-256 of the UTF-8 text after every white-space run is
// collapsed to one space and the ends are trimmed. Throws UnicodeEncodeError
// when that text holds a lone surrogate.
std::string content_hash(std::string_view source);

// The fields every chunk carries, in the chunk model's order.
struct ChunkCore {
    std::string hash_id;
    std::string content;  // numbered content
    std::string type;
    std::string name;
    Value start_line = 0;  // integers of any size: a caller may give any
    Value end_line = 0;
    std::string language;
    int64_t token_count = 0;
};

// The construction step: numbers the host's lines of `source` from
// `start_line`, hashes it and counts tokens as len(numbered) * ratio, truncated.
ChunkCore make_chunk(std::string_view source, std::string type, std::string name,
                     Value start_line, Value end_line, std::string language,
                     double tokens_per_char);

// The one file chunk of any text: named after the last "/" part of the path
// ("unknown" for an empty path), lines 1 to the host's line count, language "text".
ChunkCore text_chunk(std::string_view content, std::string_view file_path, double tokens_per_char);

// ---- Python chunker ---------------------------------------------------------

struct Parameter {
    std::string name;
    std::optional<std::string> type;  // the rendered annotation, when there is one
};

struct CallRecord {
    std::string target;
    int64_t line = 0;
    std::string parameters_passed;
};

// A call of the file whose parts could be rendered. `pre` numbers the nodes of
// the tree in depth-first pre-order (children in field order), `depth` counts
// from the module; together they give the host's breadth-first walk order
// inside any subtree.
struct TreeCall {
    uint32_t pre = 0;
    uint32_t depth = 0;
    std::optional<int64_t> line;  // the call's own line, when it carries one
    std::string target;
    std::string parameters_passed;
};

enum class StatementKind { Class, Function, Import, Assign, Pass, Expr, Other };

// One statement of a statement list that the chunker visits.
struct TreeStatement {
    StatementKind kind = StatementKind::Other;
    std::optional<int64_t> lineno, end_lineno;
    uint32_t pre_begin = 0, pre_end = 0;  // its subtree: pre-order numbers [begin, end)
    // Definitions only.
    std::string name;
    // Where the expression of the first decorator starts (its "@" may stand
    // on an earlier line when the expression is parenthesised or continued).
    std::optional<int64_t> decorator_line;
    int64_t decorator_column = 0;  // in UTF-8 bytes, as the parser counts
    std::string signature;
    std::vector<Parameter> parameters;
    std::string return_type;
    int32_t body = -1;  // index of its body in PythonTree::lists, or -1
};

struct PythonTree {
    std::vector<TreeStatement> statements;
    // Statement lists by index into `statements`; lists[0] is the module body.
    std::vector<std::vector<uint32_t>> lists;
    std::vector<TreeCall> calls;  // ordered by `pre`
    // First components of the module names imported absolutely (any order,
    // repeats allowed; the chunker sorts them).
    std::vector<std::string> imported_modules;
};

struct PythonChunk {
    ChunkCore core;
    bool definition = false;
    // Definitions only.
    std::string signature;
    std::vector<Parameter> parameters;
    std::string return_type;
    // Definitions and blocks.
    std::vector<CallRecord> calls;
};

struct PythonChunks {
    std::vector<PythonChunk> chunks;  // empty: the file holds no statement to chunk
    std::vector<std::string> external_imports;  // unique, sorted by code point
};

// The part of a Python file's text that the host's parser reads: without a
// leading byte-order mark, which the host drops when it reads a source file
// and its parser refuses inside a text. The lines are the same in both.
std::string_view python_source(std::string_view content);

// Definition chunks for every class and function of the visited statement
// lists (from its first decorator line), and block chunks for the runs of
// other statements between them, closed at 100 lines or more. Lines are the
// parser's, so every chunk's text is the file's lines start to end (a
// byte-order mark stays in the first line's text).
PythonChunks chunk_python(std::string_view content, const PythonTree &tree, double tokens_per_char);

}  // namespace tv::coding
