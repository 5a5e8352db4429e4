// Indexing a file: the chunks the caller gave, or the file chunked by the
// host's chunker, handed to the builder.
#include "coding/python_encoding.hpp"
#include "coding/sourcedesk/internal.hpp"
#include "core/files.hpp"
#include "core/host_value.hpp"
#include "core/paths.hpp"

namespace tv::coding::desk {

namespace {

void fill_summaries(Array &records) {
    for (Value &record : records) {
        Object &fields = vault::as_record(record);
        const Value *summary = fields.find("summary");
        if (summary && summary->truthy()) continue;
        const Value *name = fields.find("name");
        fields.set("summary", "Code unit: " + (name ? host_str(*name) : std::string("unnamed")));
    }
}

// The text of an ordinary failure of `work`; none when it succeeds.
template <class F>
std::optional<std::string> failure_of(F &&work) {
    try {
        work();
        return std::nullopt;
    } catch (const std::exception &e) {
        if (layers::passes_on(e)) throw;
        return ordinary_error_text(e);
    }
}

// The file's text as its language reads it: a Python file in the codec it
// declares (python_file_text), any other file as UTF-8 with bad bytes
// replaced. The core's reader refuses folders, FIFOs and devices before
// reading a byte.
std::string read_for_chunking(DeskChunking &chunking, const std::string &path) {
    if (chunking.language_name() != "python") return files::read_text_replace(path);
    return python_file_text(files::fs().read_bytes(path), [&chunking](const std::string &codec, std::string_view bytes) {
        return chunking.decode(codec, bytes);
    });
}

// The file's records by the chunker, each whose `summary` tests false given
// "Code unit: " + str(name) ("unnamed" without a name). A folder, FIFO or
// device is refused with an OSError instead of being read.
Array chunk_file(DeskChunking &chunking, const std::string &path) {
    Array records = chunking.chunk(read_for_chunking(chunking, path), path);
    fill_summaries(records);
    return records;
}

}  // namespace

Value ingest_file(DeskChunking &chunking, const PartsSource &parts, const PerfRecord &record_perf,
                  const std::string &agent_id, const std::string &file_path) {
    chunking.detect_language(file_path);
    std::optional<Array> records = chunking.given_chunks();
    if (!records) {
        if (!files::exists(file_path)) return error_result("File not found for auto-chunking: " + file_path);
        chunking.find_chunker();
        auto failure = failure_of([&] { records = chunk_file(chunking, file_path); });
        if (failure) return error_result("Auto-chunking failed: " + *failure);
    }
    DeskParts call = parts();
    const std::string language = chunking.language();
    Stopwatch watch;
    Value result = call.builder.process_file_chunks(agent_id, file_path, std::move(*records), language);
    record_perf("indexing", watch.elapsed_ms());
    return result;
}

Value delta_update(DeskChunking &chunking, const PartsSource &parts, const std::string &agent_id,
                   const std::string &file_path) {
    const std::string path = paths::normpath(file_path);
    if (!files::exists(path)) return error_result("File not found: " + path);
    DeskParts call = parts();
    std::vector<std::string> old = stored_hashes(call.store, agent_id, path);
    chunking.find_chunker();
    Array records;
    auto failure = failure_of([&] {
        chunking.detect_language(path);
        records = chunk_file(chunking, path);
    });
    if (failure) return error_result("Chunking failed: " + *failure);
    const std::string language = chunking.language();
    return apply_delta(call, agent_id, path, old, std::move(records), language);
}

}  // namespace tv::coding::desk
