// The steps of building a code flow record, written once for both callers:
// the native path that the coding context store uses (chunks as Values) and
// the Python-facing ContextTreeBuilder (chunks as Python dicts, nodes and the
// symbol tree as Python objects that callers can hold on to).
//
// An `Io` offers:
//   Io::Chunk, Io::Field, Io::Line, Io::Node, Io::Record
//   size_t  io.chunk_count()
//   Chunk   io.chunk(i)
//   std::optional<Field> io.get(Chunk &, const char *key)
//                          nullopt when absent; fails when the chunk offers no keyed lookup
//   bool    io.truthy(const Field &)                 the host's truth rule
//   std::string io.text(const Field &, const char *arg)   fails naming arg unless text
//   Line    io.line(const Field &)                   the line_number argument rule
//   Line    io.line_of(int64_t)
//   Node    io.make_node(const char *type, std::string content, Line line)
//   void    io.enter(Node &)                         into the builder's node map
//   void    io.add_child(Node &parent, Node &child)
//   void    io.for_each(const Field &keywords, fn(const Field &))
//   void    io.insert(const Field &symbol, Node &)   fails naming key unless text
//   Record  io.tree(Node &start)                     the start node's record (node_record)
//   Record  io.index()                               the symbol index map
//   Record  io.flow_record(FlowParts<Record>)        a record of the keyed parts, in order
// Any failure is thrown; the caller turns it into the failure record. What
// was added before the failure stays in the builder.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "coding/flowsketch.hpp"
#include "coding/flowsketch/flow_record.hpp"
#include "core/errors.hpp"

namespace tv::coding::flowsketch {

template <class Io>
typename Io::Record build_flow(Io &io, std::string_view file_path) {
    auto start = io.make_node("start", "File: " + file_label(file_path), io.line_of(1));
    io.enter(start);

    const size_t count = io.chunk_count();
    for (size_t i = 0; i < count; ++i) {
        auto chunk = io.chunk(i);
        auto content = io.get(chunk, "content");
        auto summary = io.get(chunk, "summary");
        std::string shown;
        if (summary && io.truthy(*summary))
            shown = io.text(*summary, "content");
        else
            shown = truncate_content(content ? io.text(*content, "content") : std::string());
        auto start_line = io.get(chunk, "start_line");
        auto line = start_line ? io.line(*start_line) : io.line_of(0);

        auto node = io.make_node("processing", std::move(shown), std::move(line));
        io.enter(node);
        io.add_child(start, node);

        if (auto keywords = io.get(chunk, "keywords"))
            io.for_each(*keywords, [&](const auto &keyword) { io.insert(keyword, node); });
        auto name = io.get(chunk, "name");
        if (name && io.truthy(*name)) io.insert(*name, node);
    }

    auto end_line = io.line_of(1);
    if (count > 0) {
        auto last = io.chunk(count - 1);
        auto given = io.get(last, "end_line");
        end_line = given ? io.line(*given) : io.line_of(0);
    }
    auto end = io.make_node("end", "End of File", std::move(end_line));
    io.add_child(start, end);
    auto tree = io.tree(start);
    auto index = io.index();
    return io.flow_record({{{kTreeKey, std::move(tree)}, {kIndexKey, std::move(index)}}});
}

// build_flow with any failure turned into the failure record; interruptions
// may pass through. `io` also offers
//   std::string io.error_text(const std::exception &)  the failure's text; may
//                                                      rethrow what must pass through
//   Record      io.failure(Value record)               the failure record as the io's record
template <class Io>
typename Io::Record build_or_failure(Io &io, std::string_view file_path) {
    try {
        return build_flow(io, file_path);
    } catch (const std::bad_alloc &) {
        return io.failure(failure_record(""));  // str(MemoryError())
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        return io.failure(failure_record(io.error_text(e)));
    }
}

// The line_number rule on a Value: any number by its integer part, of any size.
Value line_number(const Value &v);

}  // namespace tv::coding::flowsketch
